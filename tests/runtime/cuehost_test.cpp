// cuehost as outside scripts see it: the program run on a script in a folder
// of its own, its standard output and its exit status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct run_result {
    int status = -1;
    std::vector<std::string> lines;
};

// A 16-bit mono WAVE of `frames` frames at `rate`, written byte by byte: the
// file is only a vehicle here, its reading is tested elsewhere.
void write_wave(const fs::path &file, uint32_t rate, uint32_t frames) {
    std::vector<uint8_t> b;
    auto u16 = [&](uint32_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    auto id = [&](const char *s) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(s[i]));
    };
    const uint32_t data = frames * 2;
    id("RIFF");
    u32(36 + data);
    id("WAVE");
    id("fmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    id("data");
    u32(data);
    for (uint32_t i = 0; i < frames; ++i) u16(i * 100);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

class Cuehost : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(testing::TempDir()) /
              ("cuedex-cuehost-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs cuehost on the script text; standard error is left alone. The
    // shell runs `before` first, in the same shell (a limit set there holds
    // for cuehost), and `source` takes the script's place on the command line.
    run_result run(const std::string &script, const std::string &options = "", const std::string &before = "",
                   const std::string &source = "script.cuehost") {
        const fs::path file = dir / "script.cuehost";
        std::ofstream(file) << script;
        const std::string command = "cd '" + dir.string() + "' && " + (before.empty() ? "" : before + " && ") +
                                    "exec '" CUEDEX_BINARY_DIR "/bin/cuehost' --plugins '" +
                                    std::string(CUEDEX_PLUGIN_DIR) + "' " + options + " " + source;
        run_result r;
        std::FILE *out = ::popen(command.c_str(), "r");
        if (out == nullptr) return r;
        std::string line;
        for (int c; (c = std::fgetc(out)) != EOF;) {
            if (c == '\n') {
                r.lines.push_back(line);
                line.clear();
            } else {
                line.push_back(char(c));
            }
        }
        if (!line.empty()) r.lines.push_back(line);
        const int status = ::pclose(out);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    // The value of key=... in the line, or "" when the key is not there.
    static std::string value_of(const std::string &line, const std::string &key) {
        const std::string k = " " + key + "=";
        const size_t at = line.find(k);
        if (at == std::string::npos) return {};
        const size_t from = at + k.size();
        return line.substr(from, line.find(' ', from) - from);
    }

    static std::string line_starting(const run_result &r, const std::string &head) {
        for (const std::string &l : r.lines)
            if (l.compare(0, head.size(), head) == 0) return l;
        return {};
    }

    fs::path dir;
};

// Reals are the shortest text that reads back as the same value of the
// field's width: a float start of 0.1 is 0.1 (not the double nearest that
// float), a double rate of 100000 is 1e+05, one of 44100 stays 44100.
TEST_F(Cuehost, RealsAreTheShortestTextThatReadsBack) {
    struct rate_case {
        uint32_t rate;
        const char *text;
    } cases[] = {{1000, "1000"}, {44100, "44100"}, {100000, "1e+05"}, {120000, "120000"}};
    for (const rate_case &c : cases) {
        write_wave(dir / "r.wav", c.rate, 2000);
        const run_result r = run("new cuedex~\n@1 open r.wav\n@1 preload 2 r.wav 0.1 2.5\nsync\nfiles @1\ncues @1\n");
        EXPECT_EQ(r.status, 0);
        const std::string line = line_starting(r, "file ");
        ASSERT_FALSE(line.empty()) << c.rate;
        EXPECT_EQ(value_of(line, "sample_rate"), c.text) << line;
        const std::string cue = line_starting(r, "cue 2 ");
        EXPECT_EQ(value_of(cue, "start_ms"), "0.1") << cue;
        EXPECT_EQ(value_of(cue, "end_ms"), "2.5") << cue;
    }
}

// A file named "none" is never shown as a missing one.
TEST_F(Cuehost, AFileNamedNoneIsNotANullFile) {
    write_wave(dir / "none", 8000, 10);
    const run_result r = run("new cuedex~\ncues @1\n@1 open none\nsync\ncues @1\nfiles @1\nsfinfo @1\n");
    EXPECT_EQ(r.status, 0);
    ASSERT_GE(r.lines.size(), 4u);
    EXPECT_EQ(value_of(r.lines[0], "file"), "none") << "before open: no file";
    EXPECT_EQ(value_of(r.lines[1], "file"), "\"none\"") << r.lines[1];
    EXPECT_EQ(line_starting(r, "file ").substr(0, 12), "file \"none\" ");
    EXPECT_EQ(value_of(line_starting(r, "sfinfo "), "file_name"), "\"none\"");
}

// The end of a script never waits for reads it left held: the program lets
// them run, ends their loads, and exits cleanly.
TEST_F(Cuehost, AScriptThatEndsWithReadsHeldStillEnds) {
    write_wave(dir / "r.wav", 8000, 100);
    const run_result r = run("new cuedex~\nhold on\n@1 preload 2 r.wav 0 5\n@1 preload 3 r.wav 1 5\n", "--strict");
    EXPECT_EQ(r.status, 0);
    for (const std::string &l : r.lines) EXPECT_EQ(l.find("error: "), std::string::npos) << l;
}

// A script whose next line cannot be read ends with an error line and
// status 2, with --strict or without: a folder as standard input reads as an
// I/O error, not as an empty script.
TEST_F(Cuehost, AScriptThatCannotBeReadIsAnError) {
    fs::create_directories(dir / "folder");
    for (const char *options : {"", "--strict"}) {
        const run_result r = run("", options, "", "- < folder");
        EXPECT_EQ(r.status, 2) << options;
        ASSERT_EQ(r.lines.size(), 1u) << options;
        EXPECT_EQ(r.lines[0], "error: cuehost: cannot read the script: Is a directory");
    }
}

// save, load and dumpcue refuse a FIFO at once, whether or not anything
// holds its other end open, and leave it as it was; the script goes on.
TEST_F(Cuehost, DocumentsAndDumpsRefuseWhatIsNotARegularFile) {
    write_wave(dir / "r.wav", 8000, 100);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string script =
        "new cuedex~\n@1 preload 2 r.wav\nsync\nsave fifo\nload fifo\ndumpcue @1 2 fifo\n"
        "dumpcue @1 2 cue.bin fifo\necho end\n";
    const std::vector<std::string> want = {
        "@1: preload 2 r.wav 0.0 0.0 0 1.0",
        "error: cuehost: cannot write fifo: not a regular file",
        "error: cuehost: cannot read fifo: not a regular file",
        "error: cuehost: cannot write fifo: not a regular file",
        "error: cuehost: cannot write fifo: not a regular file",
        "end",
    };
    for (const bool reader : {false, true}) {
        const int held = reader ? ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK) : -1;
        const run_result r = run(script);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.lines, want) << (reader ? "with a reader" : "without a reader");
        if (held >= 0) {
            char byte;
            EXPECT_LE(::read(held, &byte, 1), 0) << "nothing was written into the FIFO";
            ::close(held);
        }
        EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    }
}

