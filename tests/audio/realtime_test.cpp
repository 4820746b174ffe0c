// Real-time audio paced by the clock: the audio thread runs blocks while the
// main thread makes, frees and talks to objects, and never waits for it.
#include "tests/audio/audio_fixture.h"

namespace {

int64_t blocks() { return rt::audio_state().blocks; }

TEST_F(AudioTest, DspOnRunsBlocksUntilDspOff) {
    std::string err;
    ASSERT_NE(make(2), nullptr);
    EXPECT_FALSE(rt::dsp_running());
    ASSERT_TRUE(rt::dsp_start(&err)) << err;
    EXPECT_TRUE(rt::dsp_start(&err)) << "a second start does nothing";
    EXPECT_EQ(sys_getdspstate(), 1);
    EXPECT_EQ(sys_getoffline(), 0);
    const int64_t first = blocks();
    ASSERT_TRUE(run_until([&] { return blocks() >= first + 20; }));
    rt::dsp_stop();
    EXPECT_EQ(sys_getdspstate(), 0);
    EXPECT_FALSE(rt::audio_running());
    const int64_t stopped = blocks();
    rt::run_main_queue();
    EXPECT_EQ(blocks(), stopped) << "no block runs after dsp off";
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(AudioTest, ObjectsComeAndGoWhileTheAudioThreadRuns) {
    // Each object leaves the list before it is destroyed: under the
    // sanitizers a block that still ran a freed object is a report.
    std::string err;
    ASSERT_TRUE(rt::dsp_start(&err)) << err;
    std::vector<void *> live;
    for (int round = 0; round < 150; ++round) {
        void *x = make(1 + round % 4);
        ASSERT_NE(x, nullptr);
        live.push_back(x);
        send(x, "int", {long_atom(round % 100)});
        if (round % 3 == 2) {
            rt::free_object(live.front());
            live.erase(live.begin());
        }
        if (round % 25 == 0) {
            const int64_t b = blocks();
            ASSERT_TRUE(run_until([&] { return blocks() > b; }));
        }
    }
    EXPECT_EQ(rt::audio_state().channels, 4);
    for (void *x : live) rt::free_object(x);
    EXPECT_EQ(rt::audio_state().channels, 2);
    rt::dsp_stop();
    EXPECT_TRUE(take_lines().empty());
}

// A gate holds the audio thread inside a block while the main thread frees
// an object that comes later in the same block. The free must wait for the
// block to finish before the object's destruction routine runs; an engine
// that did not would call the destroyed object once the gate opens.
struct gated {
    host_object header;
    int32_t gate;                // 1: this object holds its block at the gate
    std::atomic<int32_t> gone;   // set by the destruction routine
};
std::atomic<int32_t> g_gate_closed{0};
std::atomic<int32_t> g_at_gate{0};
std::atomic<int32_t> g_called_after_destruction{0};
host_class *g_gated_class = nullptr;

TEST_F(AudioTest, AnObjectIsDestroyedOnlyAfterTheBlockThatRunsIt) {
    host_class *c = rt::register_class("gated~", [] {
        setup(&g_gated_class, reinterpret_cast<method>(+[](int32_t gate) -> void * {
                  auto *x = static_cast<gated *>(newobject(g_gated_class));
                  if (x) x->gate = gate;
                  return x;
              }),
              reinterpret_cast<method>(+[](gated *x) { x->gone.store(1, std::memory_order_release); }),
              sizeof(gated), nullptr, ARG_OPT_LONG, ARG_END);
        // [audio thread] The spin is the test's own way to hold a block.
        addperform([](void *p, float **, int32_t, int32_t) -> int32_t {
            auto *x = static_cast<gated *>(p);
            if (x->gone.load(std::memory_order_acquire)) g_called_after_destruction.fetch_add(1);
            if (x->gate && g_gate_closed.load(std::memory_order_acquire)) {
                g_at_gate.store(1, std::memory_order_release);
                while (g_gate_closed.load(std::memory_order_acquire)) {
                }
            }
            return PERFORM_DONE;
        });
    });
    ASSERT_NE(c, nullptr);
    host_atom one = long_atom(1);
    void *gate = rt::make_object(c, 1, &one);
    void *victim = rt::make_object(c, 0, nullptr);
    ASSERT_NE(gate, nullptr);
    ASSERT_NE(victim, nullptr);
    std::string err;
    g_gate_closed.store(1);
    g_at_gate.store(0);
    ASSERT_TRUE(rt::dsp_start(&err)) << err;
    ASSERT_TRUE(run_until([] { return g_at_gate.load() == 1; }));
    // The gate opens a little later from another thread; with the free
    // waiting as it must, the open gate is what lets it return.
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        g_gate_closed.store(0, std::memory_order_release);
    });
    rt::free_object(victim);
    opener.join();
    const int64_t b = blocks();
    ASSERT_TRUE(run_until([&] { return blocks() > b + 2; }));
    rt::dsp_stop();
    EXPECT_EQ(g_called_after_destruction.load(), 0);
    rt::free_object(gate);
}

