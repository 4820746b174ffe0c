// What a show asks of a player: stops over a time, gain, pause and resume,
// crossfades of play over play, loops, fades, and a declick that is never
// shorter than 64 frames whatever the block. The engine runs at 8000 Hz in
// 64-frame blocks unless a case says otherwise (R(n) renders n blocks);
// cue 2 is frames 2000 to 10000 of f.wav, cue 3 frames 8000 to 10000.
#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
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
    // Cue 2 played in real time at 8000 Hz, recorded, with the reads past its
    // buffer held: `tail` ends the preload's line (back flag, factor),
    // `then` follows the play's start.
    run_result run_late(const std::string &tail, const std::string &then) {
        return run_script(dir_.path(),
                          "new cuedex~ L 20160\nnew cueplay~ L\nL preload 2 f.wav 250 1250" + tail +
                              "\nsync\nhold on\nrecord out.wav @2\ndsp on\n@2 2\n" + then,
                          "--rate 8000");
    }
    // The first and last frames of a recording that are not silent (both -1
    // for none).
    static std::pair<int64_t, int64_t> sounding(const decoded &o) {
        int64_t first = -1, last = -1;
        for (int64_t k = 0; k < o.frames(); ++k)
            if (o.at(k, 0) != 0.0f || o.at(k, 1) != 0.0f) {
                if (first < 0) first = k;
                last = k;
            }
        return {first, last};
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

// Nothing cuts: by default a play over a play crossfades over the declick
// time (64 frames at 8000 Hz), at any block size: the new play starts at
// once at its own first frame, the old one falls beside it, and no step is
// larger than the signals' own largest plus what the raised cosine allows.
TEST_F(Show, PlayOverPlayCrossfadesOverTheDeclickByDefault) {
    // The second play is sent after 32 blocks of 64 frames (63.5 blocks'
    // time at block 1: 2016 frames).
    for (const auto &[block, j] : {std::pair<const char *, int64_t>{"64", 2048}, {"1", 2016}}) {
        SCOPED_TRACE(std::string("block ") + block);
        const run_result r = run("@2 2\n" + R(32) + "@2 3\n" + R(64), std::string("--rate 8000 --strict --block ") + block);
        ASSERT_EQ(r.status, 0) << r.text();
        EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
        EXPECT_EQ(r.count("@2: done 3"), 1) << r.text();
        const decoded o = out();
        ASSERT_GE(o.frames(), j + 2000);
        EXPECT_EQ(compare(o, 0, j, [&](int64_t k, int ch) { return ref_.at(2000 + k, ch); }), 0);
        auto both = [&](int64_t k, int ch) {
            return static_cast<double>(ref_.at(8000 + k - j, ch)) +
                   static_cast<double>(static_cast<float>(moved(1, 0, k - j, 64) * ref_.at(2000 + k, ch)));
        };
        EXPECT_EQ(compare(o, j, j + 64, both), 0);
        EXPECT_EQ(compare(o, j + 64, j + 2000, [&](int64_t k, int ch) { return ref_.at(8000 + k - j, ch); }), 0);
        EXPECT_EQ(silent_from(o, j + 2000), 0);
        // What is left of the old play beside the new one falls with no
        // step beyond its own largest plus the raised cosine's largest
        // (pi / 128 of full scale over 64 frames).
        for (int ch = 0; ch < 2; ++ch) {
            double own = 0, seen = 0;
            auto old_part = [&](int64_t k) {
                return static_cast<double>(o.at(k, ch)) - (k >= j ? static_cast<double>(ref_.at(8000 + k - j, ch)) : 0.0);
            };
            for (int64_t k = j - 8; k < j + 72; ++k) {
                own = std::max(own, std::fabs(static_cast<double>(ref_.at(2000 + k + 1, ch)) - ref_.at(2000 + k, ch)));
                seen = std::max(seen, std::fabs(old_part(k + 1) - old_part(k)));
            }
            EXPECT_LE(seen, own + 3.14159265358979323846 / 128 + 1e-6) << "channel " << ch;
        }
    }
}

// Starts on the sample: a play, stop, gain or seek sent with `at FRAMES`
// inside a block takes effect at that frame, not at the block's edge.
TEST_F(Show, CommandsTakeEffectAtTheirFrameInsideABlock) {
    auto ref = [&](int64_t k, int ch) { return static_cast<double>(ref_.at(2000 + k, ch)); };
    struct at_case {
        const char *name;
        std::string body;
        int64_t to;  // frames checked
        std::function<double(int64_t, int)> want;
    };
    const std::vector<at_case> cases = {
        {"stop", "@2 2\nat 1000 @2 stop\n" + R(32), 2000,
         [&](int64_t k, int ch) {
             return k < 1000 ? ref(k, ch) : k < 1064 ? moved(1, 0, k - 1000, 64) * ref(k, ch) : 0.0;
         }},
        {"gain", "@2 2\nat 1000 @2 gain 0.5\n" + R(32), 2000,
         [&](int64_t k, int ch) {
             return (k < 1000 ? 1.0 : k < 1064 ? moved(1, 0.5, k - 1000, 64) : 0.5) * ref(k, ch);
         }},
        {"seek", "@2 2\nat 1000 @2 seek 500\n" + R(32), 2000,
         [&](int64_t k, int ch) {
             if (k < 1000) return ref(k, ch);
             const double held = ref(4000 + k - 1000, ch);
             if (k >= 1064) return held;
             return static_cast<double>(static_cast<float>(moved(0, 1, k - 1000, 64) * held)) +
                    static_cast<double>(static_cast<float>(moved(1, 0, k - 1000, 64) * ref(k, ch)));
         }},
        {"play", "at 100 @2 2\n" + R(32), 2000,
         [&](int64_t k, int ch) { return k < 100 ? 0.0 : ref(k - 100, ch); }},
    };
    for (const at_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Stopped before the script ends: cue 2 runs past the renders.
        const run_result r = run(c.body + "@2 stop\n" + R(4));
        EXPECT_EQ(r.status, 0) << r.text();
        const decoded o = out();
        if (o.frames() < c.to) {
            ADD_FAILURE() << o.frames() << " frames";
            continue;
        }
        EXPECT_EQ(compare(o, 0, c.to, c.want), 0);
    }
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

TEST_F(Show, FadeInFromTheFirstFrameAndOutEndingOnTheLast) {
    const run_result r = run("@2 fade 100 50\n@2 2\n" + R(140) + "@2 fade 0 0\n@2 3\n" + R(40));
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    const decoded o = out();
    auto ref = [&](int64_t k, int ch) { return ref_.at(2000 + k, ch); };
    EXPECT_EQ(compare(o, 0, 800, [&](int64_t k, int ch) { return moved(0, 1, k, 800) * ref(k, ch); }), 0);
    EXPECT_EQ(compare(o, 800, 7600, ref), 0);
    EXPECT_EQ(compare(o, 7600, 8000, [&](int64_t k, int ch) { return moved(1, 0, k - 7600, 400) * ref(k, ch); }), 0);
    EXPECT_EQ(compare(o, 8000, 8960, [&](int64_t, int) { return 0.0; }), 0);
    // fade 0 0: the next play is the cue's own samples again.
    EXPECT_EQ(compare(o, 8960, 8960 + 2000, [&](int64_t k, int ch) { return ref_.at(8000 + k - 8960, ch); }), 0);
}

// A fade out that starts on a block's first frame, and one that starts
// within a block: the blocks before it are the cue's own samples, it falls
// from its first frame to the region's last.
TEST_F(Show, AFadeOutStartsOnItsFrameAtABlockEdgeOrWithinABlock) {
    for (const int ms : {16, 13}) {  // from frame 7872 = 123 x 64, and from 7896
        const int64_t frames = 8 * ms, start = 8000 - frames;
        const run_result r = run("@2 fade 0 " + std::to_string(ms) + "\n@2 2\n" + R(130));
        ASSERT_EQ(r.status, 0) << r.text();
        EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
        const decoded o = out();
        auto ref = [&](int64_t k, int ch) { return ref_.at(2000 + k, ch); };
        EXPECT_EQ(compare(o, 0, start, ref), 0) << ms;
        EXPECT_EQ(compare(o, start, 8000, [&](int64_t k, int ch) { return moved(1, 0, k - start, frames) * ref(k, ch); }),
                  0)
            << ms;
        EXPECT_EQ(silent_from(o, 8000), 0) << ms;
    }
}

// The same at speed 0.9, with each kernel: every block of such a play but
// the one its fade out starts in, and its last, is made the short way, so
// that block must not be. The region's 8000 frames give 8889 outputs
// (positions k x 0.9f below 8000); a fade of 11 ms (88 frames) starts on
// output 8801 = 137 x 64 + 33, one of 12 ms on 8793.
TEST_F(Show, AtOtherSpeedsAFadeOutStartsOnItsFrameWithinABlock) {
    const double speed = static_cast<double>(0.9f);
    for (const char *interp : {"best", "fast"}) {
        for (const int ms : {11, 12}) {
            const int64_t outputs = 8889, frames = 8 * ms, start = outputs - frames;
            const run_result r =
                run(std::string("L preload 4 f.wav 250 1250 0 0.9\nsync\n@2 interp ") + interp + "\n@2 fade 0 " +
                    std::to_string(ms) + "\n@2 4\n" + R(142));
            ASSERT_EQ(r.status, 0) << r.text();
            EXPECT_EQ(r.count("@2: done 4"), 1) << r.text();
            const decoded o = out();
            ASSERT_GE(o.frames(), outputs);
            auto y = [&](int ch) {
                return [this, ch](int64_t i) { return static_cast<double>(ref_.at(2000 + (i < 0 ? 0 : i > 7999 ? 7999 : i), ch)); };
            };
            int bad = 0;
            for (int64_t k = 0; k < outputs; ++k) {
                const double p = static_cast<double>(k) * speed;
                const double gain = k < start ? 1.0 : moved(1, 0, k - start, frames);
                for (int ch = 0; ch < 2; ++ch) {
                    const double v = gain * (interp[0] == 'f' ? lagrange_at(y(ch), p) : sinc_at(y(ch), p, speed));
                    if (std::fabs(o.at(k, ch) - v) > 3e-6 && bad++ < 3)
                        ADD_FAILURE() << interp << " " << ms << " ms: output " << k << " channel " << ch << ": "
                                      << o.at(k, ch) << " instead of " << v;
                }
            }
            EXPECT_EQ(bad, 0) << interp << " " << ms << " ms";
            EXPECT_EQ(silent_from(o, outputs), 0) << interp << " " << ms << " ms";
        }
    }
}

TEST_F(Show, SeekGoesOnFromThereCrossfadedOverTheDeclick) {
    const run_result r = run("@2 seek 10\n@2 2\n" + R(32) + "@2 seek 500\n" + R(80) + "@2 seek 5\n", "--rate 8000");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: seek: no cue is playing"), 2) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    const decoded o = out();
    EXPECT_EQ(compare(o, 0, 2048, [&](int64_t k, int ch) { return ref_.at(2000 + k, ch); }), 0);
    EXPECT_EQ(compare(o, 2048, 2112,
                      [&](int64_t k, int ch) {
                          const int64_t j = k - 2048;
                          return static_cast<double>(static_cast<float>(moved(0, 1, j, 64) * ref_.at(6000 + j, ch))) +
                                 static_cast<double>(static_cast<float>(moved(1, 0, j, 64) * ref_.at(2000 + k, ch)));
                      }),
              0);
    EXPECT_EQ(compare(o, 2112, 2048 + 4000, [&](int64_t k, int ch) { return ref_.at(6000 + k - 2048, ch); }), 0);
    EXPECT_EQ(silent_from(o, 2048 + 4000), 0);
}

// Positions in ms from the region's start, of the frame the message lands
// on: every 100 ms from the play's first frame, where asked, and held
// where a pause's fade ended (2048 + 64 frames).
TEST_F(Show, WhereAndReportSayThePositionOfTheirFrame) {
    const run_result r = run("@2 where\n@2 report 100\n@2 2\n" + R(32) + "@2 where\n@2 report 0\n@2 pause\n" +
                             R(10) + "@2 where\n@2 stop\n" + R(4));
    ASSERT_EQ(r.status, 0) << r.text();
    std::vector<std::string> positions;
    for (const auto &l : r.lines)
        if (l.rfind("@2: position ", 0) == 0) positions.push_back(l);
    const std::vector<std::string> want = {"@2: position 2 0.0", "@2: position 2 100.0", "@2: position 2 200.0",
                                           "@2: position 2 256.0", "@2: position 2 264.0"};
    EXPECT_EQ(positions, want) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
}

// speed F: at once from the frame it lands on, the kernel between the
// frames (every other output a file frame at half speed, with `interp fast`,
// which gives a whole position's frame itself), back to the exact copy when
// the position is whole at speed 1 again; a glide ends at the speed asked
// for, without a step.
TEST_F(Show, SpeedChangesTheCuesSpeedAtOnceOrGliding) {
    const run_result r = run("@2 interp fast\n@2 2\n" + R(32) + "@2 speed 0.5\n" + R(32) + "@2 speed 1\n" + R(16) +
                             "@2 speed 2 100\n" + R(100));
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    const decoded o = out();
    EXPECT_EQ(compare(o, 0, 2048, [&](int64_t k, int ch) { return ref_.at(2000 + k, ch); }), 0);
    int bad = 0;
    for (int64_t j = 0; j < 1024; ++j)
        for (int ch = 0; ch < 2; ++ch) bad += o.at(2048 + 2 * j, ch) != ref_.at(2000 + 2048 + j, ch);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(compare(o, 4096, 5120, [&](int64_t k, int ch) { return ref_.at(2000 + 3072 + k - 4096, ch); }), 0);
    // The glide: no step beyond the signal's own (its largest step between
    // neighbouring frames at speed 2 is below 0.2).
    int steps = 0;
    for (int64_t k = 5121; k < 5120 + 2000; ++k)
        for (int ch = 0; ch < 2; ++ch) steps += std::fabs(o.at(k, ch) - o.at(k - 1, ch)) > 0.3;
    EXPECT_EQ(steps, 0);
}

// In real time, with the reads held past the preloaded frames, the frames
// that did arrive fade out and the play fades back in when the reads come:
// no step anywhere beyond the signal's own (below 0.1 a frame at speed 1,
// in proportion at other speeds) and the declick's; at speed 1, at speed
// 1.5 (interpolated: the outputs whose windows came) and backwards.
TEST_F(Show, AnUnderrunFadesOutWhatArrivedAndFadesBackIn) {
    struct underrun_case {
        const char *name;
        const char *preload_tail;  // the preload's back flag and factor
        double bound;              // the largest step allowed
    };
    const underrun_case cases[] = {{"speed 1", "", 0.15}, {"speed 1.5", " 0 1.5", 0.2}, {"backwards", " 1", 0.15}};
    for (const underrun_case &c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r =
            run_late(c.preload_tail, "wait 2\nhold off\nwait 1.5\ndsp off\nrecord off\n@2 stop\nsync\n");
        ASSERT_EQ(r.status, 0) << r.text();
        ASSERT_TRUE(r.any_starting("@2: underrun 2 ")) << r.text();
        const decoded o = out();
        ASSERT_GT(o.frames(), 8000);
        // From the cue's first frame to its last (its own onset and end are
        // its samples, exact).
        const auto [first, last] = sounding(o);
        int loud = 0, steps = 0;
        for (int64_t k = first + 1; k <= last; ++k)
            for (int ch = 0; ch < 2; ++ch) {
                loud += o.at(k, ch) != 0.0f;
                if (std::fabs(o.at(k, ch) - o.at(k - 1, ch)) > c.bound && steps++ < 3)
                    ADD_FAILURE() << "a step at frame " << k << " channel " << ch << ": " << o.at(k - 1, ch) << " to "
                                  << o.at(k, ch);
            }
        EXPECT_GT(loud, 8000);
        EXPECT_EQ(steps, 0);
    }
}

// Late in real time at other speeds, every output whose kernel window lies
// in the frames that came plays, at its full level, up to the block where
// the first does not: the frames the play's widest kernel (at speed 4)
// would reach are not waited for. The reads past the buffer's 5040 frames
// are held until the play is stopped; at 0.9 the sinc reaches 24 frames
// past its position, so the outputs up to 5572 play (the block from 5568
// fading out), at 1.5 it reaches 72, so those up to 3310 (from 3264).
TEST_F(Show, LateAtOtherSpeedsEveryOutputWhoseFramesCamePlays) {
    struct late_case {
        const char *factor;
        int64_t last;  // the last output that sounds, counted from the first
    };
    for (const late_case &c : {late_case{"0.9", 5572}, late_case{"1.5", 3310}}) {
        SCOPED_TRACE(c.factor);
        const run_result r = run_late(std::string(" 0 ") + c.factor,
                                      "wait 2\n@2 stop\nwait 0.3\ndsp off\nrecord off\nhold off\nsync\n");
        ASSERT_EQ(r.status, 0) << r.text();
        const decoded o = out();
        const auto [first, last] = sounding(o);
        ASSERT_GE(first, 0);
        EXPECT_NEAR(static_cast<double>(last - first), static_cast<double>(c.last), 2.0);
    }
}

// A loop taken up while a cue recorded at 1000 Hz plays on a 44100 Hz
// engine (speed 0.023, interpolated) with the sinc kernel: the loop of 40
// frames is far shorter than the kernel's window, which spans several
// passes at once; every block gets its frames, and the loop takes over at
// the short region's end, which the window reaches already.
TEST_F(Show, ALoopTakenUpOnASlowCueWithTheSincGetsItsReads) {
    ASSERT_TRUE(fixtures::write_sound(dir_ / "slow.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 1000, 400).ok);
    const run_result r = run_script(dir_.path(),
                                    "new cuedex~ S\nS preload 2 slow.wav 0 100\nsync 3\nnew cueplay~ S\n@2 2\n"
                                    "render 0.02\n@2 loop 1 10 50\nrender 0.3\n@2 stop\nrender 0.02\nsync 3\n",
                                    "--rate 44100");
    EXPECT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("waited 10 seconds"), 0) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
}

// The same taken up while the slow cue plays, both ways, with each kernel,
// for loops of 1, 3 and 40 frames: every block gets its frames, and once the
// window lies wholly in a loop of one frame the output is that frame.
TEST_F(Show, ShortLoopsTakenUpOnASlowCueGetTheirReadsBothWays) {
    ASSERT_TRUE(fixtures::write_sound(dir_ / "slow.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 1000, 400).ok);
    const decoded src = decode(dir_ / "slow.wav");
    for (const char *kernel : {"best", "fast"})
        for (const bool backward : {false, true})
            for (const int n : {1, 3, 40}) {
                SCOPED_TRACE(std::string("interp ") + kernel + (backward ? ", backward" : ", forward") + ", loop of " +
                             std::to_string(n) + " frames");
                std::ostringstream body;
                body << "new cuedex~ S\nS preload 2 slow.wav 0 100" << (backward ? " 1 -1" : "")
                     << "\nsync 3\nnew cueplay~ S\n@2 interp " << kernel << "\nrecord out.wav @2\n@2 2\nrender 0.02\n@2 loop 1 10 "
                     << 10 + n << "\nrender 0.5\n@2 stop\nrender 0.02\nrecord off\nsync 3\n";
                const run_result r = run_script(dir_.path(), body.str(), "--rate 44100 --strict");
                ASSERT_EQ(r.status, 0) << r.text();
                EXPECT_EQ(r.count("waited"), 0) << r.text();
                EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
                if (n != 1) continue;
                // The loop takes over at the region's end (read index 100) at
                // the latest; past it and the widest window (192 frames) at
                // 1000 / 44100 frames per output, the loop's frame alone.
                const decoded o = decode(dir_ / "out.wav");
                const double speed = 1000.0 / 44100.0;
                const int64_t from = static_cast<int64_t>(std::ceil((100.0 + 245.0) / speed));
                ASSERT_GE(o.frames(), from + 4000);
                const double want = src.at(backward ? 89 : 10, 0);
                const double tol = std::string(kernel) == "best" ? 2e-3 : 1e-5;
                int bad = 0;
                for (int64_t k = from; k < from + 4000; ++k)
                    if (std::fabs(o.at(k, 0) - want) > tol && bad++ < 3)
                        ADD_FAILURE() << "frame " << k << ": " << o.at(k, 0) << " instead of " << want;
                EXPECT_EQ(bad, 0);
            }
}

// Loops of 1 to 7 frames, forward and backward, at speeds 0.125 to 4 with
// each kernel: a file at 1000 Hz on an 8000 Hz engine, the loop from 10 ms
// (frame 10 of the play) on. Each block gets its frames; at speed 1 the
// output is the loop's frames sample for sample; with a loop of one frame
// the kernel sees a constant, its frame; otherwise, once the window lies
// wholly in the loop, the output repeats with the loop's period.
TEST_F(Show, LoopsOfAFewFramesGetTheirReadsAtEverySpeedWithEitherKernel) {
    ASSERT_TRUE(fixtures::write_sound(dir_ / "slow.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 1000, 400).ok);
    const decoded src = decode(dir_ / "slow.wav");
    for (const char *kernel : {"best", "fast"})
        for (const bool backward : {false, true})
            for (const int n : {1, 2, 3, 7})
                for (const double factor : {1.0, 4.0, 7.3, 8.0, 32.0}) {
                    const double speed = factor / 8;
                    SCOPED_TRACE(std::string("interp ") + kernel + (backward ? ", backward" : ", forward") + ", loop of " +
                                 std::to_string(n) + " frames, speed " + std::to_string(speed));
                    std::ostringstream body;
                    body << "new cuedex~ S\nS preload 2 slow.wav 0 100" << (backward ? " 1 -1" : "")
                         << "\nsync 3\nnew cueplay~ S\n@2 interp " << kernel << "\n@2 loop 1 10 " << 10 + n
                         << "\nrecord out.wav @2\n@2 2\n@2 speed " << factor
                         << "\nrender 0.5\n@2 stop\nrender 0.02\nrecord off\nsync 3\n";
                    const run_result r = run_script(dir_.path(), body.str(), "--rate 8000 --strict");
                    ASSERT_EQ(r.status, 0) << r.text();
                    EXPECT_EQ(r.count("waited"), 0) << r.text();
                    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
                    const decoded o = decode(dir_ / "out.wav");
                    ASSERT_GE(o.frames(), 3900);
                    // The file frame the play meets at read index q.
                    auto met = [&](int64_t q) {
                        if (!backward) return q < 10 ? q : 10 + (q - 10) % n;
                        return q < 10 ? 99 - q : 89 - (q - 10) % n;
                    };
                    int bad = 0;
                    if (speed == 1.0) {
                        for (int64_t k = 0; k < 3900; ++k)
                            if (o.at(k, 0) != src.at(met(k), 0) && bad++ < 3)
                                ADD_FAILURE() << "frame " << k << ": " << o.at(k, 0) << " instead of " << src.at(met(k), 0);
                        EXPECT_EQ(bad, 0);
                        continue;
                    }
                    // Past the first pass and the widest window's reach.
                    const int64_t from = static_cast<int64_t>(std::ceil((10.0 + n + 245.0) / speed));
                    const int64_t period = 80 * n;  // outputs over which the position moves by whole passes (10 x factor x n)
                    ASSERT_LT(from + period, 3900);
                    for (int64_t k = from; k + period < 3900; ++k) {
                        const double want = n == 1 ? static_cast<double>(src.at(met(10), 0)) : o.at(k + period, 0);
                        const double tol = n == 1 && std::string(kernel) == "best" ? 2e-3 : 1e-5;
                        if (std::fabs(o.at(k, 0) - want) > tol && bad++ < 3)
                            ADD_FAILURE() << "frame " << k << ": " << o.at(k, 0) << " instead of " << want;
                    }
                    EXPECT_EQ(bad, 0);
                }
}

TEST_F(Show, BadArgumentsAreRefusedAndChangeNothing) {
    const run_result r = run("@2 2\n@2 stop -1\n@2 gain\n@2 gain -2\n@2 gain 1 2 3\n@2 xfade\n@2 xfade x\n"
                             "@2 speed 0\n@2 speed\n@2 speed -1\n@2 fade 1\n@2 seek\n@2 report x\n"
                             "render 1.1\n",
                             "--rate 8000");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: stop: give stop [MS], MS 0 or more"), 1) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: gain: give gain G [MS], G and MS 0 or more"), 3) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: xfade: give xfade MS, MS 0 or more"), 2) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: speed: give speed F [MS], F above 0, MS 0 or more"), 3) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: fade: give fade IN_MS OUT_MS, both 0 or more"), 1) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: seek: give seek MS, MS 0 or more"), 1) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: report: give report MS, MS 0 (none) or more"), 1) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    EXPECT_EQ(compare(out(), 0, 8000, [&](int64_t k, int ch) { return ref_.at(2000 + k, ch); }), 0);
}

}  // namespace

