// What the player's tests share: a cuehost run on a script in a folder, the
// output it recorded, and libsndfile's decode of a fixture.
#pragma once

#include <sndfile.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sinc_reference.h"

namespace player_test {

struct run_result {
    std::vector<std::string> lines;
    int status = -1;

    int count(const std::string &line) const {
        int n = 0;
        for (const auto &l : lines) n += l == line;
        return n;
    }
    bool any_starting(const std::string &prefix) const {
        for (const auto &l : lines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::string text() const {
        std::string t;
        for (const auto &l : lines) t += l + "\n";
        return t;
    }
};

// Runs cuehost in the folder on the script (the folder is on its search
// path), with the options.
inline run_result run_script(const std::filesystem::path &folder, const std::string &script,
                             const std::string &options = "") {
    const std::filesystem::path file = folder / "play.cuehost";
    {
        std::ofstream out(file);
        out << script;
    }
    const std::string cmd = "cd '" + folder.string() + "' && '" + CUEHOST_PROGRAM + "' " + options +
                            " play.cuehost 2>&1";
    run_result r;
    std::FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) r.lines.push_back(line);
    return r;
}

// A sound as libsndfile decodes it with sf_readf_float: frames x channels.
struct decoded {
    int channels = 0;
    int rate = 0;
    std::vector<float> samples;
    int64_t frames() const { return channels > 0 ? static_cast<int64_t>(samples.size()) / channels : 0; }
    float at(int64_t frame, int channel) const { return samples[frame * channels + channel]; }
};

inline decoded decode(const std::filesystem::path &path) {
    decoded d;
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return d;
    d.channels = info.channels;
    d.rate = info.samplerate;
    d.samples.resize(static_cast<size_t>(info.frames) * info.channels);
    const sf_count_t got = sf_readf_float(f, d.samples.data(), info.frames);
    d.samples.resize(static_cast<size_t>(got) * info.channels);
    sf_close(f);
    return d;
}

// The value of key=VALUE in the line, or -1.
inline long field(const std::string &line, const std::string &key) {
    const std::string k = " " + key + "=";
    const size_t at = line.find(k);
    if (at == std::string::npos) return -1;
    return std::stol(line.substr(at + k.size()));
}

inline std::string line_starting(const run_result &r, const std::string &prefix) {
    for (const auto &l : r.lines)
        if (l.rfind(prefix, 0) == 0) return l;
    return "";
}

// What the two kernels give at position p of the frames y(i) (any callable
// from a frame index to a sample), worked out in doubles from their
// definitions: `interp fast`, the 4-point Lagrange through the frames at
// -1, 0, 1, 2; `interp best`, its cosine series (48 frames each side below
// speed 0.9, 24 from there to 1, stretched by the speed above it, so is its
// cut-off divided), its weights scaled to sum to 1. Nothing is held to
// [-1, 1].
template <class Y>
double lagrange_at(Y y, double p) {
    const double fl = std::floor(p);
    const auto i = static_cast<int64_t>(fl);
    const double t = p - fl;
    return -t * (t - 1) * (t - 2) / 6 * y(i - 1) + (t + 1) * (t - 1) * (t - 2) / 2 * y(i) -
           (t + 1) * t * (t - 2) / 2 * y(i + 1) + (t + 1) * t * (t - 1) / 6 * y(i + 2);
}

// `interp best` at position p from the formula: the cosine series of 2 x 48
// taps, stretched by the speed above 1; from speed 0.9 (as a float) to 1
// the one of 2 x 24 taps (the terms player/sinc_terms.h holds).
template <class Y>
double sinc_at(Y y, double p, double speed) {
    const double s = std::fabs(speed);
    const bool near = s >= static_cast<double>(0.9f) && s <= 1.0;
    const int half = near ? 24 : 48;
    const double c = s > 1 ? s : 1;
    const auto span = static_cast<int64_t>(std::ceil(half * c));
    const auto i = static_cast<int64_t>(std::floor(p));
    double sum = 0, weights = 0;
    for (int64_t n = i - span + 1; n <= i + span; ++n) {
        const double w = test_support::sinc_prototype((p - static_cast<double>(n)) / c / half, near);
        sum += w * y(n);
        weights += w;
    }
    return sum / weights;
}

}  // namespace player_test
