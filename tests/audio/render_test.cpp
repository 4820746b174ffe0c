// Offline rendering and recording: what comes out is the sum of the signal
// objects, block after block, whatever the machine's speed.
#include "tests/audio/audio_fixture.h"

namespace {

struct render_case {
    const char *name;
    double rate;
    int32_t block;
    double seconds;
    std::vector<int> widths;  // one testsig~ per entry, with that many outlets
    int64_t want_frames;      // whole blocks, rounded up
    int want_channels;        // the widest object, at least 2
};

void PrintTo(const render_case &c, std::ostream *os) { *os << c.name; }

class RenderCases : public AudioTest, public ::testing::WithParamInterface<render_case> {};

TEST_P(RenderCases, RecordsTheSumOfEveryOutletInWholeBlocks) {
    const render_case &c = GetParam();
    std::string err;
    rt::audio_settings s;
    s.rate = c.rate;
    s.block = c.block;
    ASSERT_TRUE(rt::audio_configure(s, &err)) << err;
    for (int w : c.widths) ASSERT_NE(make(w), nullptr);
    const auto file = dir_ / "out.wav";
    ASSERT_TRUE(rt::record_start(file.string(), nullptr, &err)) << err;
    ASSERT_TRUE(rt::audio_render(c.seconds, &err)) << err;
    rt::record_stop();
    EXPECT_TRUE(take_lines().empty());

    const wave_read w = read_wave(file);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(w.rate, static_cast<int>(c.rate));
    ASSERT_EQ(w.channels, c.want_channels);
    ASSERT_EQ(w.frames, c.want_frames);
    for (int64_t n = 0; n < w.frames; ++n) {
        for (int ch = 0; ch < w.channels; ++ch) {
            float want = 0;
            for (int width : c.widths)
                if (ch < width) want += testsig_sample(n, ch);
            ASSERT_EQ(w.samples[static_cast<size_t>(n * w.channels + ch)], want) << "frame " << n << " channel " << ch;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, RenderCases,
    ::testing::Values(render_case{"one_mono_object_on_a_stereo_bus", 44100, 64, 0.01, {1}, 448, 2},
                      render_case{"two_objects_summed", 44100, 64, 0.01, {2, 2}, 448, 2},
                      render_case{"the_widest_object_sets_the_bus", 48000, 32, 0.002, {1, 5, 3}, 96, 5},
                      render_case{"an_exact_number_of_blocks", 1000, 10, 0.05, {2}, 50, 2},
                      // Longer than the recorder's ring (2 s), which is smaller than a chunk
                      // of its writes at this rate: the render still drains it in time.
                      render_case{"longer_than_the_recording_ring_at_a_low_rate", 1000, 10, 5.0, {2}, 5000, 2},
                      // Five channels round a ring of 16384 samples: frames straddle its end.
                      render_case{"a_width_that_does_not_divide_the_ring", 1000, 10, 5.0, {1, 5, 3}, 5000, 5},
                      render_case{"a_block_of_one_frame", 8000, 1, 0.001, {2}, 8, 2},
                      render_case{"nothing_to_play_is_silence", 44100, 64, 0.003, {}, 192, 2},
                      render_case{"zero_seconds_is_no_block", 44100, 64, 0, {2}, 0, 2}),
    [](const ::testing::TestParamInfo<render_case> &i) { return std::string(i.param.name); });

TEST_F(AudioTest, RenderKeepsTheAudioStateOnAndOfflineOnlyMeanwhile) {
    // A class of the test's own reads the state from inside its block.
    static int16_t dsp_seen = 0, offline_seen = 0;
    host_class *probe = rt::register_class("stateprobe~", [] {
        static host_class *c = nullptr;
        setup(&c, reinterpret_cast<method>(+[]() -> void * { return newobject(c); }), nullptr, sizeof(host_object),
              nullptr, ARG_END);
        addperform([](void *, float **, int32_t, int32_t) -> int32_t {
            dsp_seen = sys_getdspstate();
            offline_seen = sys_getoffline();
            return PERFORM_DONE;
        });
    });
    ASSERT_NE(probe, nullptr);
    ASSERT_NE(rt::make_object(probe, 0, nullptr), nullptr);
    std::string err;
    ASSERT_TRUE(rt::audio_render(0.001, &err)) << err;
    EXPECT_EQ(dsp_seen, 1);
    EXPECT_EQ(offline_seen, 1);
    EXPECT_EQ(sys_getdspstate(), 0);
    EXPECT_EQ(sys_getoffline(), 0);
    EXPECT_FALSE(rt::audio_running());
}

TEST_F(AudioTest, ABlockThatWaitsIsCalledAgainUntilItsDataIsThere) {
    // The same object rendered twice, once with waits for calls scheduled in
    // real time, gives the same samples: waiting delays, never skips.
    std::string err;
    std::vector<std::vector<float>> takes;
    for (int take = 0; take < 2; ++take) {
        void *x = make(2);
        ASSERT_NE(x, nullptr);
        const auto file = dir_ / ("take" + std::to_string(take) + ".wav");
        ASSERT_TRUE(rt::record_start(file.string(), x, &err)) << err;
        for (int step = 0; step < 4; ++step) {
            if (take == 1) send(x, "wait", {long_atom(15)});
            ASSERT_TRUE(rt::audio_render(0.003, &err)) << err;
        }
        rt::record_stop();
        rt::free_object(x);
        const wave_read w = read_wave(file);
        ASSERT_TRUE(w.ok);
        ASSERT_EQ(w.frames, 4 * 192);
        takes.push_back(w.samples);
    }
    EXPECT_EQ(takes[0], takes[1]);
    for (size_t i = 0; i < takes[1].size(); i += 2) ASSERT_EQ(takes[1][i], testsig_sample(static_cast<int64_t>(i / 2), 0));
}

TEST_F(AudioTest, ABlockThatWaitsWithNothingPendingIsPlayedAsInRealTime) {
    // Waiting with no read, call or deferred work under way would wait for
    // ever: the block is called once more as in real time, where the class
    // fills it as it can and counts the underrun.
    host_class *stubborn = rt::register_class("stubborn~", [] {
        static host_class *c = nullptr;
        setup(&c, reinterpret_cast<method>(+[]() -> void * {
                  void *x = newobject(c);
                  if (x) signal_outlets_new(x, 1);
                  return x;
              }),
              nullptr, sizeof(host_object), nullptr, ARG_END);
        addperform([](void *x, float **outs, int32_t, int32_t frames) -> int32_t {
            if (sys_getoffline()) return PERFORM_WAIT;
            for (int32_t f = 0; f < frames; ++f) outs[0][f] = 0.25f;
            signal_underrun(x, frames);
            return PERFORM_DONE;
        });
    });
    ASSERT_NE(rt::make_object(stubborn, 0, nullptr), nullptr);
    const int64_t before = rt::audio_state().underruns;
    std::string err;
    const auto file = dir_ / "stubborn.wav";
    ASSERT_TRUE(rt::record_start(file.string(), nullptr, &err)) << err;
    ASSERT_TRUE(rt::audio_render(128.0 / 44100, &err)) << err;
    rt::record_stop();
    EXPECT_EQ(rt::audio_state().underruns - before, 128);
    const wave_read w = read_wave(file);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.frames, 128);
    for (int64_t n = 0; n < w.frames; ++n) ASSERT_EQ(w.samples[static_cast<size_t>(2 * n)], 0.25f);
}

// Every object's routine starts from silent outlets, though all share the
// same vectors: one that writes nothing in a block (testsig~ after a spin)
// adds nothing, not what the object before it wrote there, nor its own last
// block.
TEST_F(AudioTest, AnObjectThatWritesNothingAddsSilence) {
    void *a = make(1);
    void *quiet = make(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(quiet, nullptr);
    std::string err;
    const auto file = dir_ / "quiet.wav";
    ASSERT_TRUE(rt::record_start(file.string(), nullptr, &err)) << err;
    ASSERT_TRUE(rt::audio_render(64.0 / 44100, &err)) << err;  // both play
    send(quiet, "spin", {long_atom(1)});  // the next block writes nothing
    ASSERT_TRUE(rt::audio_render(64.0 / 44100, &err)) << err;
    rt::record_stop();
    const wave_read w = read_wave(file);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.frames, 128);
    for (int64_t n = 0; n < 64; ++n) ASSERT_EQ(w.samples[static_cast<size_t>(2 * n)], 2 * testsig_sample(n, 0)) << n;
    for (int64_t n = 64; n < 128; ++n) ASSERT_EQ(w.samples[static_cast<size_t>(2 * n)], testsig_sample(n, 0)) << n;
}

// The target between other objects: what is recorded is its own outlets as
// its routine left them, not what a later object wrote.
TEST_F(AudioTest, RecordingATargetTakesOnlyItsOutlets) {
    void *a = make(3);
    void *b = make(1);
    void *c = make(2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    send(c, "int", {long_atom(7)});
    send(b, "int", {long_atom(50)});
    std::string err;
    const auto file = dir_ / "b.wav";
    ASSERT_TRUE(rt::record_start(file.string(), b, &err)) << err;
    ASSERT_TRUE(rt::audio_render(0.002, &err)) << err;
    rt::record_stop();
    const wave_read w = read_wave(file);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.channels, 1);
    ASSERT_EQ(w.frames, 128);
    for (int64_t n = 0; n < w.frames; ++n) ASSERT_EQ(w.samples[n], testsig_sample(n, 0, 50));
}

TEST_F(AudioTest, ARecordingOfAnObjectFreedMeanwhileGoesOnInSilence) {
    void *a = make(1);
    std::string err;
    const auto file = dir_ / "gone.wav";
    ASSERT_TRUE(rt::record_start(file.string(), a, &err)) << err;
    ASSERT_TRUE(rt::audio_render(64.0 / 44100, &err)) << err;
    rt::free_object(a);
    ASSERT_TRUE(rt::audio_render(64.0 / 44100, &err)) << err;
    rt::record_stop();
    const wave_read w = read_wave(file);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.frames, 128);
    EXPECT_EQ(w.samples[5], testsig_sample(5, 0));
    for (int64_t n = 64; n < 128; ++n) ASSERT_EQ(w.samples[n], 0.0f);
}

TEST_F(AudioTest, RecordRefusesWhatItCannotDo) {
    std::string err;
    void *x = make(1);
    // An object of a class with no block routine has no signal outlets.
    host_class *plain = rt::register_class("plain", [] {
        static host_class *c = nullptr;
        setup(&c, reinterpret_cast<method>(+[]() -> void * { return newobject(c); }), nullptr, sizeof(host_object),
              nullptr, ARG_END);
    });
    void *p = rt::make_object(plain, 0, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(rt::record_start((dir_ / "p.wav").string(), p, &err));
    EXPECT_FALSE(rt::record_start((dir_ / "no" / "such" / "folder.wav").string(), nullptr, &err));
    EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
    EXPECT_FALSE(rt::recording());
    // A failed start leaves a running recording alone only when none ran;
    // a new recording replaces (and completes) the old one.
    ASSERT_TRUE(rt::record_start((dir_ / "first.wav").string(), nullptr, &err));
    ASSERT_TRUE(rt::audio_render(0.001, &err));
    ASSERT_TRUE(rt::record_start((dir_ / "second.wav").string(), x, &err));
    rt::record_stop();
    const wave_read first = read_wave(dir_ / "first.wav");
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.frames, 64);
    EXPECT_TRUE(read_wave(dir_ / "second.wav").ok);
}

TEST_F(AudioTest, ConfigurationIsRefusedWhileAudioIsOnOrOutOfRange) {
    std::string err;
    rt::audio_settings s;
    s.rate = 10;
    EXPECT_FALSE(rt::audio_configure(s, &err));
    s.rate = 44100;
    s.block = 0;
    EXPECT_FALSE(rt::audio_configure(s, &err));
    s.block = 9000;
    EXPECT_FALSE(rt::audio_configure(s, &err));
    s.block = 128;
    ASSERT_TRUE(rt::dsp_start(&err)) << err;
    EXPECT_FALSE(rt::audio_configure(s, &err));
    EXPECT_FALSE(rt::audio_render(0.01, &err));
    EXPECT_NE(err.find("audio is on"), std::string::npos);
    rt::dsp_stop();
    EXPECT_TRUE(rt::audio_configure(s, &err)) << err;
    EXPECT_EQ(sys_getblksize(), 128);
}

}  // namespace
