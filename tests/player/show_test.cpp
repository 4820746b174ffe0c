// What a show asks of a player: stops over a time, gain, pause and resume,
// crossfades of play over play, loops, fades, and a declick that is never
// shorter than 64 frames whatever the block. The engine runs at 8000 Hz in
// 64-frame blocks unless a case says otherwise (R(n) renders n blocks);
// cue 2 is frames 2000 to 10000 of f.wav, cue 3 frames 8000 to 10000.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/player/player_support.h"
#include "tests/support/fixtures.h"

namespace {

using namespace player_test;

// The raised cosine of the envelope room: the gain of frame k (0 to n - 1)
// of a move from g0 to g1 over n frames.
double moved(double g0, double g1, int64_t k, int64_t n) {
    const double x = static_cast<double>(k + 1) / static_cast<double>(n);
    return g0 + (g1 - g0) * 0.5 * (1.0 - std::cos(3.14159265358979323846 * x));
}

// "render S" for n blocks of 64 frames at 8000 Hz: half a block short of
// them, so that no rounding of S adds a block.
std::string R(int n) { return "render " + std::to_string((n - 0.5) * 0.008) + "\n"; }

class Show : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fixtures::write_sound(dir_ / "f.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 12000).ok);
        ref_ = decode(dir_ / "f.wav");
    }
    run_result run(const std::string &body, const std::string &options = "--rate 8000 --strict") {
        return run_script(dir_.path(),
                          "new cuedex~ L 20160\nnew cueplay~ L\nL preload 2 f.wav 250 1250\n"
                          "L preload 3 f.wav 1000 1250\nsync\nrecord out.wav @2\n" +
                              body + "record off\nsync\n",
                          options);
    }
    decoded out() { return decode(dir_ / "out.wav"); }
    // Output frames [from, to) against gain(k) x ref frame (first + k - from)
    // (+ other(k)), within a float's rounding.
    template <class Want>
    int compare(const decoded &o, int64_t from, int64_t to, Want want) {
        int bad = 0;
        for (int64_t k = from; k < to; ++k)
            for (int ch = 0; ch < 2; ++ch) {
                const double w = want(k, ch);
                if (std::fabs(o.at(k, ch) - w) > 1e-6 && bad++ < 3)
                    ADD_FAILURE() << "frame " << k << " channel " << ch << ": " << o.at(k, ch) << " instead of " << w;
            }
        return bad;
    }
    int silent_from(const decoded &o, int64_t from) {
        int loud = 0;
        for (int64_t k = from; k < o.frames(); ++k)
            for (int ch = 0; ch < 2; ++ch) loud += o.at(k, ch) != 0.0f;
        return loud;
    }
    fixtures::temp_folder dir_{"cueplay-show"};
    decoded ref_;
};

TEST_F(Show, StopOverATimeFadesAsARaisedCosineThenSaysDone) {
    const run_result r = run("@2 2\n" + R(32) + "@2 stop 100\n" + R(32));
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    const decoded o = out();
    ASSERT_EQ(o.frames(), 4096);
    EXPECT_EQ(compare(o, 0, 2048, [&](int64_t k, int ch) { return ref_.at(2000 + k, ch); }), 0);
    EXPECT_EQ(compare(o, 2048, 2848,
                      [&](int64_t k, int ch) { return moved(1, 0, k - 2048, 800) * ref_.at(2000 + k, ch); }),
              0);
    EXPECT_EQ(silent_from(o, 2848), 0);
}

TEST_F(Show, GainMovesOverTheDeclickOrAtOnceOrOverATime) {
    const run_result r = run("@2 2\n" + R(32) + "@2 gain 0.5\n" + R(32) + "@2 gain 0.25 0\n" + R(16) + "@2 gain 1 50\n" +
                             R(64));
    ASSERT_EQ(r.status, 0) << r.text();
    const decoded o = out();
    auto ref = [&](int64_t k, int ch) { return ref_.at(2000 + k, ch); };
    EXPECT_EQ(compare(o, 0, 2048, ref), 0);
    EXPECT_EQ(compare(o, 2048, 2112, [&](int64_t k, int ch) { return moved(1, 0.5, k - 2048, 64) * ref(k, ch); }), 0);
    EXPECT_EQ(compare(o, 2112, 4096, [&](int64_t k, int ch) { return 0.5 * ref(k, ch); }), 0);
    // At once is never a step: over the declick time.
    EXPECT_EQ(compare(o, 4096, 4160, [&](int64_t k, int ch) { return moved(0.5, 0.25, k - 4096, 64) * ref(k, ch); }), 0);
    EXPECT_EQ(compare(o, 4160, 5120, [&](int64_t k, int ch) { return 0.25 * ref(k, ch); }), 0);
    EXPECT_EQ(compare(o, 5120, 5520, [&](int64_t k, int ch) { return moved(0.25, 1, k - 5120, 400) * ref(k, ch); }), 0);
    EXPECT_EQ(compare(o, 5520, 8000, ref), 0);
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
}

