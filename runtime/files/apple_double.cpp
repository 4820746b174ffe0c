/*
 * Finds the resource fork and the Finder type in an AppleDouble or AppleSingle file held in
 * memory. The parser checks the header, then the table's size, then each wanted entry's range, and
 * copies no fork data: it gives offsets into the caller's bytes.
 */
#include "runtime/files/apple_double.h"

#include "host/files.h"
#include "runtime/files/byte_order.h"

namespace rt::files {

// [any thread]
bool is_apple_double(const uint8_t *bytes, size_t size) {
    if (bytes == nullptr || size < 4) return false;
    const uint32_t magic = be32(bytes);
    return magic == apple_double_magic || magic == apple_single_magic;
}

// [any thread]
int16_t parse_apple_double(const uint8_t *bytes, size_t size, apple_double_entries &out) {
    out = {};
    constexpr size_t header = 26;  // magic, version, 16 bytes of filler, entry count
    if (!is_apple_double(bytes, size) || size < header) return HOST_MAP_READ_ERR;
    const uint32_t version = be32(bytes + 4);
    if (version != 0x00010000 && version != 0x00020000) return HOST_MAP_READ_ERR;
    const uint64_t count = be16(bytes + 24);
    // The size check above keeps size - header from wrapping; two entries need at least 26 + 24 =
    // 50 bytes.
    if (count * 12 > size - header) return HOST_MAP_READ_ERR;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t *e = bytes + header + i * 12;
        const uint32_t id = be32(e);
        const uint64_t offset = be32(e + 4);
        const uint64_t length = be32(e + 8);
        if (id != 2 && id != 9) continue;
        // Comparing offset first keeps size - offset from wrapping.
        if (offset > size || length > size - offset) return HOST_MAP_READ_ERR;
        if (id == 2 && !out.has_fork) {
            out.has_fork = true;
            out.fork_offset = uint32_t(offset);
            out.fork_length = uint32_t(length);
        } else if (id == 9 && length >= 4 && out.finder_type == 0) {
            out.finder_type = be32(bytes + offset);
        }
    }
    return HOST_NO_ERR;
}

}  // namespace rt::files