namespace {

// Loops: a file of 12 s at 8000 Hz; the output against the region repeated,
// frame for frame.
class Loops : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fixtures::write_sound(dir_ / "f.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 96000).ok);
        ref_ = decode(dir_ / "f.wav");
    }
    run_result run(const std::string &body, const std::string &options = "--rate 8000 --strict") {
        return run_script(dir_.path(), "new cuedex~ L 20160\nnew cueplay~ L\n" + body, options);
    }
    // Output frames from `from` on that are not silent.
    int loud_from(int64_t from) {
        const decoded o = decode(dir_ / "out.wav");
        int loud = 0;
        for (int64_t k = from; k < o.frames(); ++k) loud += o.at(k, 0) != 0.0f || o.at(k, 1) != 0.0f;
        return loud;
    }
    // Output frames [0, n) against file frame at(k), k the output frame.
    template <class At>
    int periodic(int64_t n, At at) {
        const decoded o = decode(dir_ / "out.wav");
        if (o.frames() < n) {
            ADD_FAILURE() << o.frames() << " frames recorded";
            return 1;
        }
        int bad = 0;
        for (int64_t k = 0; k < n; ++k)
            for (int ch = 0; ch < 2; ++ch)
                if (o.at(k, ch) != ref_.at(at(k), ch) && bad++ < 3)
                    ADD_FAILURE() << "frame " << k << " channel " << ch;
        return bad;
    }
    fixtures::temp_folder dir_{"cueplay-loops"};
    decoded ref_;
};

