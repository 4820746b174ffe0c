// The resampler kernels (`interp best`, the band-limited sinc, and `interp fast`,
// the 4-point Lagrange) called directly on windows made here: where they
// read, what they give at the positions asked (either way, at speeds that
// change from run to run), that nothing is held, and what is exact. Their
// quality in figures is bench/resample_quality's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "player/resample_kernels.h"
#include "tests/support/sinc_reference.h"

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

struct kernel_case {
    const char *name;
    const player::resampler &(*get)();
};

const player::resampler &best() { return player::best_resampler(); }
const player::resampler &fast() { return player::fast_resampler(); }
// The sinc on the baseline instruction set, as a machine without AVX2 runs it.
const player::resampler &baseline() {
    static const player::sinc_resampler kernel(false);
    return kernel;
}
const kernel_case kernels[] = {{"best", best}, {"fast", fast}, {"best, baseline loops", baseline}};

// A window of `frames` frames of `channels` channels, filled by fn(frame,
// channel), with `guard` frames of NaN on each side: a read outside the
// window turns an output into NaN. (The window itself may be allocated
// exactly, guard 0, for AddressSanitizer to see a read beyond it.)
struct window {
    std::unique_ptr<float[]> store;
    const float *src = nullptr;
    int32_t frames = 0, channels = 0;
};

window make_window(int32_t frames, int32_t channels, int32_t guard,
                   const std::function<float(int64_t, int32_t)> &fn) {
    window w;
    const int64_t total = static_cast<int64_t>(frames + 2 * guard) * channels;
    w.store.reset(new float[static_cast<size_t>(total)]);
    for (int64_t i = 0; i < total; ++i) w.store[static_cast<size_t>(i)] = nan_f;
    float *s = w.store.get() + static_cast<int64_t>(guard) * channels;
    for (int32_t f = 0; f < frames; ++f)
        for (int32_t c = 0; c < channels; ++c) s[static_cast<int64_t>(f) * channels + c] = fn(f, c);
    w.src = s;
    w.frames = frames;
    w.channels = channels;
    return w;
}

// Renders the positions as one run: n_outs channels of outputs, each first
// filled with a value the kernel must overwrite.
std::vector<std::vector<float>> render(const player::resampler &k, const window &w, const std::vector<double> &pos,
                                       double speed, int32_t n_outs) {
    std::vector<std::vector<float>> out(static_cast<size_t>(n_outs), std::vector<float>(pos.size(), 12345.0f));
    std::vector<float *> outs;
    for (auto &o : out) outs.push_back(o.data());
    player::resample_request r;
    r.src = w.src;
    r.channels = w.channels;
    r.src_frames = w.frames;
    r.pos = pos.data();
    r.n = static_cast<int32_t>(pos.size());
    r.speed = speed;
    r.outs = outs.data();
    r.n_outs = n_outs;
    k.render(r);
    return out;
}

TEST(ResampleTaps, CountsForTheHighestSpeedBoundEverySpeedBelowIt) {
    const player::resampler &b = best(), &f = fast();
    // The sinc spans 48 frames each side below speed 0.9, 24 from 0.9 (as a
    // float) to 1, its span times the speed above it; the stream sizes its
    // window by the counts at 4.
    EXPECT_EQ(b.taps_before(0.5), 47);
    EXPECT_EQ(b.taps_after(-0.5), 48);
    EXPECT_EQ(b.taps_after(0.8999), 48);
    EXPECT_EQ(b.taps_before(0.9f), 23);
    EXPECT_EQ(b.taps_after(0.9f), 24);
    EXPECT_EQ(b.taps_after(0.9), 24);
    EXPECT_EQ(b.taps_after(-0.95), 24);
    EXPECT_EQ(b.taps_after(1.0), 24);
    EXPECT_EQ(b.taps_after(1.0001), 49);
    EXPECT_EQ(b.taps_before(4.0), 191);
    EXPECT_EQ(b.taps_after(4.0), 192);
    EXPECT_EQ(f.taps_before(4.0), 1);
    EXPECT_EQ(f.taps_after(4.0), 2);
    for (const kernel_case &kc : kernels) {
        const player::resampler &k = kc.get();
        for (double s = 0.05; s <= 4.0; s += 0.0137) {
            EXPECT_LE(k.taps_before(s), k.taps_before(4.0)) << kc.name << " at " << s;
            EXPECT_LE(k.taps_after(s), k.taps_after(4.0)) << kc.name << " at " << s;
            EXPECT_EQ(k.taps_before(s), k.taps_before(-s)) << kc.name << " at " << s;
        }
    }
}

