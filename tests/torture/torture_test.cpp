// Randomized long runs over several cuedex~ objects that share sound files:
// preloads, reloads, opens, clears, fcloses, frees, audio on and off, reads
// failing and held back at random, allocations failing. Every run starts the
// generator from a fixed, written-down value, so a failure repeats exactly.
//
// After each step the records of every live object must keep their
// invariants; after each run every block is back, no file is open and the
// host reported no misused block.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/class_state.h"
#include "core/pending_loads.h"
#include "core/records.h"
#include "core/shared_words.h"
#include "runtime/runtime.h"
#include "tests/support/atoms.h"

namespace {

namespace fs = std::filesystem;

struct sound {
    const char *name;
    int format;
    int channels;
    int rate;
    int frames;
};

// Lengths run from 20 ms (short.wav, 10 frames at 500 a second) to 5 seconds (tone.au, 20000 at
// 4000). The default case of random_ms reaches 5999.75 ms, so random times fall both inside and
// past the end of each sound.
const sound sounds[] = {
    {"mono.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 1000, 4000},
    {"stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 30000},
    {"wide.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 3, 2000, 9000},
    {"tone.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, 4000, 20000},
    {"short.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 500, 10},
};

// A fatal assertion leaves only this function, so the loop in SetUp goes on to the next sound. The
// failure is still recorded, and googletest then skips the test body.
void write_sound(const fs::path &path, const sound &s) {
    SF_INFO info{};
    info.samplerate = s.rate;
    info.channels = s.channels;
    info.format = s.format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // sf_write_int counts items, not frames, so the buffer holds frames times channels: stereo.wav
    // needs 30000 * 2 = 60000 values.
    std::vector<int> samples(static_cast<size_t>(s.frames) * s.channels);
    // The product is taken in unsigned 32-bit arithmetic, where wrapping is well defined. Index 1
    // gives 2654435761, which becomes -1640531535 as an int, so the samples spread over the whole
    // range and are the same in each run.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int>(static_cast<uint32_t>(i) * 2654435761u);
    sf_write_int(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

// The invariants that every live object's records keep between events on the
// main thread.
void check_invariants(cuedex *x) {
    // Names are compared as symbol pointers, so two entries count as duplicates when they share
    // one symbol.
    std::set<host_symbol *> names;
    std::set<file_entry *> entries;
    for (file_entry *f = x->files; f; f = f->next) {
        EXPECT_TRUE(names.insert(f->name).second) << "two entries for " << f->name->s_name;
        entries.insert(f);
        EXPECT_EQ(f->is_open, 1) << f->name->s_name;
        EXPECT_NE(f->async_file, nullptr) << f->name->s_name;
        EXPECT_EQ(book_release(f) & RELEASE_DETACHED, 0) << "a detached entry is still in the table";
        EXPECT_GE(book_pending(f), 0);
        EXPECT_GT(f->sample_size * f->channels, 0);
    }
    // The pointer is only looked up in the set gathered above, not followed, so a stale one is
    // reported without being read.
    if (x->current) {
        EXPECT_TRUE(entries.count(x->current)) << "current is not in the table";
    }
    // The first cue may have no file while current is set, but a file it does have must be the
    // current one.
    if (x->first_cue.file) {
        EXPECT_EQ(x->first_cue.file, x->current);
    }
    EXPECT_EQ(x->first_cue.number, 1);
    EXPECT_EQ(x->first_cue.start_offset, 0);
    EXPECT_EQ(x->first_cue.buffer_size, x->buffer_size);
    EXPECT_LE(x->first_cue.count, x->first_cue.buffer_size);
    EXPECT_GE(x->first_cue.count, 0);

    std::set<int32_t> numbers;
    for (cue_record *c = x->cues; c; c = c->next) {
        // Number 1 belongs to first_cue, which is held in the object itself, so the list starts at
        // 2.
        EXPECT_GE(c->number, 2);
        EXPECT_TRUE(numbers.insert(c->number).second) << "cue " << c->number << " twice";
        EXPECT_EQ(book_release(c) & RELEASE_DETACHED, 0) << "a detached cue is still in the list";
        EXPECT_GE(book_pending(c), 0);
        // A cue without a file must also own no buffer. With buffer_size at 0, the range checks on
        // count further down then force count to 0 as well.
        if (c->file) {
            EXPECT_TRUE(entries.count(c->file)) << "cue " << c->number << " is on an entry outside the table";
            EXPECT_EQ(c->buffer_size, x->buffer_size);
            EXPECT_EQ(cue_ready(c), 1);
        } else {
            EXPECT_EQ(c->buffer_size, 0);
            EXPECT_EQ(c->buffer, nullptr);
        }
        EXPECT_GE(c->count, 0);
        EXPECT_LE(c->count, c->buffer_size);
        EXPECT_GE(c->back_count, 0);
        EXPECT_LE(c->back_count, c->back_size);
        // The rule runs one way only: a pending load does not require the cue to be marked as
        // loading.
        if (cue_loading(c)) {
            EXPECT_GT(book_pending(c), 0) << "cue " << c->number << " loading with no load pending";
        }
    }
}

class Torture : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        // The process id and the parameter keep the folders of parallel runs apart, so one
        // TearDown cannot delete the sounds of another run.
        folder_ = fs::temp_directory_path() /
                  ("cuedex-torture-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
        fs::create_directories(folder_);
        for (const sound &s : sounds) write_sound(folder_ / s.name, s);

        // Both callbacks capture this, so TearDown has to unset them before the fixture is
        // destroyed.
        rt::set_console([this](const std::string &line) {
            ++lines_;
            if (line.rfind("error: host:", 0) == 0) host_faults_.push_back(line);
        });
        rt::set_outlet_listener([this](void *x, host_symbol *s, const std::vector<host_atom> &) {
            if (!rt::is_live(x)) ++reports_to_dead_objects_;
            if (s == gensym("preload")) ++installs_;
            if (s == gensym("preload_error")) ++failed_loads_;
        });
        rt::start();
        // SetUp runs once for each parameter, but the static local registers the class only once
        // per process. Later runs reuse the same pointer.
        static host_class *cls = rt::register_class("cuedex~", [] { cuedex_setup(); });
        cls_ = cls;
        rt::clear_search_path();
        rt::add_search_folder(folder_.string());
    }

    void TearDown() override {
        // The test body can leave early through a fatal assertion with faults armed or reads held,
        // so they are undone here again, before the runtime is stopped.
        rt::fault_alloc_off();
        rt::fault_read_off();
        rt::hold_reads(false);
        rt::set_dsp(false);
        rt::stop();
        rt::set_console(nullptr);
        rt::set_outlet_listener(nullptr);
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    // Draws one of three names or an empty symbol, then a size of 0, 20160 or 40320. With so few
    // names, live objects often get the same one. The result can be null while allocations fail.
    void *make(std::mt19937 &gen) {
        std::vector<host_atom> args;
        if (gen() % 2) args.push_back(symbol_atom("list" + std::to_string(gen() % 3)));
        else args.push_back(symbol_atom(""));
        args.push_back(long_atom(static_cast<int32_t>(gen() % 3) * 20160));
        return rt::make_object(cls_, static_cast<int>(args.size()), args.data());
    }

    fs::path folder_;
    host_class *cls_ = nullptr;
    long lines_ = 0;
    std::vector<std::string> host_faults_;
    int reports_to_dead_objects_ = 0;
    int installs_ = 0;
    int failed_loads_ = 0;
};

TEST_P(Torture, InvariantsHoldAndEverythingIsGivenBack) {
    // Taken after SetUp, so blocks from class registration are in the baseline and do not count as
    // leaks.
    const rt::pool_stats general_before = rt::general_memory();
    const rt::pool_stats audio_before = rt::audio_memory();

    std::mt19937 gen(GetParam());
    // n must not be zero. The draws depend on the order of calls, so adding or moving one changes
    // everything that follows in the run.
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(gen() % n); };
    auto random_file = [&]() -> std::string {
        if (pick(20) == 0) return "missing.aiff";
        return sounds[pick(std::size(sounds))].name;
    };
    // One draw in eight gives zero, one gives 0 to -99, and one gives ten million ms, far past the
    // end of every sound. The other five give quarter steps from 0 to 5999.75.
    auto random_ms = [&]() -> float {
        switch (pick(8)) {
        case 0: return 0.0f;
        case 1: return -static_cast<float>(pick(100));
        case 2: return 1e7f;
        default: return static_cast<float>(pick(6000)) + 0.25f * static_cast<float>(pick(4));
        }
    };

    std::vector<void *> objects;
    for (int i = 0; i < 3; ++i) objects.push_back(make(gen));
    bool held = false;

    const int steps = 4000;
    for (int step = 0; step < steps; ++step) {
        const size_t slot = pick(static_cast<uint32_t>(objects.size()));
        void *x = objects[slot];
        const uint32_t op = pick(100);
        if (x == nullptr) {
            // Creation can fail while allocations are made to fail.
            objects[slot] = make(gen);
        } else if (op < 45) {
            std::vector<host_atom> a;
            a.push_back(long_atom(2 + static_cast<int32_t>(pick(8))));
            if (pick(5) != 0) a.push_back(symbol_atom(random_file()));
            // The thresholds add up, so arguments are only ever dropped from the end: 0 sends none
            // of the four, 2 sends the first two, 4 sends them all.
            const uint32_t numbers = pick(5);
            if (numbers > 0) a.push_back(float_atom(random_ms()));
            if (numbers > 1) a.push_back(float_atom(pick(3) == 0 ? 0.0f : random_ms()));
            if (numbers > 2) a.push_back(long_atom(static_cast<int32_t>(pick(2))));
            if (numbers > 3) a.push_back(float_atom(0.5f * static_cast<float>(pick(5))));
            rt::send_message(x, gensym("preload"), static_cast<int>(a.size()), a.data());
        } else if (op < 53) {
            host_atom a = symbol_atom(random_file());
            rt::send_message(x, gensym("open"), 1, &a);
        } else if (op < 56) {
            rt::send_message(x, gensym("clear"), 0, nullptr);
        } else if (op < 62) {
            std::vector<host_atom> a;
            // Numbers can repeat or name cues that do not exist, as in "4 4 9", and 1 addresses
            // the first cue.
            const uint32_t n = 1 + pick(3);
            for (uint32_t i = 0; i < n; ++i) a.push_back(long_atom(1 + static_cast<int32_t>(pick(9))));
            rt::send_message(x, gensym("clear"), static_cast<int>(a.size()), a.data());
        } else if (op < 67) {
            if (pick(2)) {
                host_atom a = symbol_atom(random_file());
                rt::send_message(x, gensym("fclose"), 1, &a);
            } else {
                rt::send_message(x, gensym("fclose"), 0, nullptr);
            }
        } else if (op < 69) {
            // The object may go while its loads are still pending or held. The new one can be
            // null, and a later step that picks this slot tries again.
            rt::free_object(x);
            objects[slot] = make(gen);
        } else if (op < 72) {
            rt::set_dsp(pick(2) == 0);
        } else if (op < 76) {
            rt::fault_read(1 + static_cast<int>(pick(5)), pick(2) ? HOST_IO_ERR : HOST_EOF_ERR);
        } else if (op < 81) {
            held = !held;
            rt::hold_reads(held);
        } else if (op < 84) {
            rt::fault_alloc(1 + static_cast<int>(pick(6)));
        } else if (op < 86) {
            rt::send_message(x, gensym(pick(2) ? "print" : "cuedump"), 0, nullptr);
        } else if (op < 90 && !held) {
            EXPECT_TRUE(rt::sync(30.0)) << "step " << step;
        } else {
            rt::run_main_queue();
        }
        rt::run_main_queue();

        for (void *o : objects)
            if (o) check_invariants(static_cast<cuedex *>(o));
        // This also sees non-fatal failures. Leaving the loop rather than the test lets the
        // cleanup below still run.
        if (HasFailure()) {
            ADD_FAILURE() << "first failure at step " << step << " (op " << op << ")";
            break;
        }
    }

    // Faults and held reads must be lifted before the sync, so that the work still outstanding can
    // finish.
    rt::fault_alloc_off();
    rt::fault_read_off();
    rt::hold_reads(false);
    rt::set_dsp(false);
    ASSERT_TRUE(rt::sync(60.0));
    for (void *o : objects)
        if (o) check_invariants(static_cast<cuedex *>(o));
    for (void *o : objects)
        if (o) rt::free_object(o);
    // The second sync lets work left over from the freed objects end before the blocks and files
    // are counted.
    ASSERT_TRUE(rt::sync(60.0));

    EXPECT_EQ(rt::general_memory().blocks, general_before.blocks);
    EXPECT_EQ(rt::general_memory().bytes, general_before.bytes);
    EXPECT_EQ(rt::audio_memory().blocks, audio_before.blocks);
    EXPECT_EQ(rt::audio_memory().bytes, audio_before.bytes);
    EXPECT_EQ(rt::open_file_count(), 0);
    EXPECT_EQ(reports_to_dead_objects_, 0);
    // googletest evaluates the streamed message only when the check fails, so front() is not
    // called on an empty vector.
    EXPECT_TRUE(host_faults_.empty()) << host_faults_.front();
    // The run must have exercised both ends of the pipeline.
    EXPECT_GT(installs_, 200);
    // A full run sends about 4000 * 0.45 * 0.8 / 20 = 72 preloads for missing.aiff. A run cut
    // short by an earlier failure can miss these minimums too, so look at the first failure first.
    EXPECT_GT(failed_loads_, 5);
    EXPECT_GT(lines_, 0);
    std::printf("%d installs, %d failed loads, %ld console lines\n", installs_, failed_loads_, lines_);
}

// Each value is a separate test with its own folder and objects.
INSTANTIATE_TEST_SUITE_P(FixedStarts, Torture, ::testing::Values(1u, 7u, 2026u, 48271u));

}  // namespace
