// WAVE headers: RIFF (little-endian) and its big-endian twin RIFX; "fmt "
// gives the layout, "data" the sound data. RF64 is recognised as WAVE but
// refused: its 64-bit sizes do not fit the record.
#include "host/files.h"
#include "host/fourcc.h"
#include "runtime/files/byte_order.h"
#include "runtime/files/chunk_walk.h"
#include "runtime/files/header_table.h"

namespace rt::files {

namespace {

enum : uint32_t {
    tag_pcm = 1,
    tag_float = 3,
    tag_alaw = 6,
    tag_mulaw = 7,
    tag_extensible = 0xFFFE,
};

// [any thread]
uint32_t wave_content_type(const uint8_t *head, size_t n) {
    if (n < 12 || be32(head + 8) != fourcc("WAVE")) return 0;
    const uint32_t riff = be32(head);
    return riff == fourcc("RIFF") || riff == fourcc("RIFX") || riff == fourcc("RF64")
               ? fourcc("WAVE")
               : 0;
}

// A standard sub-format GUID, {TAG-0000-0010-8000-00AA00389B71}, with its
// three leading fields in the file's byte order. The tag, or -1.
// [any thread]
int32_t standard_guid_tag(const uint8_t *g, byte_order order) {
    static const uint8_t tail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    const uint32_t data1 = order.u32(g);
    if (data1 > 0xFFFF || order.u16(g + 4) != 0 || order.u16(g + 6) != 0x0010) return -1;
    for (int i = 0; i < 8; ++i)
        if (g[8 + i] != tail[i]) return -1;
    return int32_t(data1);
}

// [any thread]
int16_t wave_encoding(uint32_t tag, uint32_t bits, bool big, sound_layout &l) {
    const int32_t order = big ? 0 : SOUND_LITTLE_ENDIAN;
    switch (tag) {
    case tag_pcm:
        if (bits == 0) return HOST_BAD_FORMAT_ERR;
        if (bits > 32) return HOST_UNIMP_ERR;
        l.format = fourcc("NONE");
        l.sample_size = (bits + 7) / 8;
        // 8-bit WAVE is offset binary in both byte orders.
        l.extra_info = order | (l.sample_size == 1 ? SOUND_UNSIGNED : 0);
        return HOST_NO_ERR;
    case tag_float:
        if (bits != 32 && bits != 64) return HOST_UNIMP_ERR;
        l.format = bits == 32 ? fourcc("fl32") : fourcc("fl64");
        l.sample_size = bits / 8;
        l.extra_info = order;
        return HOST_NO_ERR;
    case tag_alaw:
    case tag_mulaw:
        if (bits != 8) return HOST_UNIMP_ERR;
        l.format = tag == tag_alaw ? fourcc("alaw") : fourcc("ulaw");
        l.sample_size = 1;
        l.extra_info = 0;
        return HOST_NO_ERR;
    default:
        return HOST_UNIMP_ERR;
    }
}

// Whether a chunk starts at pos: a header of four printable characters and
// a size that fits in the file. Sound data seldom looks like that, and a
// streamed file's data never has a chunk behind it. [any thread]
bool chunk_follows(const file_source &file, uint64_t pos, byte_order order) {
    if (pos > file.size() || file.size() - pos < 8) return false;
    uint8_t h[8];
    if (!file.read(pos, h, sizeof h)) return false;
    for (int i = 0; i < 4; ++i)
        if (h[i] < 0x20 || h[i] > 0x7E) return false;
    return order.u32(h + 4) <= file.size() - pos - 8;
}

// [any thread]
int16_t wave_read(const file_source &file, sound_layout &l) {
    uint8_t head[12];
    if (!file.read(0, head, sizeof head) || wave_content_type(head, sizeof head) == 0)
        return HOST_BAD_FORMAT_ERR;
    if (be32(head) == fourcc("RF64")) return HOST_UNIMP_ERR;
    const bool big = be32(head) == fourcc("RIFX");
    const byte_order order{big};

    bool have_fmt = false, have_data = false;
    int16_t err = HOST_NO_ERR;
    uint8_t fmt[40] = {};
    uint32_t fmt_size = 0;
    const int16_t walked = walk_chunks(file, 12, order, [&](const chunk &c) {
        if (c.id == fourcc("fmt ") && !have_fmt) {
            fmt_size = c.size < sizeof fmt ? c.size : uint32_t(sizeof fmt);
            if (c.size < 16 || !file.read(c.body, fmt, fmt_size)) {
                err = HOST_BAD_FORMAT_ERR;
                return false;
            }
            have_fmt = true;
        } else if (c.id == fourcc("data") && !have_data) {
            l.data_offset = c.body;
            l.data_bytes = c.size;
            // A streamed file that never came back to write the size. Size
            // 0 means that only when "data" is the last chunk: a chunk after
            // an empty "data" says the data really is empty.
            l.data_to_end = (c.size == 0 && !chunk_follows(file, c.body, order)) || c.size == 0xFFFFFFFFu;
            have_data = true;
        }
        return !(have_fmt && have_data);
    });
    if (err != HOST_NO_ERR) return err;
    if (walked != HOST_NO_ERR) return walked;
    if (!have_fmt || !have_data) return HOST_BAD_FORMAT_ERR;

    uint32_t tag = order.u16(fmt);
    l.channels = order.u16(fmt + 2);
    l.sample_rate = order.u32(fmt + 4);
    const uint32_t block_align = order.u16(fmt + 12);
    const uint32_t bits = order.u16(fmt + 14);
    if (tag == tag_extensible) {
        // cbSize 22: valid bits, channel mask, then the sub-format GUID.
        if (fmt_size < 40 || order.u16(fmt + 16) < 22) return HOST_BAD_FORMAT_ERR;
        const int32_t sub = standard_guid_tag(fmt + 24, order);
        if (sub < 0 || uint32_t(sub) == tag_extensible) return HOST_UNIMP_ERR;
        tag = uint32_t(sub);
    }
    if (l.channels == 0) return HOST_BAD_FORMAT_ERR;
    const int16_t enc = wave_encoding(tag, bits, big, l);
    if (enc != HOST_NO_ERR) return enc;
    // A block alignment wider than the samples the bits give (24 bits with
    // an alignment of 4, 8 bits with 2): the samples would be read with a
    // width they do not have, or at the wrong step, since the record knows
    // one width only. Such a file is refused; a narrower alignment, which
    // cannot place the samples at all, is left to the width the bits give.
    const uint64_t implied = uint64_t(l.channels) * l.sample_size;
    if (block_align > implied)
        return refuse(l, HOST_UNIMP_ERR, "block align %u is wider than %u channel%s of %u-bit samples",
                      block_align, l.channels, l.channels == 1 ? "" : "s", bits);
    return HOST_NO_ERR;
}

}  // namespace

const header_reader wave_reader{"WAVE", fourcc("WAVE"), wave_content_type, wave_read};

}  // namespace rt::files
