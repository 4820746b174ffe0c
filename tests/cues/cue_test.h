// What the tests of the cue code share: a fixture that starts the runtime
// with cuedex~ registered in-process, a folder of sound files written by
// libsndfile, console and outlet capture, and checks of a cue's bytes
// against the file's own bytes.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/class_state.h"
#include "core/pending_loads.h"
#include "core/records.h"
#include "core/shared_words.h"
#include "runtime/runtime.h"
#include "tests/support/atoms.h"
#include "tests/support/fixtures.h"

namespace cuetest {

// The type of each atom is part of what a test says: "clear" takes L(2) as a cue number but passes
// over F(2.0f).
inline host_atom L(int32_t v) { return long_atom(v); }
inline host_atom F(float v) { return float_atom(v); }
inline host_atom S(const std::string &s) { return symbol_atom(s); }

// One message out of an outlet.
struct report {
    void *x = nullptr;
    std::string selector;
    std::vector<host_atom> atoms;
};

// The six cue values a report carries.
struct cue_values {
    int32_t number;
    std::string file;
    float start;
    float end;
    int32_t back_flag;
    float factor;
};

// The ASSERTs guard the indexing and the symbol pointer that follow, while the EXPECTs let one run
// show each wrong value. A failed ASSERT leaves only this helper; the calling test goes on. Floats
// are compared exactly.
inline void expect_values(const report &r, const std::string &selector, const cue_values &v) {
    EXPECT_EQ(r.selector, selector);
    ASSERT_EQ(r.atoms.size(), 6u);
    EXPECT_EQ(r.atoms[0].a_type, ATOM_LONG);
    EXPECT_EQ(r.atoms[0].a_w.w_long, v.number);
    ASSERT_EQ(r.atoms[1].a_type, ATOM_SYMBOL);
    EXPECT_STREQ(r.atoms[1].a_w.w_sym->s_name, v.file.c_str());
    EXPECT_EQ(r.atoms[2].a_type, ATOM_FLOAT);
    EXPECT_EQ(r.atoms[2].a_w.w_float, v.start);
    EXPECT_EQ(r.atoms[3].a_type, ATOM_FLOAT);
    EXPECT_EQ(r.atoms[3].a_w.w_float, v.end);
    EXPECT_EQ(r.atoms[4].a_type, ATOM_LONG);
    EXPECT_EQ(r.atoms[4].a_w.w_long, v.back_flag);
    EXPECT_EQ(r.atoms[5].a_type, ATOM_FLOAT);
    EXPECT_EQ(r.atoms[5].a_w.w_float, v.factor);
}

// Searches the list only: cue 1 lives in first_cue, outside it, and is not found here. The first
// match from the head wins; no match gives null.
inline cue_record *find_cue(void *x, int32_t number) {
    for (cue_record *c = static_cast<cuedex *>(x)->cues; c != nullptr; c = c->next)
        if (c->number == number) return c;
    return nullptr;
}

inline int list_length(void *x) {
    int n = 0;
    for (cue_record *c = static_cast<cuedex *>(x)->cues; c != nullptr; c = c->next) ++n;
    return n;
}

// Counts table entries, not open files: a held read can keep a file open after its entry is gone.
inline int table_length(void *x) {
    int n = 0;
    for (file_entry *f = static_cast<cuedex *>(x)->files; f != nullptr; f = f->next) ++n;
    return n;
}

inline file_entry *find_entry(void *x, const std::string &name) {
    for (file_entry *f = static_cast<cuedex *>(x)->files; f != nullptr; f = f->next)
        if (name == f->name->s_name) return f;
    return nullptr;
}

// The file's bytes [position, position + count), or an empty vector with a
// test failure when the file does not hold them all.
inline std::vector<uint8_t> file_bytes(const fixtures::bytes &file, int64_t position, int64_t count) {
    if (count == 0) return {};
    EXPECT_GE(position, 0);
    EXPECT_LE(position + count, static_cast<int64_t>(file.size()));
    // The EXPECTs above record a failure but do not return, so the bounds are tested again before
    // iterators are formed outside the vector.
    if (position < 0 || position + count > static_cast<int64_t>(file.size())) return {};
    return std::vector<uint8_t>(file.begin() + position, file.begin() + position + count);
}

inline std::vector<uint8_t> block_bytes(const char *p, int32_t count) {
    // A null block compares as no bytes, which turns a missing buffer into a failed comparison
    // instead of a crash.
    if (p == nullptr || count <= 0) return {};
    return std::vector<uint8_t>(p, p + count);
}

// The installed cue's buffer holds the sound data from its start on, and its
// back buffer the back_count bytes that end at its anchor point.
inline void expect_cue_bytes(const cue_record *c, const fixtures::bytes &file) {
    ASSERT_NE(c->file, nullptr);
    // start_offset counts from the sound data, so data_offset is added to get a file position: on
    // f.aiff, with its data at byte 54, a start_offset of 200 is byte 254.
    const int64_t start = static_cast<int64_t>(c->start_offset) + c->file->data_offset;
    EXPECT_EQ(block_bytes(c->buffer, c->count), file_bytes(file, start, c->count))
        << "cue " << c->number << " buffer";
    if (c->back_flag != 0) {
        // An end_ms of 0 stands for no end, and the back buffer then leads up to the start.
        // Otherwise end_position is used as it is, already a position in the file. With an anchor
        // at 254 and a back_count of 100, bytes 154 to 253 are expected.
        const int64_t anchor = c->end_ms == 0.0f ? start : static_cast<int64_t>(c->end_position);
        EXPECT_EQ(block_bytes(c->back_buffer, c->back_count),
                  file_bytes(file, anchor - c->back_count, c->back_count))
            << "cue " << c->number << " back buffer";
    }
}

class CueTest : public ::testing::Test {
protected:
    void SetUp() override {
        console_ = std::make_unique<fixtures::console_capture>();
        rt::set_outlet_listener([this](void *x, host_symbol *s, const std::vector<host_atom> &atoms) {
            // The lock is held while on_report_ runs, and std::mutex is not recursive, so a hook
            // must not call reports() or clear_reports().
            std::lock_guard<std::mutex> lock(reports_mutex_);
            if (!rt::is_live(x)) ++reports_to_dead_objects_;
            reports_.push_back({x, s->s_name, atoms});
            if (on_report_) on_report_(reports_.back());
        });
        rt::start();
        // A function static registers the class once per process; later tests reuse the pointer
        // although the runtime is stopped and started around each of them.
        static host_class *cls = rt::register_class("cuedex~", [] { cuedex_setup(); });
        cls_ = cls;
        folder_ = std::make_unique<fixtures::temp_folder>("cuedex-cues");
        rt::clear_search_path();
        rt::add_search_folder(folder_->str());
        // Baselines come last in the setup, so registration and search path are not counted as the
        // test's own memory.
        audio_before_ = rt::audio_memory();
        general_before_ = rt::general_memory();
        faults_before_ = rt::memory_faults();
    }

