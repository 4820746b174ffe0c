// cuehost's audio options and commands, run as the program a user runs.
#include "tests/audio/audio_fixture.h"

namespace {

class CuehostAudio : public ::testing::Test {
protected:
    // Each script runs inside this folder, because run_cuehost changes into it first; the relative
    // names given to "record" therefore end up here, where the tests read them back.
    fixtures::temp_folder dir_{"cuedex-audio-host"};
};

TEST_F(CuehostAudio, TheAudioLineHasItsFixedForm) {
    const program_run r = run_cuehost(dir_.path(),
                                      "audio\n"
                                      "new testsig~ 3\n"
                                      "render 0.01\n"
                                      "audio\n");
    EXPECT_EQ(r.status, 0);
    // Exact text, so a changed, added or reordered field fails here. With no object the line says
    // 2 channels, and the three-outlet object raises that to 3. Blocks are rounded up: 0.01 s at
    // 44100 Hz is 441 frames, 6.9 blocks of 64, so 7 run.
    EXPECT_EQ(r.out,
              "audio state=off rate=44100 block=64 device=none channels=2 blocks=0 late=0 underruns=0\n"
              "audio state=off rate=44100 block=64 device=none channels=3 blocks=7 late=0 underruns=0\n");
}

TEST_F(CuehostAudio, OptionsSetTheEngine) {
    // Both spellings of an option are used, with a space and with "=". One second at 1000 Hz is
    // 1000 frames, which blocks of 10 divide evenly into the 100 expected below.
    const program_run r = run_cuehost(dir_.path(), "render 1\naudio\n", "--rate 1000 --block=10 --audio none");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "audio state=off rate=1000 block=10 device=none channels=2 blocks=100 late=0 underruns=0\n");
}

// One command line that must be refused: the options as the shell gets them, and the text that
// must follow "error: cuehost: ".
struct bad_option {
    const char *args;
    const char *says;
};

TEST_F(CuehostAudio, BadOptionsAreUsageErrors) {
    const bad_option cases[] = {
        {"--rate 10", "--rate 10: a rate from 1000 to 768000 Hz"},
        {"--rate fast", "--rate fast: a rate from 1000 to 768000 Hz"},
        {"--block 0", "--block 0: a block of 1 to 8192 frames"},
        {"--block 64k", "--block 64k: a block of 1 to 8192 frames"},
        {"--audio alsa", "--audio alsa: none or jack"},
    };
    for (const bad_option &c : cases) {
        const program_run r = run_cuehost(dir_.path(), "echo never\n", c.args);
        // Status 2 sets a refused command line apart from a script that ran: errors inside a
        // script leave 0, or 1 under --strict.
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.out.find(std::string("error: cuehost: ") + c.says), std::string::npos) << r.out;
        // The script would echo this word, so its absence shows that the options are checked
        // before any line runs.
        EXPECT_EQ(r.out.find("never"), std::string::npos) << c.args;
    }
}

TEST_F(CuehostAudio, CommandErrorsChangeNothing) {
    const program_run r = run_cuehost(dir_.path(),
                                      "render -1\n"
                                      "render\n"
                                      "record\n"
                                      "record x.wav @9\n"
                                      "dsp on\n"
                                      "render 1\n"
                                      "dsp off\n"
                                      "new testsig~ 2\n"
                                      "@1 2.5\n"
                                      "@1 50\n"
                                      "wait\n"
                                      "audio now\n");
    EXPECT_EQ(r.status, 0);
    // Lines that succeed print nothing, so "dsp on", "dsp off", "new" and "@1 50" have no entry
    // here. 2.5 reaches the object as a float, which it refuses, while 50 goes through as an int.
    EXPECT_EQ(r.out,
              "error: cuehost: bad arguments; usage: render SECONDS, 0 <= SECONDS <= 86400\n"
              "error: cuehost: bad arguments; usage: render SECONDS, 0 <= SECONDS <= 86400\n"
              "error: cuehost: bad arguments; usage: record FILE [TARGET] | record off\n"
              "error: cuehost: no such target @9\n"
              "error: cuehost: render: audio is on; render runs only with audio off\n"
              "error: testsig~: no method for float\n"
              "error: cuehost: bad arguments; usage: wait SECONDS, 0 <= SECONDS <= 86400\n"
              "error: cuehost: bad arguments; usage: audio\n");
    // The target @9 is looked up before the file is made; a refused record must not leave an empty
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x.wav"));
}

