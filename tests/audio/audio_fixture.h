// What the engine's tests share: a running runtime with the test signal
// class loaded, WAVE files read back with libsndfile, cuehost run as a
// program, and the test signal's expected samples.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/audio.h"
#include "host/host.h"
#include "runtime/audio/engine.h"
#include "runtime/audio_epoch.h"
#include "runtime/runtime.h"
#include "tests/support/atoms.h"
#include "tests/support/fixtures.h"

// Sample n of outlet k of testsig~ at the given level (percent), as its
// header describes it; computed here independently of the class.
inline float testsig_sample(int64_t n, int k, int level = 100) {
    const float scale = static_cast<float>(level) / 100.0f / static_cast<float>(k + 1);
    return scale * static_cast<float>((n % 64) - 32) / 32.0f;
}

struct wave_read {
    bool ok = false;
    int format = 0;
    int channels = 0;
    int rate = 0;
    int64_t frames = 0;
    std::vector<float> samples;  // interleaved, as sf_readf_float gives them
};

inline wave_read read_wave(const std::filesystem::path &path) {
    wave_read w;
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return w;
    w.format = info.format;
    w.channels = info.channels;
    w.rate = info.samplerate;
    w.frames = info.frames;
    w.samples.resize(static_cast<size_t>(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(f, w.samples.data(), info.frames);
    sf_close(f);
    w.ok = got == info.frames;
    return w;
}

class AudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_console([this](const std::string &line) { lines_.push_back(line); });
        rt::start();
        rt::add_plugin_folder(AUDIO_TEST_PLUGIN_DIR);
        std::string err;
        cls_ = rt::find_class("testsig~", &err);
        ASSERT_NE(cls_, nullptr) << err;
        rt::audio_settings s;
        ASSERT_TRUE(rt::audio_configure(s, &err)) << err;
    }

    void TearDown() override {
        rt::stop();
        rt::set_console(nullptr);
    }

    void *make(int channels) {
        host_atom a = long_atom(channels);
        return rt::make_object(cls_, 1, &a);
    }

    void send(void *x, const char *sel, std::vector<host_atom> atoms = {}) {
        ASSERT_TRUE(rt::send_message(x, gensym(sel), static_cast<int>(atoms.size()), atoms.data()));
    }

    // Runs the main queue until `done` holds, for at most 30 s of real time:
    // a wait for the audio thread to get somewhere, not a measure of speed.
    template <class F>
    bool run_until(F done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            rt::run_main_queue();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        rt::run_main_queue();
        return true;
    }

    std::vector<std::string> take_lines() {
        std::vector<std::string> out;
        out.swap(lines_);
        return out;
    }

    static bool has_line(const std::vector<std::string> &lines, const std::string &text) {
        for (const auto &l : lines)
            if (l == text) return true;
        return false;
    }

    host_class *cls_ = nullptr;
    std::vector<std::string> lines_;
    fixtures::temp_folder dir_{"cuedex-audio"};
};

// cuehost run on a script, with the test class's folder among its plug-in
// folders; what it printed and its exit status.
struct program_run {
    std::string out;
    int status = -1;
};

inline program_run run_cuehost(const std::filesystem::path &folder, const std::string &script,
                               const std::string &options = "") {
    const std::filesystem::path file = folder / "script.cuehost";
    {
        std::FILE *f = std::fopen(file.c_str(), "w");
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    const std::string cmd = std::string("cd '") + folder.string() + "' && '" + CUEHOST_PROGRAM + "' --plugins '" +
                            AUDIO_TEST_PLUGIN_DIR + "' " + options + " script.cuehost 2>&1";
    program_run r;
    std::FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}