TEST_F(Loops, AHundredPassesOfFiftyMillisecondsAreTheRegionRepeated) {
    // Cue 2 starts at frame 2000; the loop is its first 400 frames.
    const run_result r = run("L preload 2 f.wav 250 1250\nsync\n@2 loop 1 0 50\nrecord out.wav @2\n@2 2\n"
                             "render 5.004\n@2 stop\nrender 0.1\nrecord off\nsync\n");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    EXPECT_EQ(periodic(40000, [](int64_t k) { return 2000 + k % 400; }), 0);
}

TEST_F(Loops, ThreePassesOfTenSecondsReadAheadAcrossTheWrap) {
    // The region is frames 0 to 88000, the loop frames 4000 to 84000: each
    // wrap goes back past the preloaded 5040 frames' end into frames that
    // must be read again.
    const run_result r = run("L preload 2 f.wav 0 11000\nsync\n@2 loop 1 500 10500\nrecord out.wav @2\n@2 2\n"
                             "render 30.6\n@2 stop\nrender 0.1\nrecord off\nsync\n");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(periodic(84000 + 2 * 80000, [](int64_t k) { return k < 84000 ? k : 4000 + (k - 84000) % 80000; }), 0);
}

TEST_F(Loops, LoopZeroLetsThePassUnderWayEndThenSaysDone) {
    // Cue 3 is frames 8000 to 10000, looped whole: two and a half passes,
    // then the loop is let go and the third pass ends.
    const run_result r = run("L preload 3 f.wav 1000 1250\nsync\n@2 loop 1\nrecord out.wav @2\n@2 3\n"
                             "render 0.624\n@2 loop 0\nrender 1\nrecord off\nsync\n");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("@2: done 3"), 1) << r.text();
    EXPECT_EQ(periodic(6000, [](int64_t k) { return 8000 + k % 2000; }), 0);
    EXPECT_EQ(loud_from(6000), 0);
}