// Every position the interface allows, down to the lowest and up to the
// highest, at speeds either way, for channel counts and outlet counts: the
// kernel reads inside the window (no NaN from the guards; and, with the
// window allocated exactly, nothing AddressSanitizer sees).
TEST(ResampleTaps, ReadsOnlyInsideTheWindowAtEveryAllowedPosition) {
    const double speeds[] = {0.25, 0.9, 1.0, 1.0001, 1.1, 1.5, 2.0, 3.99, 4.0, -0.5, -1.1, -4.0};
    for (const kernel_case &kc : kernels) {
        const player::resampler &k = kc.get();
        for (const double speed : speeds) {
            for (const int32_t channels : {1, 2, 3, 6}) {
                for (const int32_t guard : {0, 8}) {
                    const int32_t before = k.taps_before(speed), after = k.taps_after(speed);
                    const int32_t frames = before + after + 1 + 40;
                    const window w = make_window(frames, channels, guard, [](int64_t f, int32_t c) {
                        return static_cast<float>(0.5 * std::sin(0.05 * static_cast<double>(f) + c));
                    });
                    const double lowest = before, highest = frames - after - 1 + 0.999999;
                    // The extremes alone, then a run across the whole range
                    // in the speed's direction.
                    std::vector<double> pos = {lowest, highest, lowest + 0.5, highest - 0.25};
                    const double a = speed > 0 ? lowest : highest, step = (highest - lowest) / 63.0;
                    for (int j = 0; j < 64; ++j) pos.push_back(speed > 0 ? a + j * step : a - j * step);
                    for (int32_t n_outs = 1; n_outs <= channels; ++n_outs) {
                        const auto out = render(k, w, pos, speed, n_outs);
                        for (int32_t c = 0; c < n_outs; ++c)
                            for (size_t j = 0; j < pos.size(); ++j)
                                ASSERT_TRUE(std::isfinite(out[static_cast<size_t>(c)][j]) &&
                                            std::fabs(out[static_cast<size_t>(c)][j]) < 1.0f)
                                    << kc.name << " speed " << speed << " channels " << channels << " outs "
                                    << n_outs << " position " << pos[j];
                    }
                }
            }
        }
    }
}

// A slow tone is what a band-limited interpolation gives back, at any
// position: forwards, backwards, and at speeds that change from run to run
// as a glide does, the output follows the tone at each output's position.
TEST(ResamplePositions, FollowATonForwardBackwardAndThroughChangingSpeeds) {
    const double nu = 0.01;  // cycles per frame
    const int32_t frames = 6000;
    const window w = make_window(frames, 2, 8, [nu](int64_t f, int32_t c) {
        return static_cast<float>(0.5 * std::sin(2 * pi * nu * static_cast<double>(f) + 0.7 * c));
    });
    struct glide {
        const char *name;
        double from, to;  // speed at the first and last run, with its sign
    };
    const glide glides[] = {{"forward 0.5 to 4", 0.5, 4.0}, {"forward 4 to 0.9", 4.0, 0.9},
                            {"backward 1.1 to 0.3", -1.1, -0.3}, {"backward 0.9 to 3", -0.9, -3.0}};
    for (const kernel_case &kc : kernels) {
        const player::resampler &k = kc.get();
        const double tolerance = 3e-5;
        for (const glide &g : glides) {
            double p = g.from > 0 ? 300.0 : frames - 300.0;
            const int runs = 20;
            double worst = 0;
            for (int run = 0; run < runs; ++run) {
                const double speed = g.from + (g.to - g.from) * run / (runs - 1);
                std::vector<double> pos;
                for (int j = 0; j < 64; ++j, p += speed) pos.push_back(p);
                const auto out = render(k, w, pos, speed, 2);
                for (size_t j = 0; j < pos.size(); ++j)
                    for (int c = 0; c < 2; ++c) {
                        const double want = 0.5 * std::sin(2 * pi * nu * pos[j] + 0.7 * c);
                        worst = std::fmax(worst, std::fabs(out[static_cast<size_t>(c)][j] - want));
                    }
            }
            EXPECT_LT(worst, tolerance) << kc.name << ", " << g.name;
        }
    }
}

