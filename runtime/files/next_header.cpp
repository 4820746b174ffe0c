// NeXT/Sun headers: a fixed 24-byte header, an annotation up to the data
// offset, then the sound data. Big-endian as first defined; some writers
// store the whole file little-endian, the magic ".snd" then reading
// backwards, and their samples little-endian too.
#include "host/files.h"
#include "host/fourcc.h"
#include "runtime/files/byte_order.h"
#include "runtime/files/header_table.h"

namespace rt::files {

namespace {

// [any thread]
uint32_t next_content_type(const uint8_t *head, size_t n) {
    if (n < 4) return 0;
    return be32(head) == fourcc(".snd") || byte_order{false}.u32(head) == fourcc(".snd") ? fourcc("NxTS")
                                                                                     : 0;
}

// [any thread]
int16_t next_read(const file_source &file, sound_layout &l) {
    uint8_t h[24];
    if (!file.read(0, h, sizeof h)) return HOST_BAD_FORMAT_ERR;
    const bool big = be32(h) == fourcc(".snd");
    const byte_order order{big};
    if (order.u32(h) != fourcc(".snd")) return HOST_BAD_FORMAT_ERR;
    const uint32_t offset = order.u32(h + 4);
    const uint32_t size = order.u32(h + 8);
    const uint32_t encoding = order.u32(h + 12);
    l.sample_rate = order.u32(h + 16);
    l.channels = order.u32(h + 20);
    if (offset < 24) return HOST_BAD_FORMAT_ERR;
    l.data_offset = offset;
    l.data_bytes = size;
    l.data_to_end = size == 0xFFFFFFFFu;
    l.format = fourcc("NONE");
    switch (encoding) {
    case 1:
        l.format = fourcc("ulaw");
        l.sample_size = 1;
        break;
    case 2:  // 8-bit: two's complement, unlike WAVE
    case 3:
    case 4:
    case 5:
        l.sample_size = encoding - 1;
        break;
    case 6:
        l.format = fourcc("fl32");
        l.sample_size = 4;
        break;
    case 7:
        l.format = fourcc("fl64");
        l.sample_size = 8;
        break;
    case 27:
        l.format = fourcc("alaw");
        l.sample_size = 1;
        break;
    default:
        return HOST_UNIMP_ERR;
    }
    if (l.channels == 0) return HOST_BAD_FORMAT_ERR;
    // Samples of more than one byte follow the header's byte order.
    if (!big && l.sample_size > 1) l.extra_info = SOUND_LITTLE_ENDIAN;
    return HOST_NO_ERR;
}

}  // namespace

const header_reader next_reader{"NeXT/Sun", fourcc("ULAW"), next_content_type, next_read};

}  // namespace rt::files
