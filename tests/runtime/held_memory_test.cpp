// Memory and files held back from the audio thread, allocator calls on the
// audio thread, the pool's zeroing and areas, and the runtime's hand-offs
// when memory runs out.
//
// The engine is faked: each step (a block begun, a block ended) runs on a
// thread of the test that marks itself as the audio thread, and the test
// waits for it, so every ordering below is fixed.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/files.h"
#include "runtime/audio_epoch.h"
#include "runtime/core/file_service.h"
#include "runtime/memory.h"
#include "runtime_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define HELD_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HELD_TEST_ASAN 1
#endif
#endif

namespace {

// [audio thread] for fn, on a thread of its own, waited for.
void on_audio(const std::function<void()> &fn) {
    std::thread([&] {
        rt::mark_audio_thread(true);
        fn();
        rt::mark_audio_thread(false);
    }).join();
}

struct fake_engine {
    fake_engine() { rt::audio_set_running(true); }
    ~fake_engine() { stop(); }
    void begin() {
        on_audio([] { rt::audio_block_begin(); });
        in_block = true;
    }
    void end() {
        on_audio([] { rt::audio_block_end(); });
        in_block = false;
    }
    void block() {
        begin();
        end();
    }
    // A block left running is ended after audio is marked off, so that the
    // counts agree again for the next test.
    void stop() {
        rt::audio_set_running(false);
        rt::audio_run_reclaimers();
        if (in_block) end();
    }
    bool in_block = false;
};

using alloc_fn = char *(*)(int32_t);
using free_fn = void (*)(void *, int32_t);
struct pair_of {
    const char *name;
    alloc_fn get;
    free_fn give;
    rt::pool_stats (*stats)();
};
const pair_of general{"getbytes", &getbytes, &freebytes, &rt::general_memory};
const pair_of audio{"t_getbytes", &t_getbytes, &t_freebytes, &rt::audio_memory};

std::string addr(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

class HeldMemory : public RuntimeTest {
protected:
    void TearDown() override {
        rt::audio_set_running(false);
        rt::detail::fault_host_alloc(0);
        RuntimeTest::TearDown();
    }
};

// A block given back mid-block is counted back at once but stays readable
// until the block running then and the one after it have finished; one
// given back between blocks needs only the next block. Both pairs alike.
TEST_F(HeldMemory, ABlockGivenBackWhileAudioRunsIsFreedOnlyOnceTheAudioThreadIsPastIt) {
    struct held_case {
        const pair_of *pair;
        int32_t size;
        bool mid_block;       // given back while a block is running
        int blocks_to_free;   // whole blocks that must still finish after that
    };
    const held_case cases[] = {
        {&audio, 120960, true, 1}, {&audio, 3, true, 1}, {&general, 64, true, 1},
        {&audio, 40, false, 1},    {&general, 2 << 20, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pair->name) + " " + std::to_string(c.size) + (c.mid_block ? " mid-block" : ""));
        fake_engine engine;
        engine.block();
        const rt::pool_stats before = c.pair->stats();
        char *p = c.pair->get(c.size);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5a, static_cast<size_t>(c.size));
        if (c.mid_block) engine.begin();
        c.pair->give(p, c.size);
        EXPECT_EQ(c.pair->stats().blocks, before.blocks) << "counted back when given back";
        EXPECT_EQ(c.pair->stats().bytes, before.bytes);
        EXPECT_EQ(rt::detail::held_block_count(), 1u);
        if (c.mid_block) {
            rt::audio_run_reclaimers();
            EXPECT_EQ(p[c.size - 1], 0x5a) << "the running block may still read it";
            engine.end();
        }
        for (int i = 0; i < c.blocks_to_free; ++i) {
            rt::audio_run_reclaimers();
            rt::run_main_queue();
            EXPECT_EQ(rt::detail::held_block_count(), 1u) << "freed too early";
            EXPECT_EQ(p[0], 0x5a);
            engine.begin();
            EXPECT_EQ(p[c.size / 2], 0x5a);
            engine.end();
        }
        rt::audio_run_reclaimers();
        EXPECT_EQ(rt::detail::held_block_count(), 0u) << "still held after the blocks it waited for";
        EXPECT_TRUE(take_lines().empty());
    }
}