// What an output is depends on its position and the run's speed only: not on
// where the run starts or ends, how long it is, or what the other positions
// in it are (a loop's jump back within a run); and moving the window and the
// positions by whole frames changes nothing, bit for bit.
TEST(ResamplePositions, AnOutputDependsOnItsPositionAloneBitForBit) {
    const int32_t frames = 4000;
    const window w = make_window(frames, 2, 8, [](int64_t f, int32_t c) {
        return static_cast<float>(std::sin(0.37 * static_cast<double>(f) * (c + 1)) * 0.4);
    });
    for (const kernel_case &kc : kernels) {
        const player::resampler &k = kc.get();
        for (const double speed : {0.9, 1.7, -0.6, -2.5}) {
            // A run that jumps back by a loop's length in its middle.
            std::vector<double> pos;
            double p = speed > 0 ? 700.25 : 3000.75;
            for (int j = 0; j < 300; ++j, p += speed) {
                if (j == 150) p += speed > 0 ? -180.5 : 180.5;
                pos.push_back(p);
            }
            const auto whole = render(k, w, pos, speed, 2);
            for (size_t j = 0; j < pos.size(); ++j) {
                const auto alone = render(k, w, {pos[j]}, speed, 2);
                for (int c = 0; c < 2; ++c)
                    ASSERT_EQ(whole[static_cast<size_t>(c)][j], alone[static_cast<size_t>(c)][0])
                        << kc.name << " speed " << speed << " output " << j;
            }
            // The same frames 37 frames further into a longer window.
            window moved = make_window(frames + 37, 2, 8, [&w](int64_t f, int32_t c) {
                return f < 37 ? 0.0f : w.src[(f - 37) * 2 + c];
            });
            std::vector<double> shifted;
            for (const double q : pos) shifted.push_back(q + 37);
            const auto there = render(k, moved, shifted, speed, 2);
            for (int c = 0; c < 2; ++c) EXPECT_EQ(whole[static_cast<size_t>(c)], there[static_cast<size_t>(c)]) << kc.name;
        }
    }
}

// Playing backwards is playing the reversed frames forwards.
TEST(ResamplePositions, BackwardIsTheMirrorOfForward) {
    const int32_t frames = 3000;
    auto fn = [](int64_t f, int32_t) { return static_cast<float>(0.4 * std::sin(0.21 * static_cast<double>(f)) + 0.3 * std::cos(0.05 * f)); };
    const window w = make_window(frames, 1, 8, fn);
    const window mirror = make_window(frames, 1, 8, [&fn](int64_t f, int32_t c) { return fn(frames - 1 - f, c); });
    for (const kernel_case &kc : kernels) {
        const player::resampler &k = kc.get();
        for (const double speed : {0.8, 1.3, 3.0}) {
            std::vector<double> fwd, back;
            for (int j = 0; j < 200; ++j) {
                fwd.push_back(400.3 + j * speed);
                back.push_back(frames - 1 - fwd.back());
            }
            const auto a = render(k, w, fwd, speed, 1), b = render(k, mirror, back, -speed, 1);
            for (size_t j = 0; j < fwd.size(); ++j)
                EXPECT_NEAR(a[0][j], b[0][j], 2e-6) << kc.name << " speed " << speed << " output " << j;
        }
    }
}

// Nothing is held: a float file that goes beyond full scale comes out beyond
// it, at every speed, and a constant comes out as itself.
TEST(ResampleLevels, NothingIsHeldToFullScale) {
    const int32_t frames = 3000;
    // Steps between +1.5 and -1.5 every 100 frames: an interpolation
    // overshoots them a little, none may cut them.
    const window steps = make_window(frames, 2, 8, [](int64_t f, int32_t) { return (f / 100) % 2 ? 1.5f : -1.5f; });
    const window level = make_window(frames, 2, 8, [](int64_t, int32_t c) { return c == 0 ? 1.5f : -0.75f; });
    for (const kernel_case &kc : kernels) {
        const player::resampler &k = kc.get();
        for (const double speed : {0.3, 0.9, 1.1, 2.0, 4.0, -0.9, -1.5}) {
            std::vector<double> pos;
            for (int j = 0; j < 400; ++j) pos.push_back(speed > 0 ? 500.123 + j * speed : 2500.877 + j * speed);
            const auto out = render(k, steps, pos, speed, 2);
            float hi = -10, lo = 10;
            for (const float v : out[0]) {
                hi = std::fmax(hi, v);
                lo = std::fmin(lo, v);
            }
            EXPECT_GE(hi, 1.49f) << kc.name << " speed " << speed;
            EXPECT_LE(lo, -1.49f) << kc.name << " speed " << speed;
            const auto flat = render(k, level, pos, speed, 2);
            for (size_t j = 0; j < pos.size(); ++j) {
                EXPECT_NEAR(flat[0][j], 1.5f, 3e-6f) << kc.name << " speed " << speed;
                EXPECT_NEAR(flat[1][j], -0.75f, 2e-6f) << kc.name << " speed " << speed;
            }
        }
    }
}

