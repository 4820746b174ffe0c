// What a player says and does around a play: the preloaded frames with
// reads held, stops, cues that do not exist or are not ready, cues and
// lists that vanish while playing, cue 1, and the file's channels against
// the player's outlets.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/player/player_support.h"
#include "tests/support/fixtures.h"

namespace {

using namespace player_test;

// 12000 frames of 16-bit stereo at 8000 Hz; the engine runs at 8000 Hz, so
// cue 2 (250 ms to 1250 ms) is frames 2000 to 10000, of which the smallest
// buffer (20160 bytes) holds the first 5040.
class PlayerReports : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fixtures::write_sound(dir_ / "f.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 12000).ok);
        ASSERT_TRUE(fixtures::write_sound(dir_ / "g.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 9000).ok);
        ref_ = decode(dir_ / "f.wav");
    }

    run_result run(const std::string &body, const std::string &options = "--rate 8000") {
        return run_script(dir_.path(), "new cuedex~ L 20160\nnew cueplay~ L\n" + body, options);
    }

    // The recorded file's frames [from, to) against ref frames starting at
    // `first` (to -1: the end of the recording).
    void expect_frames(const std::string &file, int64_t from, int64_t to, int64_t first) {
        const decoded out = decode(dir_ / file);
        if (to < 0) to = out.frames();
        ASSERT_GE(out.frames(), to) << file;
        int bad = 0;
        for (int64_t k = from; k < to; ++k)
            for (int ch = 0; ch < 2; ++ch)
                if (out.at(k, ch) != ref_.at(first + k - from, ch) && bad++ < 3)
                    ADD_FAILURE() << file << ": frame " << k << " channel " << ch;
        EXPECT_EQ(bad, 0) << file;
    }

    void expect_silence(const std::string &file, int64_t from) {
        const decoded out = decode(dir_ / file);
        int64_t loud = 0;
        for (int64_t k = from; k < out.frames(); ++k)
            for (int ch = 0; ch < out.channels; ++ch) loud += out.at(k, ch) != 0.0f;
        EXPECT_EQ(loud, 0) << file << " after frame " << from;
    }

    fixtures::temp_folder dir_{"cueplay-reports"};
    decoded ref_;
};

TEST_F(PlayerReports, HeldReadsStillPlayEveryBufferedFrameThenTheRestFollows) {
    // 78 blocks of 64 frames: 4992 of the 5040 buffered frames, with no read
    // done; then the rest once the reads run.
    const run_result r = run(
        "L preload 2 f.wav 250 1250\nsync\n"
        "hold on\nrecord out.wav @2\n@2 2\nrender 0.6235\naudio\n"
        "hold off\nrender 0.5\nrecord off\nsync\n");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_NE(line_starting(r, "audio ").find("blocks=78 "), std::string::npos) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    expect_frames("out.wav", 0, 8000, 2000);
    expect_silence("out.wav", 8000);
}

TEST_F(PlayerReports, StopFadesWithinTheBlockAndSaysDoneOnce) {
    for (const std::string stop : {"stop", "0"}) {
        const run_result r = run("L preload 2 f.wav 250 1250\nsync\nrecord out.wav @2\n@2 2\nrender 0.25\n@2 " +
                                 stop + "\nrender 0.25\nrecord off\nsync\n@2 stop\nrender 0.05\nsync\n");
        ASSERT_EQ(r.status, 0) << r.text();
        EXPECT_EQ(r.count("@2: done 2"), 1) << stop << "\n" << r.text();
        expect_frames("out.wav", 0, 2048, 2000);
        // The fade: below the signal, to silence within 64 frames.
        const decoded out = decode(dir_ / "out.wav");
        ASSERT_EQ(out.frames(), 4096);
        for (int64_t k = 2048; k < 2112; ++k)
            for (int ch = 0; ch < 2; ++ch) EXPECT_LE(std::fabs(out.at(k, ch)), std::fabs(ref_.at(2000 + k, ch)));
        expect_silence("out.wav", 2112);
    }
}

TEST_F(PlayerReports, BadRequestsGetAnErrorAndThePlayGoesOn) {
    const run_result r = run(
        "L preload 2 f.wav 250 1250\nL preload 4 f.wav 0 100 0 0\nsync\n"
        "new cueplay~ nowhere\n@3 2\n"
        "new cueplay~ L 65\n"
        "new cueplay~ L 0\n"
        "record out.wav @2\n@2 2\nrender 0.096\n"
        "@2 9\n@2 -3\n"
        "hold on\nL preload 3 f.wav 0 100\n@2 3\nhold off\n"
        "@2 4\n"
        "render 1.2\nrecord off\nsync\n");
    EXPECT_EQ(r.count("error: cueplay~: no cue list named \"nowhere\""), 1) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: 65 channels: give 1 to 64"), 1) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: no cue 9"), 1) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: no cue -3"), 1) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: cue 3 is not ready"), 1) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: cue 4: speed 0 cannot be played"), 1) << r.text();
    EXPECT_FALSE(r.any_starting("error: cuehost")) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    expect_frames("out.wav", 0, 8000, 2000);
    expect_silence("out.wav", 8000);
}