TEST_F(HeldMemory, AHeldBlockGivenBackAgainIsReportedAtOnce) {
    fake_engine engine;
    engine.begin();
    char *p = t_getbytes(100);
    t_freebytes(p, 100);
    t_freebytes(p, 100);
    EXPECT_EQ(take_lines(), std::vector<std::string>{"error: host: t_freebytes: block " + addr(p) +
                                                     " (size 100) was already given back"});
    engine.end();
    engine.block();
    rt::audio_run_reclaimers();
    EXPECT_EQ(rt::detail::held_block_count(), 0u);
    freebytes(p, 100);
    EXPECT_EQ(take_lines(), std::vector<std::string>{"error: host: freebytes: block " + addr(p) +
                                                     " (size 100) was already given back"});
}

TEST_F(HeldMemory, HeldBlocksAreFreedOnceAudioStops) {
    const rt::pool_stats before = rt::audio_memory();
    {
        fake_engine engine;
        engine.begin();
        for (int i = 1; i <= 50; ++i) t_freebytes(t_getbytes(i * 100), i * 100);
        EXPECT_EQ(rt::detail::held_block_count(), 50u);
        // The audio thread never ends its block: stopping audio lets them go.
    }
    EXPECT_EQ(rt::detail::held_block_count(), 0u);
    EXPECT_EQ(rt::audio_memory().bytes, before.bytes);
    // And without the engine's reclaimers, the main queue's loop or the next
    // give-back does it.
    {
        rt::audio_set_running(true);
        t_freebytes(t_getbytes(10), 10);
        rt::audio_set_running(false);
        EXPECT_EQ(rt::detail::held_block_count(), 1u);
        t_freebytes(t_getbytes(10), 10);
        EXPECT_EQ(rt::detail::held_block_count(), 0u);
        rt::audio_set_running(true);
        t_freebytes(t_getbytes(10), 10);
        rt::audio_set_running(false);
        rt::run_main_queue();
        EXPECT_EQ(rt::detail::held_block_count(), 0u);
    }
    EXPECT_TRUE(take_lines().empty());
}

// A held block is still out of `mem` and of the report at stop: stop with
// audio still marked as running reports nothing.
TEST_F(HeldMemory, StopReportsNoHeldBlock) {
    rt::audio_set_running(true);
    rt::audio_block_begin();
    t_freebytes(t_getbytes(500), 500);
    rt::audio_set_running(false);
    rt::stop();
    rt::audio_block_end();
    EXPECT_TRUE(take_lines().empty());
    rt::start();
}

TEST_F(HeldMemory, AllocatorCallsOnTheAudioThreadAreFaultsAndChangeNothing) {
    char *g = getbytes(16);
    char *t = t_getbytes(16);
    const rt::pool_stats gs = rt::general_memory(), ts = rt::audio_memory();
    const int64_t faults = rt::audio_fault_count();
    char *from_audio[2] = {reinterpret_cast<char *>(1), reinterpret_cast<char *>(1)};
    on_audio([&] {
        from_audio[0] = getbytes(16);
        from_audio[1] = t_getbytes(16);
        freebytes(g, 16);
        t_freebytes(t, 16);
    });
    EXPECT_EQ(from_audio[0], nullptr);
    EXPECT_EQ(from_audio[1], nullptr);
    EXPECT_EQ(rt::audio_fault_count(), faults + 4);
    const char *texts[8];
    const int n = rt::take_audio_faults(texts, 8);
    ASSERT_EQ(n, 4);
    EXPECT_STREQ(texts[0], "getbytes on the audio thread");
    EXPECT_STREQ(texts[3], "t_freebytes on the audio thread");
    // The blocks given back there are still out, and can be given back here.
    EXPECT_EQ(rt::general_memory().blocks, gs.blocks);
    EXPECT_EQ(rt::audio_memory().blocks, ts.blocks);
    freebytes(g, 16);
    t_freebytes(t, 16);
    EXPECT_TRUE(take_lines().empty());
}