    void TearDown() override {
        // A test that a failed ASSERT cut short may leave faults armed, reads held or audio on;
        // these are undone before the runtime stops.
        rt::fault_alloc_off();
        rt::fault_read_off();
        rt::hold_reads(false);
        rt::set_dsp(false);
        rt::stop();
        // Blocks still out, or given back wrongly, are reported by the host.
        for (const std::string &l : console_->lines())
            EXPECT_NE(l.rfind("error: host:", 0), 0u) << l;
        EXPECT_EQ(rt::memory_faults(), faults_before_);
        EXPECT_EQ(reports_to_dead_objects_, 0);
        // The listener captures this fixture, so it is taken out before the fixture goes.
        rt::set_outlet_listener(nullptr);
        console_.reset();
        folder_.reset();
    }

    // f.aiff: 1000 Hz, mono, 16-bit, 400 frames; libsndfile puts its sound
    // data at byte 54.
    std::filesystem::path write_f(const std::string &name = "f.aiff") {
        // One frame is 2 bytes and lasts 1 ms, so a start of 100 ms is byte 200 of the sound data,
        // and the whole sound is 800 bytes.
        return write(name, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 1000, 400);
    }

    std::filesystem::path write(const std::string &name, int format, int channels, int rate,
                                int64_t frames) {
        const std::filesystem::path p = *folder_ / name;
        const fixtures::written_sound w = fixtures::write_sound(p, format, channels, rate, frames);
        EXPECT_TRUE(w.ok) << w.error;
        return p;
    }

    fixtures::bytes bytes_of(const std::string &name) { return fixtures::read_file(*folder_ / name); }

    void *make(const std::string &name = "", int32_t buffer_arg = 0) {
        host_atom a[2] = {S(name), L(buffer_arg)};
        void *x = rt::make_object(cls_, 2, a);
        EXPECT_NE(x, nullptr);
        return x;
    }

    // Delivers the message and runs what it deferred.
    void send(void *x, const std::string &selector, std::vector<host_atom> atoms = {}) {
        rt::send_message(x, gensym(selector.c_str()), static_cast<int>(atoms.size()), atoms.data());
        // Reads are not waited for here; a test that needs a load installed calls sync() next.
        rt::run_main_queue();
    }

    bool sync() { return rt::sync(20.0); }

    std::vector<std::string> lines() { return console_->lines(); }
    void clear_lines() { console_->clear(); }

    std::vector<report> reports() {
        std::lock_guard<std::mutex> lock(reports_mutex_);
        return reports_;
    }
    void clear_reports() {
        std::lock_guard<std::mutex> lock(reports_mutex_);
        reports_.clear();
    }

    void expect_memory_as_before() {
        // Needs the test's objects freed first: their blocks would otherwise count as a difference
        // from the totals taken in SetUp().
        EXPECT_EQ(rt::audio_memory().blocks, audio_before_.blocks);
        EXPECT_EQ(rt::audio_memory().bytes, audio_before_.bytes);
        EXPECT_EQ(rt::general_memory().blocks, general_before_.blocks);
        EXPECT_EQ(rt::general_memory().bytes, general_before_.bytes);
    }

    host_class *cls_ = nullptr;
    std::unique_ptr<fixtures::console_capture> console_;
    std::unique_ptr<fixtures::temp_folder> folder_;
    rt::pool_stats audio_before_, general_before_;
    int64_t faults_before_ = 0;
    std::mutex reports_mutex_;
    std::vector<report> reports_;
    std::function<void(const report &)> on_report_;
    int reports_to_dead_objects_ = 0;
};

}  // namespace cuetest
