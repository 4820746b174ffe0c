// Events in block time and the frame clock (host/audio.h: audio_event_post,
// sys_getframe, audio_message_frame) as the engine gives them, with testsig~
// as the poster; cuehost's "at" and render's block count; a player's report
// inside a render; the demo the same on every run.
#include "tests/audio/audio_fixture.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// What objects sent out of their message outlets, one line each.
class Events : public AudioTest {
protected:
    void SetUp() override {
        AudioTest::SetUp();
        rt::set_outlet_listener([this](void *x, host_symbol *sel, const std::vector<host_atom> &atoms) {
            std::string line = "@" + std::to_string(rt::handle_of(x)) + " " + sel->s_name;
            for (const host_atom &a : atoms) line += " " + std::to_string(a.a_w.w_long);
            sent_.push_back(line);
        });
    }
    void TearDown() override {
        AudioTest::TearDown();
        rt::set_outlet_listener(nullptr);
    }
    std::vector<std::string> take_sent() {
        std::vector<std::string> out;
        out.swap(sent_);
        return out;
    }
    std::vector<std::string> sent_;
};

TEST_F(Events, ComeAfterTheirBlockInOrderWithTheBlocksFrame) {
    void *x = make(1);
    ASSERT_NE(x, nullptr);
    // The clock runs on from the earlier tests of this process.
    const int64_t at = sys_getframe();
    const std::string f0 = std::to_string(at);
    send(x, "frame");
    send(x, "post", {long_atom(3)});
    std::string err;
    // Three blocks: the events are those of the first, delivered after it.
    ASSERT_TRUE(rt::audio_render(3 * 64 / 44100.0, &err)) << err;
    send(x, "frame");
    EXPECT_EQ(take_sent(), (std::vector<std::string>{"@1 frame " + f0, "@1 event 1 0 " + f0 + " 0",
                                                     "@1 event 1 1 " + f0 + " 1", "@1 event 1 2 " + f0 + " 2",
                                                     "@1 frame " + std::to_string(at + 192)}));
    EXPECT_EQ(sys_getframe(), at + 192);
}

TEST_F(Events, AFullQueueLosesTheRestAndSaysHowMany) {
    void *x = make(1);
    const int64_t at = sys_getframe();
    send(x, "post", {long_atom(1500)});
    std::string err;
    ASSERT_TRUE(rt::audio_render(64 / 44100.0, &err)) << err;
    const std::vector<std::string> sent = take_sent();
    ASSERT_EQ(sent.size(), 1024u);
    EXPECT_EQ(sent.back(), "@1 event 1 63 " + std::to_string(at) + " 1023");
    EXPECT_TRUE(has_line(take_lines(), "error: host: audio: 476 events lost, the queue was full"));
    // The queue works on afterwards.
    send(x, "post", {long_atom(1)});
    ASSERT_TRUE(rt::audio_render(64 / 44100.0, &err)) << err;
    EXPECT_EQ(take_sent(), (std::vector<std::string>{"@1 event 1 0 " + std::to_string(at + 64) + " 0"}));
}

