// The walk over the chunks of an IFF-style file (AIFF, WAVE): an id, a
// 32-bit size, the data, a pad byte after odd sizes. Bounded by the file's
// real length rather than the form's stated size, which streamed and cut-off
// files get wrong. Every step moves forward by at least the 8-byte chunk
// header, and the walk stops at max_chunks, so it always ends. [any thread]
#pragma once

#include <cstdint>

#include "host/files.h"
#include "runtime/files/byte_order.h"
#include "runtime/files/file_source.h"
#include "runtime/files/header_table.h"

namespace rt::files {

struct chunk {
    uint32_t id;          // four-character code, first character high
    uint32_t size;        // as stated; may run past the end of the file
    uint64_t body;        // offset of its data
};

// Calls visit(chunk) for each chunk header that is wholly in the file, from
// `start`, until visit returns false or the file ends. 0, or -208 when the
// walk meets more than max_chunks chunks.
template <class Visit>
int16_t walk_chunks(const file_source &file, uint64_t start, byte_order order, Visit visit) {
    uint64_t pos = start;
    for (int n = 0; pos <= file.size() && file.size() - pos >= 8; ++n) {
        if (n == max_chunks) return HOST_BAD_FORMAT_ERR;
        uint8_t h[8];
        if (!file.read(pos, h, sizeof h)) return HOST_IO_ERR;
        const chunk c{be32(h), order.u32(h + 4), pos + 8};
        if (!visit(c)) break;
        pos = c.body + c.size + (c.size & 1u);  // 64-bit: cannot wrap
    }
    return HOST_NO_ERR;
}

}  // namespace rt::files