TEST_F(Show, PauseHoldsWhereTheFadeEndedAndResumeGoesOnFromThere) {
    const run_result r = run("@2 2\n" + R(32) + "@2 pause\n" + R(32) + "@2 resume\n" + R(120));
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    const decoded o = out();
    auto ref = [&](int64_t k, int ch) { return ref_.at(2000 + k, ch); };
    EXPECT_EQ(compare(o, 0, 2048, ref), 0);
    EXPECT_EQ(compare(o, 2048, 2112, [&](int64_t k, int ch) { return moved(1, 0, k - 2048, 64) * ref(k, ch); }), 0);
    EXPECT_EQ(compare(o, 2112, 4096, [&](int64_t, int) { return 0.0; }), 0);
    // Held at cue frame 2112; back from there, fading in over 64 frames.
    auto held = [&](int64_t k, int ch) { return ref_.at(2000 + 2112 + (k - 4096), ch); };
    EXPECT_EQ(compare(o, 4096, 4160, [&](int64_t k, int ch) { return moved(0, 1, k - 4096, 64) * held(k, ch); }), 0);
    EXPECT_EQ(compare(o, 4160, 4096 + 8000 - 2112, held), 0);
    EXPECT_EQ(silent_from(o, 4096 + 8000 - 2112), 0);
}

TEST_F(Show, PlayOverPlayCrossfadesOverTheTimeGiven) {
    const run_result r = run("@2 xfade 100\n@2 2\n" + R(32) + "@2 3\n" + R(64));
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    EXPECT_EQ(r.count("@2: done 3"), 1) << r.text();
    const decoded o = out();
    EXPECT_EQ(compare(o, 0, 2048, [&](int64_t k, int ch) { return ref_.at(2000 + k, ch); }), 0);
    // Both sound meanwhile: cue 3 from its first frame, cue 2 falling.
    EXPECT_EQ(compare(o, 2048, 2848,
                      [&](int64_t k, int ch) {
                          return static_cast<double>(ref_.at(8000 + k - 2048, ch)) +
                                 static_cast<double>(static_cast<float>(moved(1, 0, k - 2048, 800) * ref_.at(2000 + k, ch)));
                      }),
              0);
    EXPECT_EQ(compare(o, 2848, 4048, [&](int64_t k, int ch) { return ref_.at(8000 + k - 2048, ch); }), 0);
    EXPECT_EQ(silent_from(o, 4048), 0);
}

// At a block of 1 frame, a stop still fades over 64 frames.
TEST_F(Show, TheDeclickIsSixtyFourFramesAtAnyBlockSize) {
    const run_result r = run("@2 2\nrender 0.25\n@2 stop\nrender 0.25\n", "--rate 8000 --block 1 --strict");
    ASSERT_EQ(r.status, 0) << r.text();
    const decoded o = out();
    ASSERT_EQ(o.frames(), 4000);
    EXPECT_EQ(compare(o, 0, 2000, [&](int64_t k, int ch) { return ref_.at(2000 + k, ch); }), 0);
    EXPECT_EQ(compare(o, 2000, 2064, [&](int64_t k, int ch) { return moved(1, 0, k - 2000, 64) * ref_.at(2000 + k, ch); }),
              0);
    EXPECT_EQ(silent_from(o, 2064), 0);
}

TEST_F(Show, BadArgumentsAreRefusedAndChangeNothing) {
    const run_result r = run("@2 2\n@2 stop -1\n@2 gain\n@2 gain -2\n@2 gain 1 2 3\n@2 xfade\n@2 xfade x\n"
                             "render 1.1\n",
                             "--rate 8000");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: stop: give stop [MS], MS 0 or more"), 1) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: gain: give gain G [MS], G and MS 0 or more"), 3) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: xfade: give xfade MS, MS 0 or more"), 2) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    EXPECT_EQ(compare(out(), 0, 8000, [&](int64_t k, int ch) { return ref_.at(2000 + k, ch); }), 0);
}

}  // namespace
