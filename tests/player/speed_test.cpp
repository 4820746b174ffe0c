// Speeds other than 1: the cue's factor and the file's rate against the
// engine's, interpolated between libsndfile's frames with each kernel,
// `interp fast` (4-point, third-order Lagrange) and `interp best` (the
// band-limited sinc whose cut-off follows the speed, worked out here from
// its definition in doubles); backwards from the anchor; held to 4.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/player/player_support.h"
#include "tests/support/fixtures.h"

namespace {

using namespace player_test;

struct speed_case {
    const char *label;
    double factor;
    int file_rate;
    int engine_rate;
    int start_ms, end_ms;
    double speed;  // what the player must run at (before the factor's rounding)
};

// The factor reaches the list as a script's float atom: 32 bits.
double speed_of(const speed_case &c) {
    if (std::fabs(c.speed) >= 4.0) return c.speed;
    return static_cast<double>(static_cast<float>(c.factor)) * c.file_rate / c.engine_rate;
}

void PrintTo(const speed_case &c, std::ostream *os) { *os << c.label; }

const speed_case speed_cases[] = {
    {"half", 0.5, 8000, 8000, 250, 1000, 0.5},
    {"one_and_a_half", 1.5, 8000, 8000, 250, 1250, 1.5},
    {"double_lands_on_frames", 2.0, 8000, 8000, 100, 1300, 2.0},
    {"odd", 0.9, 8000, 8000, 125, 1125, 0.9},
    {"file_at_half_the_rate", 1.0, 4000, 8000, 250, 1000, 0.5},
    {"file_at_twice_the_rate_and_factor", 0.6, 16000, 8000, 100, 700, 1.2},
    {"backwards", -0.75, 8000, 8000, 200, 1200, -0.75},
    {"backwards_fast", -2.5, 8000, 8000, 50, 1450, -2.5},
    {"held_to_four", 8.0, 8000, 8000, 0, 1500, 4.0},
};

// The value between frames, from libsndfile's decode, as the player is to
// compute it with each kernel: neighbours beyond the region's ends are its
// end frames.
double reference_fast(const decoded &d, int64_t lo, int64_t hi, double p, int ch) {
    return lagrange_at([&](int64_t i) { return static_cast<double>(d.at(i < lo ? lo : i > hi - 1 ? hi - 1 : i, ch)); }, p);
}

double reference_best(const decoded &d, int64_t lo, int64_t hi, double p, int ch, double speed) {
    return sinc_at([&](int64_t i) { return static_cast<double>(d.at(i < lo ? lo : i > hi - 1 ? hi - 1 : i, ch)); }, p,
                   speed);
}

class Speeds : public ::testing::TestWithParam<speed_case> {};

TEST_P(Speeds, InterpolatesLibsndfileFrames) {
    const speed_case &c = GetParam();
  // Each kernel, and the error it may have against its reference: float
  // arithmetic, and for the sinc its table (linear between its rows, or
  // cubic pieces when stretched; below 1e-6 on this full-band fixture).
  for (const char *interp : {"fast", "best"}) {
    const double tolerance = interp[0] == 'f' ? 2e-6 : 3e-6;
    fixtures::temp_folder dir("cueplay-speed");
    const int64_t frames = static_cast<int64_t>(c.file_rate) * 3 / 2;
    ASSERT_TRUE(fixtures::write_sound(dir / "s.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, c.file_rate, frames).ok);
    const decoded ref = decode(dir / "s.wav");
    const int64_t lo = static_cast<int64_t>(c.start_ms) * c.file_rate / 1000;
    const int64_t hi = static_cast<int64_t>(c.end_ms) * c.file_rate / 1000;

    char preload[128];
    std::snprintf(preload, sizeof preload, "L preload 2 s.wav %d %d 1 %g\n", c.start_ms, c.end_ms, c.factor);
    const std::string script = std::string("new cuedex~ L 20160\nnew cueplay~ L\n") + preload +
                               "sync\n@2 interp " + interp + "\nrecord out.wav @2\n@2 2\nrender 2\nrecord off\nsync\n";
    const run_result r = run_script(dir.path(), script, "--strict --rate " + std::to_string(c.engine_rate));
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();

    std::vector<double> positions;
    const double speed = speed_of(c);
    ASSERT_NEAR(speed, c.speed, 1e-6);
    const double origin = static_cast<double>(c.speed > 0 ? lo : hi - 1);
    for (int64_t k = 0;; ++k) {
        const double p = origin + static_cast<double>(k) * speed;
        if (!(p >= lo && p < hi)) break;
        positions.push_back(p);
    }
    const decoded out = decode(dir / "out.wav");
    ASSERT_GE(out.frames(), static_cast<int64_t>(positions.size()));
    int bad = 0;
    double worst = 0;
    for (int64_t k = 0; k < out.frames(); ++k) {
        for (int ch = 0; ch < 2; ++ch) {
            double want = 0.0;
            if (k < static_cast<int64_t>(positions.size()))
                want = interp[0] == 'f' ? reference_fast(ref, lo, hi, positions[k], ch)
                                        : reference_best(ref, lo, hi, positions[k], ch, speed);
            worst = std::fmax(worst, std::fabs(out.at(k, ch) - want));
            if (std::fabs(out.at(k, ch) - want) > tolerance && bad++ < 3)
                ADD_FAILURE() << c.label << " " << interp << ": frame " << k << " channel " << ch << ": "
                              << out.at(k, ch) << " instead of " << want;
        }
    }
    EXPECT_EQ(bad, 0) << interp << ": the largest error " << worst;
  }
}

// interp takes best or fast; anything else is a console error and changes
// nothing: the play after it uses the kernel chosen before.
TEST(PlayerInterp, AnUnknownKernelIsRefusedAndChangesNothing) {
    fixtures::temp_folder dir("cueplay-interp");
    ASSERT_TRUE(fixtures::write_sound(dir / "s.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 8000).ok);
    const decoded ref = decode(dir / "s.wav");
    const std::string script =
        "new cuedex~ L 20160\nnew cueplay~ L\nL preload 2 s.wav 250 750 0 0.5\nsync\n"
        "@2 interp fast\n@2 interp loud\n@2 interp 3\nrecord out.wav @2\n@2 2\nrender 1\nrecord off\nsync\n";
    const run_result r = run_script(dir.path(), script, "--rate 8000");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: interp loud: give interp best or interp fast"), 1) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: interp: bad arguments (expected a symbol)"), 1) << r.text();
    const decoded out = decode(dir / "out.wav");
    int bad = 0;
    for (int64_t k = 0; k < 1000; ++k)
        for (int ch = 0; ch < 2; ++ch)
            bad += std::fabs(out.at(k, ch) - reference_fast(ref, 2000, 6000, 2000 + 0.5 * static_cast<double>(k), ch)) > 2e-6;
    EXPECT_EQ(bad, 0);
}

INSTANTIATE_TEST_SUITE_P(Player, Speeds, ::testing::ValuesIn(speed_cases),
                         [](const auto &param_info) { return std::string(param_info.param.label); });

}  // namespace