struct vanish_case {
    const char *label;
    int cue;
    const char *action;  // between two renders
};

void PrintTo(const vanish_case &c, std::ostream *os) { *os << c.label; }

// Between two renders, with the cue in the middle of its play. (A `sync`
// would wait for the cue: a playing cue is work in progress; a reload's
// install is let through with `wait`.)
const vanish_case vanish_cases[] = {
    {"list_freed", 2, "free @1\n"},
    {"list_made_again", 2, "free @1\nnew cuedex~ L 20160\nL preload 2 f.wav 250 1250\nwait 1\n"},
    {"name_bound_elsewhere", 2, "free @1\nnew cuedex~ L 20160\n"},
    {"cue_cleared", 2, "L clear 2\n"},
    {"cue_loaded_again", 2, "L preload 2 f.wav 250 1250\nwait 1\n"},
    {"current_file_opened_again", 1, "L open g.wav\nwait 1\n"},
    {"current_file_closed", 1, "L fclose\n"},
};

class Vanish : public PlayerReports, public ::testing::WithParamInterface<vanish_case> {};

TEST_P(Vanish, StopsWithinTheBlockAndSaysSo) {
    const vanish_case &c = GetParam();
    const std::string n = std::to_string(c.cue);
    // 0.25 s: 32 blocks, 2048 frames.
    const run_result r = run("L open f.wav\nL preload 2 f.wav 250 1250\nsync\nrecord out.wav @2\n@2 " + n +
                                 "\nrender 0.25\n" + c.action + "render 0.25\nrecord off\nsync\nmem\n",
                             "--rate 8000 --strict");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("@2: vanished " + n), 1) << r.text();
    EXPECT_EQ(r.count("@2: done " + n), 0) << r.text();
    expect_frames("out.wav", 0, 2048, c.cue == 1 ? 0 : 2000);
    // The fade: from the last sample down, within 64 frames.
    const decoded out = decode(dir_ / "out.wav");
    ASSERT_EQ(out.frames(), 4096);
    for (int64_t k = 2048; k < 2112; ++k)
        for (int ch = 0; ch < 2; ++ch) EXPECT_LE(std::fabs(out.at(k, ch)), std::fabs(out.at(2047, ch)));
    expect_silence("out.wav", 2112);
}

INSTANTIATE_TEST_SUITE_P(Player, Vanish, ::testing::ValuesIn(vanish_cases),
                         [](const auto &param_info) { return std::string(param_info.param.label); });

TEST_F(PlayerReports, CueOnePlaysTheCurrentFileFromItsStart) {
    const run_result r = run("L open g.wav\nsync\nrecord out.wav @2\n@2 1\nrender 1.5\nrecord off\nsync\n",
                             "--rate 8000 --strict");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("@2: done 1"), 1) << r.text();
    const decoded g = decode(dir_ / "g.wav");
    const decoded out = decode(dir_ / "out.wav");
    ASSERT_GE(out.frames(), 9000);
    int bad = 0;
    for (int64_t k = 0; k < out.frames(); ++k)
        for (int ch = 0; ch < 2; ++ch)
            bad += out.at(k, ch) != (k < 9000 ? g.at(k, ch) : 0.0f);
    EXPECT_EQ(bad, 0);
}

struct channel_case {
    int file_channels;
    int outlets;
};

class Channels : public ::testing::TestWithParam<channel_case> {};