#ifdef HELD_TEST_ASAN
using HeldMemoryDeathTest = HeldMemory;
TEST_F(HeldMemoryDeathTest, AReadOfAFreedBlockIsStillCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            char *p = t_getbytes(20160);
            t_freebytes(p, 20160);
            volatile char c = p[100];
            (void)c;
        },
        "use-after-poison");
}
#endif

// getbytes always zero-fills, t_getbytes below 4096 bytes too; a block that
// comes back from the free list dirty is zeroed again.
TEST_F(HeldMemory, BlocksThatPromiseZerosAreZeroEvenWhenReused) {
    struct zero_case {
        const pair_of *pair;
        int32_t size;
    };
    const zero_case cases[] = {{&general, 1},  {&general, 300},  {&general, 120960}, {&general, 3 << 20},
                               {&audio, 1},    {&audio, 200},    {&audio, 4095}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pair->name) + " " + std::to_string(c.size));
        char *p = c.pair->get(c.size);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0xff, static_cast<size_t>(c.size));
        c.pair->give(p, c.size);
        char *q = c.pair->get(c.size);
        ASSERT_NE(q, nullptr);
        int nonzero = 0;
        for (int32_t i = 0; i < c.size; ++i) nonzero += q[i] != 0;
        EXPECT_EQ(nonzero, 0);
        c.pair->give(q, c.size);
    }
    EXPECT_TRUE(take_lines().empty());
}

// Blocks are reused through their size class, and areas left empty go back
// to the system (a few are kept for reuse).
TEST_F(HeldMemory, AreasLeftEmptyGoBackToTheSystem) {
    const size_t before = rt::detail::pool_area_stats().mapped_bytes;
    std::vector<char *> buffers;
    for (int i = 0; i < 300; ++i) {
        buffers.push_back(t_getbytes(120960));
        ASSERT_NE(buffers.back(), nullptr);
        buffers.back()[120959] = 1;
    }
    char *big = t_getbytes(5 << 20);
    ASSERT_NE(big, nullptr);
    big[(5 << 20) - 1] = 1;
    const size_t peak = rt::detail::pool_area_stats().mapped_bytes;
    const size_t held = 300 * size_t{120960} + (5u << 20);
    const size_t kept_empty = size_t{32} << 20;  // areas that may have been mapped already
    EXPECT_GE(peak + kept_empty, before + held);
    // Within 2% of what is held, beyond what was mapped before, but for
    // the unused end of the last area.
    EXPECT_LE(peak - before, held * 102 / 100 + (size_t{16} << 20));
    for (char *b : buffers) t_freebytes(b, 120960);
    t_freebytes(big, 5 << 20);
    const size_t after = rt::detail::pool_area_stats().mapped_bytes;
    EXPECT_LE(after, before + (size_t{32} << 20));
    EXPECT_TRUE(take_lines().empty());
}

// ---------------------------------------------------------------- files

int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST_F(HeldMemory, AFileClosedWhileAudioRunsKeepsItsDescriptorUntilTheAudioThreadIsPastIt) {
    char name[] = "/tmp/cuedex-held.XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abcd", 4), 4);
    close(fd);
    host_asyncfile *h = nullptr;
    ASSERT_EQ(asyncfile_create(name, 0, 1, 0, &h, 2), HOST_NO_ERR);
    const int open_with = open_descriptors();
    {
        fake_engine engine;
        engine.begin();
        EXPECT_EQ(asyncfile_close(h), HOST_NO_ERR);
        EXPECT_EQ(asyncfile_close(h), HOST_PARAM_ERR) << "a closed handle is closed, held or not";
        engine.end();
        rt::audio_run_reclaimers();
        EXPECT_EQ(open_descriptors(), open_with);
        engine.block();
        rt::audio_run_reclaimers();
        EXPECT_EQ(open_descriptors(), open_with - 1);
    }
    unlink(name);
}

// ---------------------------------------------------------------- without memory