TEST_F(Events, InRealTimeTheyComeAtTheMainThreadsTurnAndDieWithTheirObject) {
    void *keep = make(1);
    void *gone = make(1);
    std::string err;
    ASSERT_TRUE(rt::dsp_start(&err)) << err;
    send(keep, "post", {long_atom(2)});
    send(gone, "post", {long_atom(2)});
    // Both objects have posted (two blocks later) while the main thread has
    // not run its queue; then one is freed before delivery.
    const int64_t blocks = rt::audio_state().blocks;
    while (rt::audio_state().blocks < blocks + 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rt::free_object(gone);
    ASSERT_TRUE(run_until([&] { return sent_.size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rt::run_main_queue();
    rt::dsp_stop();
    const std::vector<std::string> sent = take_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].rfind("@1 event 1 0 ", 0), 0u) << sent[0];
    EXPECT_EQ(sent[1].rfind("@1 event 1 1 ", 0), 0u) << sent[1];
}

// In real time an event comes within the courier's millisecond and the
// main thread's turn: measured here as frames of the engine between the
// block that posted it and its delivery (a figure, printed; the bound only
// catches a delivery that waits for something else, such as the next line).
TEST_F(Events, InRealTimeTheyComeWithinTwoBlocksAndTheHostsLatency) {
    void *x = make(1);
    std::string err;
    ASSERT_TRUE(rt::dsp_start(&err)) << err;
    std::vector<int64_t> lags;
    for (int i = 0; i < 20; ++i) {
        send(x, "post", {long_atom(1)});
        // The main thread sleeps in sync: only the courier can wake it.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sent_.empty() && std::chrono::steady_clock::now() < limit) rt::sync(0.5);
        ASSERT_EQ(sent_.size(), 1u);
        std::istringstream in(sent_[0]);
        std::string handle, word;
        int64_t kind, frame, posted_at;
        in >> handle >> word >> kind >> frame >> posted_at;
        lags.push_back(sys_getframe() - posted_at);
        sent_.clear();
    }
    rt::dsp_stop();
    std::sort(lags.begin(), lags.end());
    std::printf("event delivery in real time: median %lld frames, worst %lld (block 64, goal 2 blocks + latency)\n",
                static_cast<long long>(lags[lags.size() / 2]), static_cast<long long>(lags.back()));
    EXPECT_LT(lags[lags.size() / 2], 44100 / 2);
}

// ---------------------------------------------------------------- cuehost

class BlockTime : public ::testing::Test {
protected:
    fixtures::temp_folder dir_{"cuedex-block-time"};
};

// k blocks' worth of seconds, written with every digit of a double, runs k
// blocks, for every k to 200 (before, 95 of them ran k + 1).
TEST_F(BlockTime, RenderRunsExactlyTheBlocksItsSecondsHold) {
    for (const int block : {64, 100}) {
        std::string script;
        char text[64];
        for (int k = 1; k <= 200; ++k) {
            std::snprintf(text, sizeof text, "render %.17g\naudio\n", k * static_cast<double>(block) / 44100.0);
            script += text;
        }
        const program_run r = run_cuehost(dir_.path(), script, "--block " + std::to_string(block));
        ASSERT_EQ(r.status, 0) << r.out;
        std::istringstream lines(r.out);
        std::string line;
        int64_t total = 0;
        int k = 0, wrong = 0;
        while (std::getline(lines, line)) {
            ++k;
            total += k;
            if (line.find(" blocks=" + std::to_string(total) + " ") == std::string::npos && wrong++ < 5)
                ADD_FAILURE() << "block " << block << ", k=" << k << ": " << line;
        }
        EXPECT_EQ(k, 200);
        EXPECT_EQ(wrong, 0);
    }
    // A hair more than k blocks is one block more.
    const program_run r = run_cuehost(dir_.path(), "render 0.0029025\naudio\n");
    EXPECT_NE(r.out.find(" blocks=3 "), std::string::npos) << r.out;
}

TEST_F(BlockTime, AtLinesRunInTheRenderAtTheirFrame) {
    const program_run r = run_cuehost(dir_.path(),
                                      "new testsig~ 1\n"
                                      "at 100 @1 mark\n"
                                      "at 10 @1 mark\n"
                                      "at 10 echo second at 10\n"
                                      "at 300 @1 mark\n"
                                      "echo before\n"
                                      "render 0.005\n"  // 4 blocks, frames 0 to 255
                                      "echo between\n"
                                      "render 0.005\n"
                                      "at 0 @1 mark\n"
                                      "render 0.001\n"
                                      "at 0 render 1\n"
                                      "at 0 dsp on\n"
                                      "render 0.001\n"
                                      "at -1 @1 mark\n"
                                      "at 5\n"
                                      "dsp on\n"
                                      "at 5 echo no\n"
                                      "dsp off\n");
    EXPECT_EQ(r.out,
              "before\n"
              "second at 10\n"
              "@1: event 2 10 0 0\n"
              "@1: event 2 36 64 0\n"
              "between\n"
              "@1: event 2 44 256 0\n"
              "@1: event 2 0 512 0\n"
              "error: cuehost: render: a render is running already\n"
              "error: cuehost: dsp on: a render is running\n"
              "error: cuehost: bad arguments; usage: at FRAMES COMMAND [ARG...], FRAMES >= 0\n"
              "error: cuehost: bad arguments; usage: at FRAMES COMMAND [ARG...], FRAMES >= 0\n"
              "error: cuehost: at: audio is on; at lines run inside a render\n");
}

// A cue that ends inside a render says so before the render's next line,
// not at the next sync.
TEST_F(BlockTime, APlayersDoneComesBeforeTheNextLine) {
    ASSERT_TRUE(fixtures::write_sound(dir_ / "f.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 44100).ok);
    const std::string options = std::string("--plugins '") + CUEDEX_PLUGIN_DIR + "'";
    const program_run r = run_cuehost(dir_.path(),
                                      "new cuedex~ L\n"
                                      "new cueplay~ L\n"
                                      "L preload 2 f.wav 0 200\n"
                                      "L preload 3 f.wav 300 350\n"
                                      "sync\n"
                                      "@2 2\n"
                                      "render 0.3\n"
                                      "echo next\n"
                                      "@2 3\n"
                                      "render 0.1\n"
                                      "echo last\n",
                                      options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("@2: done 2\nnext\n@2: done 3\nlast\n"), std::string::npos) << r.out;
}

// The demo (examples/demo.cuehost on the demo's sounds) prints the same and
// renders the same samples on every run.
TEST_F(BlockTime, TheDemoIsTheSameOnTenRuns) {
    const std::filesystem::path sounds = dir_ / "sounds";
    ASSERT_EQ(std::system(("'" + std::string(MAKE_DEMO_SOUNDS) + "' '" + sounds.string() + "' >/dev/null").c_str()), 0);
    std::string first_out;
    fixtures::bytes first_wav;
    for (int i = 0; i < 10; ++i) {
        std::filesystem::remove(dir_ / "demo-play.wav");
        const std::string cmd = "cd '" + dir_.str() + "' && '" + CUEHOST_PROGRAM + "' --strict -p '" +
                                sounds.string() + "' '" + DEMO_SCRIPT + "' 2>&1";
        std::string out;
        std::FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ASSERT_EQ(pclose(p), 0) << out;
        const fixtures::bytes wav = fixtures::read_file(dir_ / "demo-play.wav");
        ASSERT_FALSE(wav.empty());
        if (i == 0) {
            first_out = out;
            first_wav = wav;
            EXPECT_NE(out.find(": done "), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, first_out) << "run " << i;
            EXPECT_TRUE(wav == first_wav) << "run " << i;
        }
    }
}

}  // namespace

namespace {

// A block that does not end (a stuck audio thread, a server that stopped its
// client mid-cycle) holds the main thread no longer than the bound: freeing
// an object that waits for that block says so and goes on. When the block
// goes on at last, it does not run the objects freed meanwhile (one after
// the stuck one in the list is what it would meet).
TEST_F(AudioTest, AStuckBlockHoldsTheMainThreadOnlyForItsBound) {
    void *early = make(1);  // runs before the stuck one in each block
    void *stuck = make(1);
    void *late = make(1);   // runs after it
    std::string err;
    ASSERT_TRUE(rt::dsp_start(&err)) << err;
    send(stuck, "spin", {long_atom(6000)});
    // The spinning block is under way once blocks stop finishing.
    const auto started = std::chrono::steady_clock::now();
    uint64_t seen = rt::audio_blocks_finished();
    for (int still = 0; still < 20; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        const uint64_t now = rt::audio_blocks_finished();
        still = now == seen ? still + 1 : 0;
        seen = now;
    }
    // Each free waits for the block up to the bound (2 s), not for the
    // spin's 6 s.
    rt::free_object(early);
    const auto freed_early = std::chrono::steady_clock::now();
    const double held = std::chrono::duration<double>(freed_early - started).count();
    EXPECT_LT(held, 3.5) << "the free waited for the stuck block";
    rt::free_object(late);
    const double held_late = std::chrono::duration<double>(std::chrono::steady_clock::now() - freed_early).count();
    EXPECT_LT(held_late, 3.5) << "the free waited for the stuck block";
    EXPECT_TRUE(has_line(take_lines(),
                         "error: host: audio: a block has not finished for 2 seconds (the audio thread or the JACK "
                         "server is stuck); the engine goes on without waiting for it"));
    // Once the block ends, audio goes on.
    const uint64_t after = rt::audio_blocks_finished();
    ASSERT_TRUE(run_until([&] { return rt::audio_blocks_finished() > after + 5; }));
    rt::dsp_stop();
}

}  // namespace