// The same script renders the same bytes, waits for scheduled calls or not,
// and number messages reach the object as "int".
TEST_F(CuehostAudio, RenderIsDeterministic) {
    // The 25 percent level is sent after recording starts but before the first render, so it holds
    // from frame 0. The two "wait" messages slow blocks of the second render, which must not alter
    // a sample.
    const std::string script =
        "new testsig~ 2\n"
        "new testsig~ 1\n"
        "record out.wav\n"
        "@2 25\n"
        "render 0.02\n"
        "@1 wait 10\n"
        "@2 wait 20\n"
        "render 0.02\n"
        "record off\n";
    std::vector<fixtures::bytes> takes;
    for (int take = 0; take < 3; ++take) {
        const program_run r = run_cuehost(dir_.path(), script);
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.out, "");
        // Read at once, since the next run writes to the same out.wav.
        takes.push_back(fixtures::read_file(dir_ / "out.wav"));
    }
    EXPECT_EQ(takes[0], takes[1]);
    EXPECT_EQ(takes[0], takes[2]);
    const wave_read w = read_wave(dir_ / "out.wav");
    ASSERT_TRUE(w.ok);
    // Each render is 0.02 s, 882 frames or 13.8 blocks, rounded up to 14. The signal repeats every
    // 64 frames, so a lost or doubled block would not show in the samples; this count is what
    // catches it.
    ASSERT_EQ(w.frames, 2 * 14 * 64);
    for (int64_t n = 0; n < w.frames; ++n) {
        // Both objects feed channel 0, but the second has no outlet for channel 1. Frame 0 is -1 +
        // -0.25 = -1.25 on the left and -0.5 on the right, so the file must keep sums beyond full
        // scale. Exact comparison works because 1, 0.25 and 0.5 scale the signal without rounding.
        ASSERT_EQ(w.samples[static_cast<size_t>(2 * n)], testsig_sample(n, 0) + testsig_sample(n, 0, 25)) << n;
        ASSERT_EQ(w.samples[static_cast<size_t>(2 * n + 1)], testsig_sample(n, 1)) << n;
    }
}

// A block that waits while the file service's reads are held could wait for
// ever (the hold is lifted only by a later line): it is given up and played
// as in real time, at once, however long the render.
TEST_F(CuehostAudio, RenderGivesUpABlockThatWaitsBehindHeldReads) {
    // The hold is lifted after the first render, so a render that waited for the stalled block
    // would never reach "hold off" and the program would hang. Each render is 0.003 s, 132.3
    // frames, which rounds up to 3 blocks.
    const program_run r = run_cuehost(dir_.path(),
                                      "new testsig~ 1\n"
                                      "new cuedex~ L\n"
                                      "hold on\n"
                                      "L preload 2 f.aiff 100 300 1\n"
                                      "hold wait 1\n"
                                      "@1 stall\n"
                                      "render 0.003\n"
                                      "audio\n"
                                      "hold off\n"
                                      "sync\n"
                                      "@1 wait 5\n"
                                      "render 0.003\n"
                                      "audio\n",
                                      std::string("-p '") + SCRIPT_FIXTURES + "'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;
    // Then, with the reads going again, a wait is waited for: no underrun.
    EXPECT_NE(r.out.find("audio state=off rate=44100 block=64 device=none channels=2 blocks=3 late=0 underruns=192\n"),
              std::string::npos)
        << r.out;
    // Underruns are counted in frames and add up over the run: the three blocks given up made 3 *
    // 64 = 192. The second render takes blocks to 6 and must leave 192 as it was.
    EXPECT_NE(r.out.find("audio state=off rate=44100 block=64 device=none channels=2 blocks=6 late=0 underruns=192\n"),
              std::string::npos)
        << r.out;
}

TEST_F(CuehostAudio, TheRecordingIsCompleteAtTheEndOfTheProgram) {
    // Neither "record off" nor "dsp off" is sent, so leaving the program has to stop audio and
    // finish the file. The quoted name checks that a space survives the script's parsing.
    const program_run r = run_cuehost(dir_.path(),
                                      "new testsig~ 4\n"
                                      "record \"end file.wav\" @1\n"
                                      "render 0.01\n"
                                      "dsp on\n"
                                      "wait 0.05\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const wave_read w = read_wave(dir_ / "end file.wav");
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.channels, 4);
    // The render gives 7 blocks, 448 frames; how many "dsp on" adds depends on real time, so the
    // total has just a lower bound and must be whole blocks.
    EXPECT_GT(w.frames, 7 * 64);
    EXPECT_EQ(w.frames % 64, 0);
    // Compares the rendered part, whose length is fixed, on the fourth channel, which carries a
    // quarter of full scale.
    for (int64_t n = 0; n < 7 * 64; ++n) ASSERT_EQ(w.samples[static_cast<size_t>(4 * n + 3)], testsig_sample(n, 3));
}

TEST_F(CuehostAudio, AFaultOnTheAudioThreadIsAnErrorLine) {
#ifndef CUERT_AUDIO_CHECKS
    GTEST_SKIP() << "this build does not check the audio thread";
#endif
    const program_run r = run_cuehost(dir_.path(),
                                      "new testsig~\n"
                                      "@1 alloc\n"
                                      "render 0.01\n"
                                      "echo next\n",
                                      "--strict");
    // Under --strict an error line turns the final status into 1 but does not stop the script:
    // "next" is still echoed, and after the fault, which the render reports before the following
    // line runs.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "error: host: an allocation on the audio thread\nnext\n");
}

}  // namespace