TEST_F(Loops, LoopZeroInsideTheRegionGoesOnToTheRegionsEnd) {
    // Cue 2 is frames 2000 to 10000; the loop its first 800. Two and a half
    // passes, the loop let go: the third pass ends, then frames 2800 to 10000.
    const run_result r = run("L preload 2 f.wav 250 1250\nsync\n@2 loop 1 0 100\nrecord out.wav @2\n@2 2\n"
                             "render 0.25\n@2 loop 0\nrender 1.2\nrecord off\nsync\n");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    EXPECT_EQ(periodic(2400 + 7200, [](int64_t k) { return k < 2400 ? 2000 + k % 800 : 2800 + (k - 2400); }), 0);
    EXPECT_EQ(loud_from(9600), 0);
}

TEST_F(Loops, LoopOneWhilePlayingLoopsFromWhereThePlayMeetsTheLoopsEnd) {
    // Cue 2 plays on from frame 2000; at its frame 1024 the loop 250 to 500
    // ms (frames 4000 to 6000) is asked for: the play goes on to 6000 and
    // wraps from there, sample for sample.
    const run_result r = run("L preload 2 f.wav 250 1250\nsync\nrecord out.wav @2\n@2 2\n"
                             "render 0.12\n@2 loop 1 250 500\nrender 1.5\n@2 stop\nrender 0.1\nrecord off\nsync\n");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(periodic(11000, [](int64_t k) { return k < 4000 ? 2000 + k : 4000 + (k - 4000) % 2000; }), 0);
}

