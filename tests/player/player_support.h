// What the player's tests share: a cuehost run on a script in a folder, the
// output it recorded, and libsndfile's decode of a fixture.
#pragma once

#include <sndfile.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace player_test
