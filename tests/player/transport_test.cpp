// The player's transport and its checks: commands carried out while no
// block runs, refusals of a bad name or count, the speed taken when a play
// starts, a read plan that cannot go on, and a list that changes beside a
// play without touching its cue.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "player/stream.h"
#include "runtime/audio/engine.h"
#include "runtime/runtime.h"
#include "tests/player/player_support.h"
#include "tests/support/atoms.h"
#include "tests/support/fixtures.h"

namespace {

using namespace player_test;

class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fixtures::write_sound(dir_ / "f.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 12000).ok);
        ref_ = decode(dir_ / "f.wav");
    }
    run_result run(const std::string &body, const std::string &options = "--rate 8000") {
        return run_script(dir_.path(), "new cuedex~ L 20160\nnew cueplay~ L\n" + body, options);
    }
    fixtures::temp_folder dir_{"cueplay-transport"};
    decoded ref_;
};

struct sync_case {
    const char *label;
    const char *lines;
};

void PrintTo(const sync_case &c, std::ostream *os) { *os << c.label; }

// A stop (after a play) sent while no block runs is taken then, so `sync`
// has nothing to wait for; a play that never sounded ends at once and says
// so, one that did fades out in the next block that runs.
const sync_case sync_cases[] = {
    {"audio_never_on", "@2 2\n@2 stop\nsync 3\n"},
    {"stop_then_audio_off", "dsp on\n@2 2\nwait 0.2\n@2 stop\ndsp off\nsync 3\n"},
    {"play_and_stop_then_audio_off", "dsp on\n@2 2\n@2 stop\ndsp off\nsync 3\n"},
};

class SyncAfterStop : public Transport, public ::testing::WithParamInterface<sync_case> {};

TEST_P(SyncAfterStop, DoesNotWaitForABlock) {
    const run_result r = run(std::string("L preload 2 f.wav 250 1250\nsync\n") + GetParam().lines +
                             "echo end\nrender 0.1\nsync 3\n");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_FALSE(r.any_starting("error:")) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    EXPECT_EQ(r.count("end"), 1) << r.text();
    if (std::string(GetParam().label) == "audio_never_on") {
        // Said before the script goes on.
        ASSERT_GE(r.lines.size(), 2u);
        EXPECT_EQ(r.lines[r.lines.size() - 2], "@2: done 2") << r.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Player, SyncAfterStop, ::testing::ValuesIn(sync_cases),
                         [](const auto &param_info) { return std::string(param_info.param.label); });

// A name or a count that cannot be played is refused when it is given, with
// a line that says what to give, and nothing else changes.
TEST_F(Transport, BadNamesAndCountsAreRefusedAtOnce) {
    const run_result r = run(
        "L preload 2 f.wav 250 1250\nsync\n"
        "new cueplay~\nnew cueplay~ M 0\nnew cueplay~ M 65\n"
        "@2 set\n"
        "record out.wav @2\n@2 2\nrender 1.1\nrecord off\nsync\n");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: give the name of a cue list (cueplay~ NAME [CHANNELS])"), 1) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: 0 channels: give 1 to 64"), 1) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: 65 channels: give 1 to 64"), 1) << r.text();
    EXPECT_EQ(r.count("error: cueplay~: L: set: give the name of a cue list (set NAME)"), 1) << r.text();
    // The player kept its list.
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    const decoded out = decode(dir_ / "out.wav");
    ASSERT_GE(out.frames(), 8000);
    int bad = 0;
    for (int64_t k = 0; k < 8000; ++k)
        for (int ch = 0; ch < 2; ++ch) bad += out.at(k, ch) != ref_.at(2000 + k, ch);
    EXPECT_EQ(bad, 0);
}