// At a whole frame the 4-point Lagrange gives that frame exactly, whatever
// its neighbours (NaN aside); and both kernels write every output they are
// asked for, never add to what was there.
TEST(ResampleExact, FastGivesTheFrameItselfAtWholePositions) {
    const int32_t frames = 500;
    const window w = make_window(frames, 3, 8, [](int64_t f, int32_t c) {
        return static_cast<float>(std::sin(1.3 * static_cast<double>(f) + c) * (f % 7 == 0 ? 1e-30 : 1.7));
    });
    std::vector<double> pos;
    for (int f = 1; f < frames - 2; ++f) pos.push_back(f);
    for (const double speed : {0.5, 1.0, 2.0, -3.0}) {
        const auto out = render(fast(), w, pos, speed, 3);
        for (size_t j = 0; j < pos.size(); ++j)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(out[static_cast<size_t>(c)][j], w.src[static_cast<int64_t>(pos[j]) * 3 + c])
                    << "speed " << speed << " frame " << pos[j] << " channel " << c;
    }
}

// The baseline loops (for machines without AVX2 and FMA) give what the
// vector ones give, to float rounding, at every speed and channel count.
TEST(ResampleExact, BaselineAndVectorLoopsAgree) {
    const int32_t frames = 3000;
    for (const int32_t channels : {1, 2, 3}) {
        const window w = make_window(frames, channels, 8, [](int64_t f, int32_t c) {
            return static_cast<float>(0.6 * std::sin(0.9 * static_cast<double>(f) + c) * std::cos(0.013 * f));
        });
        for (const double speed : {0.7, 1.0, 1.3, 2.5, 4.0, -1.9}) {
            std::vector<double> pos;
            for (int j = 0; j < 200; ++j) pos.push_back(speed > 0 ? 400.37 + j * speed : 2600.63 + j * speed);
            const auto a = render(best(), w, pos, speed, channels), b = render(baseline(), w, pos, speed, channels);
            for (int32_t c = 0; c < channels; ++c)
                for (size_t j = 0; j < pos.size(); ++j)
                    ASSERT_NEAR(a[static_cast<size_t>(c)][j], b[static_cast<size_t>(c)][j], 2e-6)
                        << "speed " << speed << " channels " << channels << " output " << j;
        }
    }
}

