// A played cue, rendered offline, is libsndfile's decode of exactly its
// region followed by silence, for every encoding the readers accept: the
// preloaded part and the streamed part alike, in both directions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/player/player_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/sound_formats.h"

namespace {

using namespace player_test;

constexpr int rate = 8000;          // the files' and the engine's: speed 1, the exact path
constexpr int64_t file_frames = 12000;

struct play_case {
    std::string label;
    int sf_format;
    bool sd2;
};

std::vector<play_case> all_cases() {
    std::vector<play_case> v;
    for (const auto &c : sound_formats::libsndfile_formats) v.push_back({c.label, c.sf_format, false});
    v.push_back({"sd2_16", SF_FORMAT_PCM_16, true});
    v.push_back({"sd2_24", SF_FORMAT_PCM_24, true});
    v.push_back({"sd2_32", SF_FORMAT_PCM_32, true});
    v.push_back({"sd2_s8", SF_FORMAT_PCM_S8, true});
    return v;
}

void PrintTo(const play_case &c, std::ostream *os) { *os << c.label; }

class RenderFormats : public ::testing::TestWithParam<play_case> {};

// The whole recorded output against the expected frames and then silence.
void expect_output(const decoded &out, const decoded &ref, const std::vector<int64_t> &frames,
                   const std::string &label) {
    ASSERT_EQ(out.channels, 2) << label;
    ASSERT_GE(out.frames(), static_cast<int64_t>(frames.size())) << label;
    int64_t bad = 0;
    for (int64_t k = 0; k < out.frames(); ++k) {
        for (int ch = 0; ch < 2; ++ch) {
            const float want = k < static_cast<int64_t>(frames.size()) ? ref.at(frames[k], ch) : 0.0f;
            if (out.at(k, ch) != want && bad++ < 3)
                ADD_FAILURE() << label << ": frame " << k << " channel " << ch << ": " << out.at(k, ch)
                              << " instead of " << want;
        }
    }
    EXPECT_EQ(bad, 0) << label;
}

TEST_P(RenderFormats, ForwardAndBackwardEqualLibsndfile) {
    const play_case &c = GetParam();
    fixtures::temp_folder dir("cueplay-formats");
    const auto path = dir / "f.snd";
    const auto w = c.sd2 ? fixtures::write_sd2(path, 2, rate, file_frames, c.sf_format)
                         : fixtures::write_sound(path, c.sf_format, 2, rate, file_frames);
    ASSERT_TRUE(w.ok) << w.error;
    const decoded ref = decode(path);
    ASSERT_EQ(ref.frames(), file_frames);

    // The smallest buffer, so that most of each region is streamed; cue 2
    // forward from 250 ms to 1250 ms, cue 3 backward from its end.
    const std::string script =
        "new cuedex~ L 20160\n"
        "new cueplay~ L\n"
        "L preload 2 f.snd 250 1250 0 1\n"
        "L preload 3 f.snd 100 1400 1 -1\n"
        "sync\n"
        "cues L\n"
        "record fwd.wav @2\n"
        "@2 2\n"
        "render 1.5\n"
        "record off\n"
        "sync\n"
        "echo between\n"
        "record back.wav @2\n"
        "@2 3\n"
        "render 1.8\n"
        "record off\n"
        "sync\n"
        "mem\n";
    const run_result r = run_script(dir.path(), script, "--rate 8000 --strict");
    ASSERT_EQ(r.status, 0) << r.text();
    const std::string cue2 = line_starting(r, "cue 2 ");
    ASSERT_NE(cue2.find("ready=1"), std::string::npos) << r.text();
    ASSERT_NE(line_starting(r, "cue 3 ").find("ready=1"), std::string::npos) << r.text();
    // The region from what the list made of the request: 2000 to 10000, and
    // 800 to 11200 for cue 3.
    std::vector<int64_t> forward, backward;
    for (int64_t f = 2000; f < 10000; ++f) forward.push_back(f);
    for (int64_t f = 11199; f >= 800; --f) backward.push_back(f);

    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    EXPECT_EQ(r.count("@2: done 3"), 1) << r.text();
    expect_output(decode(dir / "fwd.wav"), ref, forward, c.label + " forward");
    expect_output(decode(dir / "back.wav"), ref, backward, c.label + " backward");
}

INSTANTIATE_TEST_SUITE_P(Player, RenderFormats, ::testing::ValuesIn(all_cases()),
                         [](const auto &param_info) { return std::string(param_info.param.label); });

}  // namespace