// A cue beside the one playing is loaded again, a new cue is added and
// another is cleared between renders: the list's change count moves, the
// play finds its own cue unchanged and plays on, sample for sample.
TEST_F(Transport, OtherCuesChangingLeaveThePlayAlone) {
    const run_result r = run(
        "L preload 2 f.wav 250 1250\nL preload 3 f.wav 0 100\nL preload 4 f.wav 0 100\nsync\n"
        "record out.wav @2\n@2 2\nrender 0.25\n"
        "L preload 3 f.wav 100 200\nwait 0.5\nrender 0.25\n"
        "L preload 5 f.wav 0 100\nwait 0.5\nrender 0.25\n"
        "L clear 4\nrender 0.5\nrecord off\nsync\n",
        "--rate 8000 --strict");
    ASSERT_EQ(r.status, 0) << r.text();
    EXPECT_EQ(r.count("@2: vanished 2"), 0) << r.text();
    EXPECT_EQ(r.count("@2: done 2"), 1) << r.text();
    const decoded out = decode(dir_ / "out.wav");
    ASSERT_GE(out.frames(), 8000);
    int bad = 0;
    for (int64_t k = 0; k < 8000; ++k)
        for (int ch = 0; ch < 2; ++ch) bad += out.at(k, ch) != ref_.at(2000 + k, ch);
    EXPECT_EQ(bad, 0);
}

// A read plan whose next read would lie past the 32-bit byte positions
// (an entry another class made, whose data ends past 2^31 - 1 bytes) fails
// that read, so the play sees the failure and ends, instead of waiting.
TEST(PlayerPlan, AReadPastTwoGibibytesFailsInsteadOfStopping) {
    player::read_plan plan;
    plan.active = true;
    plan.file = reinterpret_cast<host_asyncfile *>(&plan);  // never read through
    plan.frame_size = 4;
    plan.data_offset = 2147483647 - 400000;
    plan.order.direction = 1;
    plan.order.lo = 0;
    plan.order.hi = 200000;
    plan.next_r = 5000;
    plan.next_f = 5000;
    EXPECT_EQ(player::plan_next_read(plan).error, 0);
    plan.next_f = 99000;  // 8192 frames from byte 2147479647: past 2^31 - 1
    EXPECT_EQ(player::plan_next_read(plan).error, HOST_UNIMP_ERR);
    plan.file = nullptr;
    EXPECT_EQ(player::plan_next_read(plan).error, HOST_PARAM_ERR);
}

// The order a play meets the file's frames in: forward, backward, round a
// loop, and ends.
TEST(PlayerPlan, OrderRunsWrapRoundLoopsAndEnd) {
    player::source_order o;
    o.lo = 100;
    o.hi = 200;
    o.start = 100;
    int64_t after = 0;
    EXPECT_EQ(player::order_run(o, 190, 50, &after), 10);
    EXPECT_EQ(after, -1);
    EXPECT_EQ(player::order_length(o), 100);
    o.loop = true;
    o.loop_lo = 120;
    o.loop_hi = 150;
    EXPECT_EQ(player::order_run(o, 140, 50, &after), 10);
    EXPECT_EQ(after, 120);
    EXPECT_EQ(player::order_length(o), INT64_MAX);
    o.direction = -1;
    o.start = 199;
    EXPECT_EQ(player::order_run(o, 199, 500, &after), 80);  // down through the loop once, then round it
    EXPECT_EQ(after, 149);
    EXPECT_EQ(player::order_run(o, 125, 500, &after), 6);
    EXPECT_EQ(after, 149);
}