struct seen_calls {
    int calls = 0;
    int32_t last_sum = 0;
};
// [main thread]
void count_call(void *x, host_symbol *, int16_t argc, host_atom *argv) {
    auto *s = static_cast<seen_calls *>(x);
    ++s->calls;
    s->last_sum = 0;
    for (int i = 0; i < argc; ++i) s->last_sum += argv[i].a_w.w_long;
}

// Calls of a few atoms go through from a reserve when the pool has nothing;
// past the reserve, or with many atoms, a call is dropped with a line and
// nothing is left pending.
TEST_F(HeldMemory, DeferredAndScheduledCallsWithoutMemory) {
    seen_calls seen;
    host_atom two[2] = {long_atom(3), long_atom(4)};
    host_atom many[20];
    for (auto &a : many) a = long_atom(1);
    rt::detail::fault_host_alloc(1, true);
    for (int i = 0; i < 100; ++i) defer(&seen, &count_call, nullptr, 2, two);
    std::thread([&] {
        for (int i = 0; i < 28; ++i) schedule_defer(&seen, &count_call, 0.0, nullptr, 2, two);
    }).join();
    EXPECT_TRUE(take_lines().empty());
    defer(&seen, &count_call, nullptr, 2, two);
    defer(&seen, &count_call, nullptr, 20, many);
    schedule_delay(&seen, &count_call, 1.0, nullptr, 0, nullptr);
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"error: host: defer: out of memory, the call is dropped",
                                                      "error: host: defer: out of memory, the call is dropped",
                                                      "error: host: schedule_delay: out of memory, the call is dropped"}));
    ASSERT_TRUE(rt::sync(20));
    EXPECT_EQ(seen.calls, 128);
    EXPECT_EQ(seen.last_sum, 7);
    // The reserve is whole again.
    for (int i = 0; i < 128; ++i) defer(&seen, &count_call, nullptr, 2, two);
    ASSERT_TRUE(rt::sync(20));
    EXPECT_EQ(seen.calls, 256);
    rt::detail::fault_host_alloc(0);
    defer(&seen, &count_call, nullptr, 20, many);
    ASSERT_TRUE(rt::sync(20));
    EXPECT_EQ(seen.last_sum, 20);
    EXPECT_TRUE(take_lines().empty());
}

struct read_seen {
    std::atomic<int> calls{0};
    std::atomic<int32_t> result{1};
};
read_seen g_read_seen;
// [file service]
void read_done(async_params *p) {
    g_read_seen.result.store(p->result, std::memory_order_relaxed);
    g_read_seen.calls.fetch_add(1, std::memory_order_release);
}

// Once a read record was had, a read started with it always completes, with
// no memory needed; without memory there is no record, which the caller sees.
TEST_F(HeldMemory, AReadNeedsNoMemoryOnceItsRecordWasHad) {
    char name[] = "/tmp/cuedex-held.XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abcdefgh", 8), 8);
    close(fd);
    host_asyncfile *h = nullptr;
    ASSERT_EQ(asyncfile_create(name, 0, 1, 0, &h, 2), HOST_NO_ERR);
    async_params *p = asyncfile_params_new();
    ASSERT_NE(p, nullptr);
    char buffer[8] = {};
    p->file = h;
    p->buffer = buffer;
    p->count = 8;
    p->position = 0;
    p->callback = asyncfile_callback_new(&read_done);
    rt::detail::fault_host_alloc(1, true);
    EXPECT_EQ(asyncfile_params_new(), nullptr);
    EXPECT_FALSE(rt::file_service::submit([] {}));
    EXPECT_EQ(asyncfile_read(p), HOST_NO_ERR);
    ASSERT_TRUE(rt::sync(20));
    EXPECT_EQ(g_read_seen.calls.load(std::memory_order_acquire), 1);
    EXPECT_EQ(g_read_seen.result.load(), HOST_NO_ERR);
    EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
    rt::detail::fault_host_alloc(0);
    asyncfile_params_free(p);
    asyncfile_close(h);
    unlink(name);
    EXPECT_TRUE(take_lines().empty());
}

// ---------------------------------------------------------------- the plug-in without memory

