// Speeds other than 1: the cue's factor and the file's rate against the
// engine's, interpolated with a 4-point, third-order Hermite (Catmull-Rom)
// between libsndfile's frames; backwards from the anchor; held to 4.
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
// compute it: neighbours beyond the region's ends are its end frames, and
// the result lies in [-1, 1].
double reference(const decoded &d, int64_t lo, int64_t hi, double p, int ch) {
    auto y = [&](int64_t i) {
        if (i < lo) i = lo;
        if (i > hi - 1) i = hi - 1;
        return static_cast<double>(d.at(i, ch));
    };
    const double fl = std::floor(p);
    const auto i = static_cast<int64_t>(fl);
    const double t = p - fl;
    const double ym = y(i - 1), y0 = y(i), y1 = y(i + 1), y2 = y(i + 2);
    const double v = y0 + 0.5 * t * (y1 - ym + t * (2 * ym - 5 * y0 + 4 * y1 - y2 + t * (3 * (y0 - y1) + y2 - ym)));
    return v > 1 ? 1 : v < -1 ? -1 : v;
}

class Speeds : public ::testing::TestWithParam<speed_case> {};

TEST_P(Speeds, InterpolatesLibsndfileFrames) {
    const speed_case &c = GetParam();
    fixtures::temp_folder dir("cueplay-speed");
    const int64_t frames = static_cast<int64_t>(c.file_rate) * 3 / 2;
    ASSERT_TRUE(fixtures::write_sound(dir / "s.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, c.file_rate, frames).ok);
    const decoded ref = decode(dir / "s.wav");
    const int64_t lo = static_cast<int64_t>(c.start_ms) * c.file_rate / 1000;
    const int64_t hi = static_cast<int64_t>(c.end_ms) * c.file_rate / 1000;

    char preload[128];
    std::snprintf(preload, sizeof preload, "L preload 2 s.wav %d %d 1 %g\n", c.start_ms, c.end_ms, c.factor);
    const std::string script = std::string("new cuedex~ L 20160\nnew cueplay~ L\n") + preload +
                               "sync\nrecord out.wav @2\n@2 2\nrender 2\nrecord off\nsync\n";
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
    for (int64_t k = 0; k < out.frames(); ++k) {
        for (int ch = 0; ch < 2; ++ch) {
            const double want =
                k < static_cast<int64_t>(positions.size()) ? reference(ref, lo, hi, positions[k], ch) : 0.0;
            if (std::fabs(out.at(k, ch) - want) > 2e-6 && bad++ < 3)
                ADD_FAILURE() << c.label << ": frame " << k << " channel " << ch << ": " << out.at(k, ch)
                              << " instead of " << want;
        }
    }
    EXPECT_EQ(bad, 0);
}

INSTANTIATE_TEST_SUITE_P(Player, Speeds, ::testing::ValuesIn(speed_cases),
                         [](const auto &param_info) { return std::string(param_info.param.label); });

}  // namespace