// A read within a loop shorter than a slot brings one pass and fills the
// slot with passes: read index next_r + j of the slot is the frame the play
// meets j frames on (found frame by frame with order_run), forward and
// backward, from every frame of the pass; the next read starts where the
// slot's frames end.
TEST(PlayerPlan, AShortLoopsReadFillsTheSlotWithPasses) {
    for (const int32_t direction : {1, -1})
        for (const int64_t span : {1, 2, 3, 7})
            for (int64_t at = 0; at < span; ++at) {
                SCOPED_TRACE("direction " + std::to_string(direction) + ", loop of " + std::to_string(span) +
                             ", from pass frame " + std::to_string(at));
                player::read_plan plan;
                plan.active = true;
                plan.file = reinterpret_cast<host_asyncfile *>(&plan);  // never read through
                plan.frame_size = 4;
                plan.order.direction = direction;
                plan.order.lo = 0;
                plan.order.hi = 1000;
                plan.order.start = direction > 0 ? 0 : 999;
                plan.order.loop = true;
                plan.order.loop_lo = 500;
                plan.order.loop_hi = 500 + span;
                plan.next_r = 77;
                plan.next_f = 500 + at;
                const player::planned_read r = player::plan_next_read(plan);
                ASSERT_EQ(r.error, 0);
                ASSERT_EQ(r.period, span);
                EXPECT_EQ(r.frames, player::slot_bytes / 4);
                EXPECT_EQ(r.position, 500 * 4);  // the pass, read once
                EXPECT_EQ(r.step, direction);
                int64_t f = plan.next_f;
                int bad = 0;
                for (int64_t j = 0; j < r.frames; ++j) {
                    const int64_t i = direction > 0 ? j : r.frames - 1 - j;  // the buffer frame of read index 77 + j
                    if (500 + (r.rotation + i) % span != f && bad++ < 3) ADD_FAILURE() << "read index " << 77 + j;
                    int64_t after = 0;
                    ASSERT_EQ(player::order_run(plan.order, f, 1, &after), 1);
                    f = after;
                }
                EXPECT_EQ(bad, 0);
                EXPECT_EQ(r.next_f, f);
            }
}

// The speed is taken from the engine's rate when the play starts, not when
// it is asked for: a play asked for at 8000 Hz and heard at 16000 Hz runs at
// half speed (every other output is a frame of the file: with `interp fast`,
// which gives a whole position's frame itself).
TEST(PlayerRate, TakenWhenThePlayStarts) {
    fixtures::temp_folder dir("cueplay-rate");
    ASSERT_TRUE(fixtures::write_sound(dir / "f.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 4000).ok);
    const decoded ref = decode(dir / "f.wav");
    rt::start();
    rt::add_plugin_folder(CUEDEX_PLUGIN_DIR);
    rt::add_search_folder(dir.path().string());
    std::string err;
    rt::audio_settings s;
    s.rate = 8000;
    ASSERT_TRUE(rt::audio_configure(s, &err)) << err;
    host_class *lists = rt::find_class("cuedex~", &err);
    host_class *players = rt::find_class("cueplay~", &err);
    ASSERT_NE(lists, nullptr) << err;
    ASSERT_NE(players, nullptr) << err;
    host_atom name[] = {symbol_atom("L")};
    void *list = rt::make_object(lists, 1, name);
    host_atom pre[] = {long_atom(2), symbol_atom("f.wav"), long_atom(0), long_atom(0)};
    rt::send_message(list, gensym("preload"), 4, pre);
    ASSERT_TRUE(rt::sync(10));
    void *player = rt::make_object(players, 1, name);
    host_atom fast[] = {symbol_atom("fast")};
    rt::send_message(player, gensym("interp"), 1, fast);
    host_atom two[] = {long_atom(2)};
    rt::send_message(player, gensym("int"), 1, two);
    s.rate = 16000;
    ASSERT_TRUE(rt::audio_configure(s, &err)) << err;
    const std::string out_path = (dir / "out.wav").string();
    ASSERT_TRUE(rt::record_start(out_path, player, &err)) << err;
    ASSERT_TRUE(rt::audio_render(0.1, &err)) << err;
    rt::record_stop();
    rt::send_message(player, gensym("stop"), 0, nullptr);
    rt::sync(10);
    rt::free_object(player);
    rt::free_object(list);
    rt::stop();
    const decoded out = decode(out_path);
    ASSERT_GE(out.frames(), 1600);
    int bad = 0;
    for (int64_t k = 0; k < 800; ++k)
        for (int ch = 0; ch < 2; ++ch) bad += out.at(2 * k, ch) != ref.at(k, ch);
    EXPECT_EQ(bad, 0);
}

}  // namespace