// A WAVE file of 16-bit stereo frames, written here: the format is not what
// is tested, only that the plug-in has a file to read.
void write_wave(const std::string &path, int frames) {
    const uint32_t data = static_cast<uint32_t>(frames) * 4;
    auto le32 = [](std::string &s, uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto le16 = [](std::string &s, uint16_t v) {
        s.push_back(static_cast<char>(v));
        s.push_back(static_cast<char>(v >> 8));
    };
    std::string h = "RIFF";
    le32(h, 36 + data);
    h += "WAVEfmt ";
    le32(h, 16);
    le16(h, 1);
    le16(h, 2);
    le32(h, 44100);
    le32(h, 44100 * 4);
    le16(h, 4);
    le16(h, 16);
    h += "data";
    le32(h, data);
    h.append(data, '\x11');
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(h.data(), 1, h.size(), f), h.size());
    std::fclose(f);
}

// Every hand-off of a load when the runtime's own memory has run out: the
// read records cannot be had, so each load ends as a disk error of -108 on
// the main thread, nothing is left pending, and the object works again once
// memory is back.
TEST_F(HeldMemory, PreloadsWithoutMemoryForTheirReadsEndAsDiskErrors) {
    char folder[] = "/tmp/cuedex-held-dir.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/tone.wav";
    write_wave(file, 44100);
    rt::add_plugin_folder(CUEDEX_PLUGIN_DIR);
    const std::vector<std::string> search = rt::search_path();
    rt::add_search_folder(folder);
    std::string err;
    host_class *c = rt::find_class("cuedex~", &err);
    ASSERT_NE(c, nullptr) << err;
    int reports = 0;
    rt::set_outlet_listener([&](void *, host_symbol *s, const std::vector<host_atom> &) {
        if (s == gensym("preload")) ++reports;
    });
    host_atom args[] = {symbol_atom("held"), long_atom(20160)};
    void *x = rt::make_object(c, 2, args);
    ASSERT_NE(x, nullptr);
    auto preload_all = [&] {
        for (int i = 0; i < 5; ++i) {
            host_atom a[] = {long_atom(2 + i), symbol_atom("tone.wav"), long_atom(100 * i),
                             long_atom(100 * i + 300), long_atom(i % 2)};
            rt::send_message(x, gensym("preload"), 5, a);
        }
    };
    rt::detail::fault_host_alloc(1, true);
    preload_all();
    ASSERT_TRUE(rt::sync(20)) << "a load was left pending";
    rt::detail::fault_host_alloc(0);
    EXPECT_EQ(take_lines(), std::vector<std::string>(5, "error: cuedex~: disk error -108 on cue preload"));
    preload_all();
    ASSERT_TRUE(rt::sync(20));
    EXPECT_EQ(reports, 5);
    EXPECT_TRUE(take_lines().empty());
    rt::free_object(x);
    rt::set_outlet_listener(nullptr);
    rt::clear_search_path();
    for (const auto &f : search) rt::add_search_folder(f);
    std::remove(file.c_str());
    rmdir(folder);
}

}  // namespace

namespace {

std::vector<int32_t> g_order;
// [main thread]
void note_order(void *, host_symbol *, int16_t argc, host_atom *argv) {
    if (argc == 1) g_order.push_back(argv[0].a_w.w_long);
}

// The scheduler keeps its calls on one list by due time: a call scheduled
// later but due sooner goes before, calls due together keep the order in
// which they were made, and a call due now goes straight to the main queue.
// The delays are far apart, so that no stall between the calls below could
// change which is due first.
TEST_F(HeldMemory, ScheduledCallsRunByDueTimeThenInTheOrderMade) {
    g_order.clear();
    const struct {
        double delay_ms;
        int32_t tag;
    } calls[] = {{400, 5}, {100, 2}, {250, 4}, {100, 3}, {0, 1}};
    for (const auto &c : calls) {
        host_atom a = long_atom(c.tag);
        schedule_defer(nullptr, &note_order, c.delay_ms, nullptr, 1, &a);
    }
    ASSERT_TRUE(rt::sync(20));
    EXPECT_EQ(g_order, (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

}  // namespace