// The sinc's outputs are the prototypes the kernel is made of, weighed here
// in doubles straight from their cosine series (stretched by the speed
// above 1, weights scaled to sum to 1), at positions all over
// a frame, for speeds below, at and above 1 up to the highest stretch, both
// ways, on both instruction sets: a tap of a table read from the wrong
// place, a weight in the wrong lane or a place along the prototype that
// drifts shows here as an error thousands of times the tolerance.
TEST(ResampleExact, TheSincIsItsFormulaAtEveryTap) {
    using sinc = player::sinc_resampler;
    // The prototype of the table a speed reads, its cosine series term by
    // term: from 0.9 to 1 the shorter one, the other everywhere else.
    const auto h = [](double t, bool near) {
        return test_support::sinc_prototype(t / (near ? sinc::near_half : sinc::half), near);
    };
    const int32_t frames = 4000;
    const auto fn = [](int64_t f, int32_t c) {
        const double t = static_cast<double>(f);
        return static_cast<float>(0.3 * std::sin(0.031 * t + c) + 0.2 * std::sin(0.57 * t + 2 * c) +
                                  0.1 * std::cos(1.9 * t - c));
    };
    const kernel_case sincs[] = {kernels[0], kernels[2]};
    // Stereo, and three channels (a pair, then one alone).
    for (const int32_t channels : {2, 3}) {
        const window w = make_window(frames, channels, 8, fn);
        for (const kernel_case &kc : sincs) {
            for (const double speed : {0.3, 0.8999, double{0.9f}, 0.92, 1.0, 1.01, 1.1, 1.5, 2.0, 3.3, 4.0, 8.0, -0.7,
                                       -0.95, -1.25, -2.9}) {
                const double s = std::fmin(std::fmax(std::fabs(speed), 1.0), sinc::max_stretch);
                const int32_t span = sinc::span(speed);
                const bool near = std::fabs(speed) >= sinc::near_from && std::fabs(speed) <= 1.0;
                EXPECT_EQ(span, near ? sinc::near_half : span) << speed;
                std::vector<double> pos;
                for (int j = 0; j < 37; ++j) pos.push_back(2000.0 + j * 1.0273 + j / 37.0 * (speed > 0 ? 1 : -1));
                pos.push_back(2100.0);  // a whole frame
                const auto out = render(kc.get(), w, pos, speed, channels);
                double worst = 0;
                for (size_t j = 0; j < pos.size(); ++j) {
                    const int64_t i = static_cast<int64_t>(pos[j]);
                    for (int32_t c = 0; c < channels; ++c) {
                        double num = 0, den = 0;
                        for (int64_t f = i - (span - 1); f <= i + span; ++f) {
                            const double weight = h((pos[j] - static_cast<double>(f)) / s, near);
                            num += weight * fn(f, c);
                            den += weight;
                        }
                        worst = std::fmax(worst, std::fabs(out[static_cast<size_t>(c)][j] - num / den));
                    }
                }
                EXPECT_LT(worst, 4e-6) << kc.name << " speed " << speed << " channels " << channels;
            }
        }
    }
}

// The sinc's cut-off: up to speed 1 the whole band (to 0.45 of the rate)
// passes; above it the cut-off follows the speed, so that what would lie
// above the output's Nyquist is gone, and what lies below it passes.
TEST(ResampleBand, TheCutOffFollowsTheSpeed) {
    struct band_case {
        double speed, nu;  // nu: the tone, cycles per source frame
        bool passes;
    };
    const band_case cases[] = {
        {0.9, 0.44, true},   {0.5, 0.449, true}, {0.9, 0.02, true},
        {1.1, 0.40, true},   {1.1, 0.46, false}, {2.0, 0.22, true},
        {2.0, 0.26, false},  {2.0, 0.45, false}, {4.0, 0.11, true},
        {4.0, 0.13, false},  {-2.0, 0.26, false}, {-1.5, 0.29, true},
    };
    const int32_t frames = 12000;
    for (const band_case &bc : cases) {
        const window w = make_window(frames, 1, 8, [&bc](int64_t f, int32_t) {
            return static_cast<float>(0.5 * std::sin(2 * pi * bc.nu * static_cast<double>(f)));
        });
        std::vector<double> pos;
        const double s = std::fabs(bc.speed);
        const int n = static_cast<int>((frames - 1200) / s);
        for (int j = 0; j < n; ++j) pos.push_back(bc.speed > 0 ? 600.0 + j * s : frames - 600.0 - j * s);
        const auto out = render(best(), w, pos, bc.speed, 1);
        double e = 0;
        for (const float v : out[0]) e += static_cast<double>(v) * v;
        const double db = 20 * std::log10(std::sqrt(e / n) / (0.5 / std::sqrt(2.0)));
        if (bc.passes) EXPECT_NEAR(db, 0.0, 0.1) << "speed " << bc.speed << " tone " << bc.nu;
        else EXPECT_LT(db, -100.0) << "speed " << bc.speed << " tone " << bc.nu;
    }
}

}  // namespace