// Loop changes one after the other: a change waits until the play has
// reached where the one before takes effect, the newest waiting one
// winning. Loop 1 (frames 4000 to 6000) from where the play meets 6000;
// the last loop 0 there: one more pass, then on to the region's end.
TEST_F(Loops, ChangesInARowAreEachTakenInTurn) {
    const run_result r = run("L preload 2 f.wav 250 1250\nsync\nrecord out.wav @2\n@2 2\nrender 0.12\n"
                             "@2 loop 1 250 500\n@2 loop 0\n@2 loop 1 250 500\n@2 loop 0\nrender 1.5\nrecord off\nsync\n");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    EXPECT_EQ(periodic(10000, [](int64_t k) { return k < 4000 ? 2000 + k : k; }), 0);
    EXPECT_EQ(loud_from(10000), 0);
}

TEST_F(Loops, BackwardsTheLoopIsCountedFromWhereThePlayBegins) {
    // Cue 4 backwards from frame 9999; the loop is its first 800 frames met,
    // 9999 down to 9200.
    const run_result r = run("L preload 4 f.wav 250 1250 1 -1\nsync\n@2 loop 1 0 100\nrecord out.wav @2\n@2 4\n"
                             "render 1.2\n@2 stop\nrender 0.1\nrecord off\nsync\n");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(periodic(9600, [](int64_t k) { return 9999 - k % 800; }), 0);
}

