// AppleDouble (and AppleSingle) files: a header and a table of entries, of
// which the resource fork (2) and the Finder information (9) matter here.
// [any thread]
#pragma once

#include <cstddef>
#include <cstdint>

namespace rt::files {

constexpr uint32_t apple_double_magic = 0x00051607;
constexpr uint32_t apple_single_magic = 0x00051600;

// True when the bytes begin with either magic number (else a bare fork).
bool is_apple_double(const uint8_t *bytes, size_t size);

struct apple_double_entries {
    bool has_fork = false;
    uint32_t fork_offset = 0;
    uint32_t fork_length = 0;
    uint32_t finder_type = 0;   // 0 when there is no Finder information
};

// 0 and the entries, or -199 when the header or an entry of interest points
// outside the file.
int16_t parse_apple_double(const uint8_t *bytes, size_t size, apple_double_entries &out);

}  // namespace rt::files
