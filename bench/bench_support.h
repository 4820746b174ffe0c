// What the benchmark programs share: a temporary folder of sound files
// written with libsndfile, and the runtime started on the calling thread.
#pragma once

#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace bench {

// A folder under /tmp, made unique, and removed with everything in it.
class temp_folder {
public:
    temp_folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cuedex-bench.XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("cuedex bench: mkdtemp");
            std::exit(1);
        }
        path_ = pattern;
    }
    ~temp_folder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_folder(const temp_folder &) = delete;
    temp_folder &operator=(const temp_folder &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes frames of a changing pattern in the libsndfile format given; exits
// when the file cannot be written, since no figure would mean anything then.
inline void write_sound(const std::filesystem::path &file, int format, int channels, int rate, int frames) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(file.c_str(), SFM_WRITE, &info);
    if (!f) {
        std::fprintf(stderr, "cuedex bench: cannot write %s: %s\n", file.c_str(), sf_strerror(nullptr));
        std::exit(1);
    }
    std::vector<int> samples(static_cast<size_t>(frames) * static_cast<size_t>(channels));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int>(static_cast<uint32_t>(i) * 2654435761u);
    sf_write_int(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

// Console lines are counted, not shown, so that the figures stay readable; a
// benchmark checks the count of error lines it expects (none).
struct quiet_console {
    int errors = 0;
    quiet_console() {
        rt::set_console([this](const std::string &line) {
            if (line.rfind("error: ", 0) == 0) {
                if (errors++ == 0) std::fprintf(stderr, "cuedex bench: first error line: %s\n", line.c_str());
            }
        });
    }
    ~quiet_console() { rt::set_console(nullptr); }
};

}  // namespace bench