// At speeds 0.9 and 0.8 the interpolation runs across the wrap: the output
// is the kernel on the region repeated, with no step at the loop point,
// with each kernel (the sinc reaching 24 frames across the wrap either way
// at 0.9, 60 at 0.8).
TEST_F(Loops, AtOtherSpeedsTheKernelRunsAcrossTheWrap) {
  const struct {
      const char *interp;
      float factor;
  } cases[] = {{"fast", 0.9f}, {"best", 0.9f}, {"best", 0.8f}};
  for (const auto &c : cases) {
    const char *interp = c.interp;
    char preload[96];
    std::snprintf(preload, sizeof preload, "L preload 3 f.wav 1000 1250 0 %g\n", static_cast<double>(c.factor));
    const run_result r = run(std::string(preload) + "sync\n@2 loop 1\n@2 interp " + std::string(interp) +
                             "\nrecord out.wav @2\n@2 3\nrender 0.8\n@2 stop\nrender 0.1\nrecord off\nsync\n");
    ASSERT_EQ(r.status, 0) << r.text();
    const decoded o = decode(dir_ / "out.wav");
    ASSERT_GE(o.frames(), 6000);
    const double speed = static_cast<double>(c.factor);
    int bad = 0;
    for (int64_t k = 0; k < 6000; ++k) {
        const double p = static_cast<double>(k) * speed;
        for (int ch = 0; ch < 2; ++ch) {
            // The region's frames repeated; before the first, the first.
            auto y = [&](int64_t i) { return static_cast<double>(ref_.at(8000 + (i < 0 ? 0 : i) % 2000, ch)); };
            const double v = interp[0] == 'f' ? lagrange_at(y, p) : sinc_at(y, p, speed);
            if (std::fabs(o.at(k, ch) - v) > (interp[0] == 'f' ? 2e-6 : 3e-6) && bad++ < 3)
                ADD_FAILURE() << interp << " at " << c.factor << ": frame " << k << " channel " << ch << ": "
                              << o.at(k, ch) << " instead of " << v;
        }
    }
    EXPECT_EQ(bad, 0) << interp << " at " << c.factor;
  }
}