// With few descriptors, preloads of files that are there fail as opens
// (err -42, the cause named), never as files that cannot be found; the
// preloads that got descriptors load.
TEST_F(Cuehost, FilesThatCannotBeOpenedAreNotCalledMissing) {
    std::string script = "new cuedex~\n";
    for (int i = 1; i <= 70; ++i) {
        write_wave(dir / ("w" + std::to_string(i) + ".wav"), 8000, 100);
        script += "@1 preload " + std::to_string(i + 1) + " w" + std::to_string(i) + ".wav\n";
    }
    script += "sync\necho end\n";
    const run_result r = run(script, "", "ulimit -n 40");
    EXPECT_EQ(r.status, 0);
    int loaded = 0;
    int refused = 0;
    int codes = 0;
    int causes = 0;
    for (const std::string &l : r.lines) {
        EXPECT_EQ(l.find("can't find file"), std::string::npos) << l;
        if (l.rfind("@1: preload ", 0) == 0) ++loaded;
        if (l.rfind("error: cuedex~: can't open wave file ", 0) == 0) ++refused;
        if (l.find(", err -42") != std::string::npos) ++codes;
        if (l.find(": too many files open") != std::string::npos) ++causes;
    }
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(codes, 0);
    EXPECT_GE(causes, refused) << "each refused open names its cause";
    EXPECT_EQ(loaded + refused, 70);
    EXPECT_EQ(r.lines.back(), "end");
}

}  // namespace
