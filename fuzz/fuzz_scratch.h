// A scratch folder of the fuzzing process, and writing an input into it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fuzz {

inline const std::string &scratch_folder() {
    // Never destroyed, so that the exit handler below can still use it.
    static const std::string &folder = *new std::string([] {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/cuedex-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) abort();
        // Removed when the fuzzer exits normally (a crash leaves it for a look).
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_folder(), ec);
        });
        return pattern;
    }());
    return folder;
}

inline void write_input(const std::string &file, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) abort();
    if (size != 0 && std::fwrite(data, 1, size, f) != size) abort();
    std::fclose(f);
}

}  // namespace fuzz