// A crossfade longer than the new play's preloaded frames: the play fading
// out gives back the slots beyond what its fade still plays, so the new
// play's reads get slots and the render never waits for ever.
TEST_F(Loops, ALongCrossfadeLeavesSlotsForTheNewPlay) {
    const run_result r = run("L preload 2 f.wav 0 11000\nL preload 3 f.wav 0 11000\nsync\n@2 xfade 1000\n"
                             "record out.wav @2\n@2 2\nrender 1\n@2 3\nrender 2\n@2 stop\nrender 0.1\nrecord off\nsync\n");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_FALSE(r.any_starting("error:")) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    // After the crossfade, cue 3 alone, sample for sample.
    const decoded o = decode(dir_ / "out.wav");
    ASSERT_GE(o.frames(), 8000 + 16000);
    int bad = 0;
    for (int64_t k = 8000 + 8000; k < 8000 + 16000; ++k)
        for (int ch = 0; ch < 2; ++ch) bad += o.at(k, ch) != ref_.at(k - 8000, ch);
    EXPECT_EQ(bad, 0);
}

TEST_F(Loops, BadLoopsAreRefused) {
    const run_result r = run("@2 loop\n@2 loop 2\n@2 loop 1 100 50\n@2 loop 1 -5\n@2 loop 1 0 10 20\n", "--rate 8000");
    EXPECT_EQ(r.count("error: cueplay~: L: loop: give loop 0|1 [START_MS [END_MS]], END_MS above START_MS or 0"), 5)
        << r.text();
}

}  // namespace

namespace {

// Crossfades longer than what is read ahead: a file of 10 s at 8000 Hz in
// 32-bit float stereo, so that a slot holds 8192 frames (1 s) and the four
// slots 4 s; the crossfade lasts 6 s. Cue 2 is the whole file, cue 3 from
// 1 s on, cue 4 from 2 s on; the player's buffer holds 2520 frames.
class LongCrossfades : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fixtures::write_sound(dir_ / "long.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 8000, 80000).ok);
        ref_ = decode(dir_ / "long.wav");
    }
    run_result run(const std::string &body) {
        return run_script(dir_.path(),
                          "new cuedex~ L 20160\nnew cueplay~ L\nL preload 2 long.wav 0 10000\n"
                          "L preload 3 long.wav 1000 10000\nL preload 4 long.wav 2000 10000\nsync\n@2 xfade 6000\n"
                          "record out.wav @2\n" +
                              body + "record off\nsync\n",
                          "--rate 8000 --strict");
    }
    // The gain of frame k of a fall from 1 to 0 over n frames that started
    // at frame `at`, as the fade ramp makes it (a float).
    static float fall(int64_t k, int64_t at, int64_t n) {
        const double x = static_cast<double>(k - at + 1) / static_cast<double>(n);
        return k < at ? 1.0f : k - at + 1 >= n ? 0.0f : static_cast<float>(0.5 * (1.0 + std::cos(3.14159265358979323846 * x)));
    }
    int compare(const decoded &o, int64_t from, int64_t to, const std::function<double(int64_t, int)> &want) {
        int bad = 0;
        for (int64_t k = from; k < to; ++k)
            for (int ch = 0; ch < 2; ++ch) {
                const double w = want(k, ch);
                if (std::fabs(o.at(k, ch) - w) > 2e-6 && bad++ < 3)
                    ADD_FAILURE() << "frame " << k << " channel " << ch << ": " << o.at(k, ch) << " instead of " << w;
            }
        return bad;
    }
    fixtures::temp_folder dir_{"cueplay-long-xfade"};
    decoded ref_;
};