TEST_P(Channels, FileChannelKGoesToOutletK) {
    const channel_case c = GetParam();
    fixtures::temp_folder dir("cueplay-channels");
    ASSERT_TRUE(fixtures::write_sound(dir / "c.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, c.file_channels, 8000, 4000).ok);
    const decoded ref = decode(dir / "c.aiff");
    const run_result r = run_script(
        dir.path(),
        "new cuedex~ L 20160\nnew cueplay~ L " + std::to_string(c.outlets) +
            "\nL preload 2 c.aiff 0 0\nsync\nrecord out.wav @2\n@2 2\nrender 0.6\nrecord off\nsync\n",
        "--rate 8000 --strict");
    ASSERT_EQ(r.status, 0) << r.text();
    const decoded out = decode(dir / "out.wav");
    ASSERT_EQ(out.channels, c.outlets);
    ASSERT_GE(out.frames(), 4000);
    int bad = 0;
    for (int64_t k = 0; k < out.frames(); ++k)
        for (int ch = 0; ch < c.outlets; ++ch)
            bad += out.at(k, ch) != (k < 4000 && ch < c.file_channels ? ref.at(k, ch) : 0.0f);
    EXPECT_EQ(bad, 0) << c.file_channels << " channels into " << c.outlets << " outlets";
}

INSTANTIATE_TEST_SUITE_P(Player, Channels,
                         ::testing::Values(channel_case{1, 2}, channel_case{3, 2}, channel_case{2, 1},
                                           channel_case{4, 4}, channel_case{6, 8}));

}  // namespace

namespace {

// In real time, with the file service's reads held past the preloaded
// frames, the player fills silence, counts it with the host and says how
// much once the reads come and the play goes on; then the cue still ends.
// (The waits are many times the buffer's 0.63 s, so that the hold outlasts
// the buffer on any machine.)
TEST_F(PlayerReports, LateReadsInRealTimeAreSilenceCountedAndReported) {
    const run_result r = run(
        "L preload 2 f.wav 250 1250\nsync\n"
        "hold on\ndsp on\n@2 2\nwait 2\nhold off\nwait 2\ndsp off\n@2 stop\nrender 0.01\nsync\naudio\n");
    ASSERT_EQ(r.status, 0) << r.text();
    long frames = -1;
    for (const auto &l : r.lines)
        if (l.rfind("@2: underrun 2 ", 0) == 0) frames = std::stol(l.substr(15));
    ASSERT_GT(frames, 0) << r.text();
    EXPECT_GE(field(line_starting(r, "audio "), "underruns"), frames) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
}

}  // namespace

namespace {

// A play asked for while another runs replaces it at the next block's first
// frame: the first says done, the second starts from its own first frame.
// With `xfade 0` (a cut, asked for; by default a play over a play
// crossfades, see show_test.cpp).
TEST_F(PlayerReports, APlayReplacesTheOneUnderWayAtTheNextBlock) {
    const run_result r = run(
        "L preload 2 f.wav 250 1250\nL preload 3 f.wav 1000 1250\nsync\n"
        "record out.wav @2\n@2 xfade 0\n@2 2\nrender 0.25\n@2 3\nrender 0.5\nrecord off\nsync\n",
        "--rate 8000 --strict");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    EXPECT_EQ(r.count("@2: done 3"), 1) << r.text();
    expect_frames("out.wav", 0, 2048, 2000);
    expect_frames("out.wav", 2048, 2048 + 2000, 8000);
    expect_silence("out.wav", 4048);
}

// set NAME points the player at another list; the name is looked up when a
// play is asked for, so the list may come after the player.
TEST_F(PlayerReports, SetPointsAtAnotherListFoundWhenAskedToPlay) {
    const run_result r = run(
        "new cueplay~ M\n"
        "@2 set M\n@2 2\n"
        "new cuedex~ M 20160\nM preload 2 g.wav 0 500\nsync\n"
        "record out.wav @2\n@2 2\nrender 0.75\nrecord off\nsync\n",
        "--rate 8000");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: no cue list named \"M\""), 1) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    const decoded g = decode(dir_ / "g.wav");
    const decoded out = decode(dir_ / "out.wav");
    ASSERT_GE(out.frames(), 4000);
    int bad = 0;
    for (int64_t k = 0; k < out.frames(); ++k)
        for (int ch = 0; ch < 2; ++ch) bad += out.at(k, ch) != (k < 4000 ? g.at(k, ch) : 0.0f);
    EXPECT_EQ(bad, 0);
}

}  // namespace
