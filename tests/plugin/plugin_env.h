// What the tests of the plug-in's core share: the class registered once in
// process, a fixture that starts the runtime, captures console lines and
// outlet messages, keeps a folder of sound files on the search path, and
// frees every object it made.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/class_state.h"
#include "core/records.h"
#include "runtime/runtime.h"
#include "tests/support/fixtures.h"
#include "tests/support/atoms.h"

namespace plugin_test {

inline host_class *cuedex_class_once() {
    static host_class *cls = rt::register_class("cuedex~", [] { cuedex_setup(); });
    return cls;
}

struct outlet_message {
    void *x;
    host_symbol *selector;
    std::vector<host_atom> atoms;
};

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt::start();
        cls_ = cuedex_class_once();
        ASSERT_NE(cls_, nullptr);
        rt::set_outlet_listener([this](void *x, host_symbol *s, const std::vector<host_atom> &atoms) {
            sent_.push_back({x, s, atoms});
        });
        rt::clear_search_path();
        rt::add_search_folder(folder_.str());
        general_before_ = rt::general_memory();
        audio_before_ = rt::audio_memory();
        faults_before_ = rt::memory_faults();
    }

    void TearDown() override {
        rt::fault_alloc_off();
        rt::fault_read_off();
        rt::hold_reads(false);
        rt::set_dsp(false);
        for (void *x : made_)
            if (rt::is_live(x)) rt::free_object(x);
        EXPECT_TRUE(rt::sync(10.0));
        rt::set_outlet_listener(nullptr);
        // Every test gives back all it took, whatever it made and destroyed.
        EXPECT_EQ(rt::general_memory().blocks, general_before_.blocks);
        EXPECT_EQ(rt::general_memory().bytes, general_before_.bytes);
        EXPECT_EQ(rt::audio_memory().blocks, audio_before_.blocks);
        EXPECT_EQ(rt::audio_memory().bytes, audio_before_.bytes);
        EXPECT_EQ(rt::memory_faults(), faults_before_);
        EXPECT_EQ(rt::open_file_count(), 0);
    }

    cuedex *make(const std::vector<host_atom> &args = {}) {
        void *x = rt::make_object(cls_, static_cast<int>(args.size()), args.data());
        if (x != nullptr) made_.push_back(x);
        return static_cast<cuedex *>(x);
    }

    cuedex *make_named(const std::string &name, int32_t size = 0) {
        return make({symbol_atom(name), long_atom(size)});
    }

    std::vector<std::string> lines() const { return console_.lines(); }

    // A 16-bit sound of `frames` frames, written by libsndfile into the
    // search folder.
    std::string sound(const std::string &name, int sf_format, int channels = 1,
                      int rate = 1000, int64_t frames = 400) {
        const fixtures::written_sound w =
            fixtures::write_sound(folder_ / name, sf_format, channels, rate, frames);
        EXPECT_TRUE(w.ok) << w.error;
        return name;
    }

    host_class *cls_ = nullptr;
    fixtures::temp_folder folder_{"cuedex-plugin"};
    fixtures::console_capture console_;
    std::vector<outlet_message> sent_;
    std::vector<void *> made_;
    rt::pool_stats general_before_, audio_before_;
    int64_t faults_before_ = 0;
};

// A cue of the list made by hand, as the preload would leave it after an
// install, with buffers of the given sizes (0: none).
inline cue_record *hand_cue(int32_t number, file_entry *file, int32_t buffer_size = 0,
                            int32_t back_size = 0) {
    auto *c = reinterpret_cast<cue_record *>(t_getbytes(sizeof(cue_record)));
    std::memset(c, 0, sizeof *c);
    c->number = number;
    c->file = file;
    c->factor = 1.0;
    if (buffer_size > 0) {
        c->buffer = t_getbytes(buffer_size);
        c->buffer_size = buffer_size;
    }
    if (back_size > 0) {
        c->back_buffer = t_getbytes(back_size);
        c->back_size = back_size;
    }
    return c;
}

// Links the cue in at the head, as a new cue is.
inline cue_record *push_cue(cuedex *x, cue_record *c) {
    c->next = x->cues;
    x->cues = c;
    return c;
}

inline int table_length(const cuedex *x) {
    int n = 0;
    for (const file_entry *f = x->files; f; f = f->next) ++n;
    return n;
}

}  // namespace plugin_test