// The play that fades out sounds for the whole crossfade, read as it goes,
// beside the new one: the output is the two, sample for sample, and no
// block waits for reads.
TEST_F(LongCrossfades, TheFadingPlaySoundsForTheWholeCrossfade) {
    const run_result r = run("@2 2\nrender 0.5\n@2 3\nrender 7\n@2 stop\nrender 0.1\n");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("waited"), 0) << r.text();
    EXPECT_EQ(r.count("underrun"), 0) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    EXPECT_EQ(r.count("@2: done 3"), 1) << r.text();
    const decoded o = decode(dir_ / "out.wav");
    ASSERT_GE(o.frames(), 60000);
    const int64_t j = 4032;  // the second play's first frame: 0.5 s in whole blocks
    EXPECT_EQ(compare(o, 0, j, [&](int64_t k, int ch) { return ref_.at(k, ch); }), 0);
    EXPECT_EQ(compare(o, j, 60000,
                      [&](int64_t k, int ch) {
                          return static_cast<double>(ref_.at(8000 + k - j, ch)) +
                                 static_cast<double>(fall(k, j, 48000) * ref_.at(k, ch));
                      }),
              0);
}

// A stop whose fade outlasts what is read ahead: the play goes on being read
// for as long as its fade sounds, so the fade is the whole cue faded, sample
// for sample, with no block waiting and no underrun; a play sent during that
// fade crossfades with it as with any play.
TEST_F(LongCrossfades, AStopsLongFadeIsReadForAsLongAsItSounds) {
    const run_result r = run("@2 2\nrender 0.5\n@2 stop 6000\nrender 7\n@2 3\nrender 0.5\n@2 stop 5500\n"
                             "render 0.75\n@2 4\nrender 0.5\n@2 stop\nrender 6\n");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("waited"), 0) << r.text();
    EXPECT_EQ(r.count("underrun"), 0) << r.text();
    for (const char *done : {"@2: done 2", "@2: done 3", "@2: done 4"}) EXPECT_EQ(r.count(done), 1) << done << r.text();
    const decoded o = decode(dir_ / "out.wav");
    const int64_t j = 4032;  // the stop's first frame: 0.5 s in whole blocks
    ASSERT_GE(o.frames(), j + 48000 + 8000);
    EXPECT_EQ(compare(o, 0, j + 48000 + 4000, [&](int64_t k, int ch) { return fall(k, j, 48000) * ref_.at(k, ch); }), 0);
    // Cue 3 from 7.5 s, its stop half a second on, cue 4 over that fade.
    const int64_t p3 = 60032, s3 = p3 + 4032, p4 = s3 + 6016;
    EXPECT_EQ(compare(o, p3, p4,
                      [&](int64_t k, int ch) { return fall(k, s3, 44000) * ref_.at(8000 + k - p3, ch); }),
              0);
}

// A third play while two sound: the newest before it fades out over the
// crossfade time as the one it replaces, the oldest falls over the
// declick time (64 frames) from the gain its fade has reached; it is
// never cut, and each part sounds as its fade says.
TEST_F(LongCrossfades, AThirdPlayDuringACrossfadeLetsTheOldestFallOverTheDeclick) {
    const run_result r = run("@2 2\nrender 0.5\n@2 3\nrender 1.5\n@2 4\nrender 7\n@2 stop\nrender 0.1\n");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("waited"), 0) << r.text();
    EXPECT_EQ(r.count("underrun"), 0) << r.text();
    for (const char *done : {"@2: done 2", "@2: done 3", "@2: done 4"}) EXPECT_EQ(r.count(done), 1) << done << r.text();
    const decoded o = decode(dir_ / "out.wav");
    ASSERT_GE(o.frames(), 70000);
    const int64_t j1 = 4032, j2 = 16064;  // the second and third plays' first frames, in whole blocks
    const float g2 = fall(j2 - 1, j1, 48000);  // the first play's gain when the third starts
    auto first_part = [&](int64_t k, int ch) {
        const double x = static_cast<double>(k - j2 + 1) / 64.0;
        const float g = k < j2 ? fall(k, j1, 48000)
                               : k - j2 + 1 >= 64 ? 0.0f : static_cast<float>(g2 * 0.5 * (1.0 + std::cos(3.14159265358979323846 * x)));
        return static_cast<double>(g * ref_.at(k, ch));
    };
    auto others = [&](int64_t k, int ch) {
        double v = k < j1 ? 0.0 : static_cast<double>(fall(k, j2, 48000) * ref_.at(8000 + k - j1, ch));
        if (k >= j2) v += ref_.at(16000 + k - j2, ch);  // cue 4 from its first frame
        return v;
    };
    EXPECT_EQ(compare(o, 0, 70000, [&](int64_t k, int ch) { return first_part(k, ch) + others(k, ch); }), 0);
    // What is left of the first play falls with no step beyond its own
    // largest plus the raised cosine's largest from its gain (g2 x pi / 128).
    for (int ch = 0; ch < 2; ++ch) {
        double own = 0, seen = 0;
        for (int64_t k = j2 - 8; k < j2 + 72; ++k) {
            own = std::max(own, std::fabs(static_cast<double>(ref_.at(k + 1, ch)) - ref_.at(k, ch)));
            const double a = o.at(k, ch) - others(k, ch), b = o.at(k + 1, ch) - others(k + 1, ch);
            seen = std::max(seen, std::fabs(b - a));
        }
        EXPECT_LE(seen, own + g2 * 3.14159265358979323846 / 128 + 1e-5) << "channel " << ch;
    }
}

}  // namespace