TEST_F(AudioTest, RealTimeRecordingHoldsWholeBlocksOfTheSignal) {
    void *x = make(2);
    ASSERT_NE(x, nullptr);
    std::string err;
    ASSERT_TRUE(rt::dsp_start(&err)) << err;
    const auto file = dir_ / "live.wav";
    ASSERT_TRUE(rt::record_start(file.string(), nullptr, &err)) << err;
    const int64_t b = blocks();
    ASSERT_TRUE(run_until([&] { return blocks() >= b + 30; }));
    rt::record_stop();
    rt::dsp_stop();
    const wave_read w = read_wave(file);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.channels, 2);
    ASSERT_GE(w.frames, 64 * 20);
    EXPECT_EQ(w.frames % 64, 0);
    // The recording starts at a block boundary of the object's own signal.
    const float first = w.samples[0];
    int64_t offset = -1;
    for (int64_t n = 0; n < 64 && offset < 0; ++n)
        if (testsig_sample(n, 0) == first && testsig_sample(n + 1, 0) == w.samples[2]) offset = n;
    ASSERT_GE(offset, 0);
    for (int64_t n = 0; n < w.frames; ++n) {
        ASSERT_EQ(w.samples[static_cast<size_t>(2 * n)], testsig_sample(n + offset, 0)) << n;
        ASSERT_EQ(w.samples[static_cast<size_t>(2 * n + 1)], testsig_sample(n + offset, 1)) << n;
    }
}

TEST_F(AudioTest, InRealTimeABlockThatLacksItsDataIsSilenceAndAnUnderrun) {
    void *x = make(1);
    std::string err;
    const int64_t before = rt::audio_state().underruns;
    ASSERT_TRUE(rt::dsp_start(&err)) << err;
    // The scheduled call comes long after: every block until then underruns.
    send(x, "wait", {long_atom(50)});
    ASSERT_TRUE(run_until([&] { return rt::audio_state().underruns - before >= 64 * 3; }));
    rt::dsp_stop();
    EXPECT_EQ((rt::audio_state().underruns - before) % 64, 0);
}

// Everything the main thread can do to the engine, over and over, with the
// audio thread starting and stopping in between: under the sanitizers a
// race or a block reaching freed memory is a report.
TEST_F(AudioTest, AStormOfChangesAcrossDspOnAndOff) {
    std::string err;
    std::vector<void *> live;
    const int64_t faults = rt::audio_fault_count();
    for (int round = 0; round < 40; ++round) {
        const bool on = round % 4 != 3;
        if (on) {
            ASSERT_TRUE(rt::dsp_start(&err)) << err;
        }
        void *x = make(1 + round % 6);
        ASSERT_NE(x, nullptr);
        live.push_back(x);
        send(x, "int", {long_atom(round)});
        if (round % 2) send(x, "wait", {long_atom(2)});
        if (round % 5 == 0) {
            ASSERT_TRUE(rt::record_start((dir_ / ("storm" + std::to_string(round % 3) + ".wav")).string(),
                                         round % 10 == 0 ? x : nullptr, &err))
                << err;
        }
        if (round % 7 == 6) rt::record_stop();
        if (live.size() > 5) {
            rt::free_object(live[static_cast<size_t>(round) % live.size()]);
            live.erase(live.begin() + static_cast<long>(static_cast<size_t>(round) % live.size()));
        }
        if (on) {
            const int64_t b = blocks();
            ASSERT_TRUE(run_until([&] { return blocks() > b; }));
            rt::dsp_stop();
        } else {
            ASSERT_TRUE(rt::audio_render(0.002, &err)) << err;
        }
    }
    rt::record_stop();
    for (void *x : live) rt::free_object(x);
    EXPECT_EQ(rt::audio_fault_count(), faults);
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(AudioTest, StopFreesEveryObjectWithAudioStillOn) {
    std::string err;
    for (int i = 0; i < 8; ++i) ASSERT_NE(make(2), nullptr);
    ASSERT_TRUE(rt::dsp_start(&err)) << err;
    ASSERT_TRUE(rt::record_start((dir_ / "end.wav").string(), nullptr, &err)) << err;
    const int64_t b = blocks();
    ASSERT_TRUE(run_until([&] { return blocks() > b + 5; }));
    // rt::stop (the fixture's end) stops audio first and completes the file.
    rt::stop();
    EXPECT_FALSE(rt::dsp_running());
    const wave_read w = read_wave(dir_ / "end.wav");
    EXPECT_TRUE(w.ok);
    EXPECT_GT(w.frames, 0);
    rt::start();
}

}  // namespace