// Below speed 1 no image of the source lands in the band: a tone at f has
// its nearest image at 1 - f, which at speed s lies at s (1 - f) of the
// output's rate (folded about its Nyquist above 0.5). Wherever that lies
// below 0.45 of the output's rate, the image is at least 100 dB down. The
// tones: the top of the band (whose image both tables stop), and three in
// the source's top tenth, whose images only the longer table stops: below
// 0.9 they would land in the band (at 0.5, near 12 kHz of 44.1), from 0.9
// to 1 they land in the output's top tenth.
TEST(ResampleBand, NoImageLandsInTheBandBelowSpeedOne) {
    const int32_t frames = 14000;
    for (const double nu : {0.449, 0.46, 0.48, 0.495}) {
        const window w = make_window(frames, 1, 8, [nu](int64_t f, int32_t) {
            return static_cast<float>(0.5 * std::sin(2 * pi * nu * static_cast<double>(f)));
        });
        for (const double speed : {0.5, 0.8, 0.89, double{0.9f}, 0.95, 0.99, -0.6, -0.9}) {
            const double s = std::fabs(speed);
            const int n = static_cast<int>((frames - 1200) / s);
            std::vector<double> pos;
            for (int j = 0; j < n; ++j) pos.push_back(speed > 0 ? 600.0 + j * s : frames - 600.0 - j * s + 0.37);
            const auto out = render(best(), w, pos, speed, 1);
            // The level at a frequency of the output (cycles per output
            // frame), through a Hann window, against the tone's amplitude.
            const auto level_db = [&out, n](double f) {
                double re = 0, im = 0, wsum = 0;
                for (int j = 0; j < n; ++j) {
                    const double hann = 0.5 - 0.5 * std::cos(2 * pi * (j + 0.5) / n);
                    re += hann * out[0][static_cast<size_t>(j)] * std::cos(2 * pi * f * j);
                    im += hann * out[0][static_cast<size_t>(j)] * std::sin(2 * pi * f * j);
                    wsum += hann;
                }
                return 20 * std::log10(2 * std::hypot(re, im) / wsum / 0.5);
            };
            double image = (1.0 - nu) * s;
            if (image > 0.5) image = 1.0 - image;
            if (nu < 0.45) {
                EXPECT_NEAR(level_db(nu * s), 0.0, 0.1) << "speed " << speed;
            }
            if (image < 0.45) {
                EXPECT_LT(level_db(image), -100.0) << "tone " << nu << " speed " << speed;
            } else {
                EXPECT_LT(level_db(image), 0.0) << "tone " << nu << " speed " << speed;
            }
        }
    }
}

// A low tone's images lie near every multiple of the source's rate (a 1 kHz
// tone of 44.1 kHz: within 0.023 of them), where both tables are at least
// 130 dB down and most of a signal's energy has its images: what is left of
// the output once the tone itself is taken out (fitted in amplitude and
// phase) lies at least 125 dB below it, at speeds on both tables, both
// ways. A kernel whose far stopband were only as deep as its edge (100 dB)
// would leave 100 dB.
TEST(ResampleBand, ALowTonesImagesLieFarBelowIt) {
    const int32_t frames = 12000;
    const double nu = 1000.0 / 44100.0;  // cycles per source frame
    const window w = make_window(frames, 1, 8, [nu](int64_t f, int32_t) {
        return static_cast<float>(0.5 * std::sin(2 * pi * nu * static_cast<double>(f)));
    });
    for (const double speed : {0.8, double{0.9f}, 0.95, 0.999, -0.93}) {
        const double s = std::fabs(speed);
        const int n = static_cast<int>((frames - 1200) / s);
        std::vector<double> pos;
        for (int j = 0; j < n; ++j) pos.push_back(speed > 0 ? 600.3 + j * s : frames - 600.0 - j * s - 0.29);
        const auto out = render(best(), w, pos, speed, 1);
        // The tone at the output's positions, fitted by least squares.
        double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
        for (int j = 0; j < n; ++j) {
            const double a = std::sin(2 * pi * nu * pos[static_cast<size_t>(j)]);
            const double b = std::cos(2 * pi * nu * pos[static_cast<size_t>(j)]);
            const double y = out[0][static_cast<size_t>(j)];
            ss += a * a, cc += b * b, sc += a * b, ys += y * a, yc += y * b;
        }
        const double det = ss * cc - sc * sc;
        const double ka = (ys * cc - yc * sc) / det, kb = (yc * ss - ys * sc) / det;
        double left = 0;
        for (int j = 0; j < n; ++j) {
            const double p = pos[static_cast<size_t>(j)];
            const double e = out[0][static_cast<size_t>(j)] - ka * std::sin(2 * pi * nu * p) - kb * std::cos(2 * pi * nu * p);
            left += e * e;
        }
        const double db = 10 * std::log10(left / n / (0.5 * 0.5 / 2));
        EXPECT_LT(db, -125.0) << "speed " << speed;
        EXPECT_NEAR(std::hypot(ka, kb), 0.5, 0.5 * 2e-5) << "speed " << speed;
    }
}
