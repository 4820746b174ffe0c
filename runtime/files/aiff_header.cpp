// AIFF and AIFF-C headers (big-endian): COMM gives the layout, SSND the data.
#include <cstring>

#include "host/files.h"
#include "host/fourcc.h"
#include "runtime/files/byte_order.h"
#include "runtime/files/chunk_walk.h"
#include "runtime/files/header_table.h"

namespace rt::files {

namespace {

// [any thread]
uint32_t aiff_content_type(const uint8_t *head, size_t n) {
    if (n < 12 || be32(head) != fourcc("FORM")) return 0;
    const uint32_t form = be32(head + 8);
    return form == fourcc("AIFF") || form == fourcc("AIFC") ? form : 0;
}

// The sample encoding of an AIFF-C compression type, from the bits per sample
// for the integer types. False for a type we cannot read as frames (the
// packet-compressed ones, ima4, MAC3, GSM and the like, and anything unknown).
// [any thread]
bool aifc_encoding(uint32_t compression, uint32_t bits, sound_layout &l) {
    const uint32_t bytes = (bits + 7) / 8;
    switch (compression) {
    case fourcc("NONE"):
    case fourcc("twos"):
        l.format = fourcc("NONE");
        l.sample_size = bytes;
        return bits >= 1 && bits <= 32;
    case fourcc("sowt"):
        l.format = fourcc("NONE");
        l.sample_size = bytes;
        l.extra_info = SOUND_LITTLE_ENDIAN;
        return bits >= 1 && bits <= 32;
    case fourcc("in24"):
        l.format = fourcc("NONE");
        l.sample_size = 3;
        return true;
    case fourcc("in32"):
        l.format = fourcc("NONE");
        l.sample_size = 4;
        return true;
    // The little-endian twins of in24 and in32 that some writers use
    // (libsndfile among them): byte-reversed names for byte-reversed data.
    case fourcc("42n1"):
        l.format = fourcc("NONE");
        l.sample_size = 3;
        l.extra_info = SOUND_LITTLE_ENDIAN;
        return true;
    case fourcc("23ni"):
        l.format = fourcc("NONE");
        l.sample_size = 4;
        l.extra_info = SOUND_LITTLE_ENDIAN;
        return true;
    case fourcc("raw "):
        // 8-bit offset binary, whatever bits per sample says.
        l.format = fourcc("NONE");
        l.sample_size = 1;
        l.extra_info = SOUND_UNSIGNED;
        return true;
    case fourcc("fl32"):
    case fourcc("FL32"):
        l.format = fourcc("fl32");
        l.sample_size = 4;
        return true;
    case fourcc("fl64"):
    case fourcc("FL64"):
        l.format = fourcc("fl64");
        l.sample_size = 8;
        return true;
    case fourcc("ulaw"):
    case fourcc("ULAW"):
        l.format = fourcc("ulaw");
        l.sample_size = 1;
        return true;
    case fourcc("alaw"):
    case fourcc("ALAW"):
        l.format = fourcc("alaw");
        l.sample_size = 1;
        return true;
    default:
        return false;
    }
}

// [any thread]
int16_t aiff_read(const file_source &file, sound_layout &l) {
    uint8_t head[12];
    if (!file.read(0, head, sizeof head)) return HOST_BAD_FORMAT_ERR;
    const uint32_t form = aiff_content_type(head, sizeof head);
    if (form == 0) return HOST_BAD_FORMAT_ERR;
    const bool aifc = form == fourcc("AIFC");

    bool have_comm = false, have_ssnd = false, ssnd_open = false;
    int16_t err = HOST_NO_ERR;
    uint8_t comm[22] = {};
    const int16_t walked = walk_chunks(file, 12, byte_order{true}, [&](const chunk &c) {
        if (c.id == fourcc("COMM") && !have_comm) {
            const uint32_t need = aifc ? 22 : 18;
            if (c.size < need || !file.read(c.body, comm, need)) {
                err = HOST_BAD_FORMAT_ERR;
                return false;
            }
            have_comm = true;
        } else if (c.id == fourcc("SSND") && !have_ssnd) {
            uint8_t s[8];
            if (c.size == 0) {
                // A writer that never came back to write the size: the
                // sound data runs to the end of the file, within the frames
                // COMM states. Nothing after it can be found, so COMM must
                // have come first.
                if (!have_comm || !file.read(c.body, s, sizeof s)) {
                    err = HOST_BAD_FORMAT_ERR;
                    return false;
                }
                l.data_offset = c.body + 8 + be32(s);
                l.data_to_end = true;
                ssnd_open = true;
                have_ssnd = true;
                return false;
            }
            if (c.size < 8 || !file.read(c.body, s, sizeof s)) {
                err = HOST_BAD_FORMAT_ERR;
                return false;
            }
            const uint32_t offset = be32(s);
            if (offset > c.size - 8) {
                err = HOST_BAD_FORMAT_ERR;
                return false;
            }
            l.data_offset = c.body + 8 + offset;
            l.data_bytes = c.size - 8 - offset;
            have_ssnd = true;
        }
        return !(have_comm && have_ssnd);
    });
    if (err != HOST_NO_ERR) return err;
    if (walked != HOST_NO_ERR) return walked;
    if (!have_comm || !have_ssnd) return HOST_BAD_FORMAT_ERR;

    l.channels = be16(comm);  // read as unsigned: a negative count is refused as huge
    if (int16_t(be16(comm)) <= 0) return HOST_BAD_FORMAT_ERR;
    const uint32_t bits = be16(comm + 6);
    if (int16_t(bits) <= 0) return HOST_BAD_FORMAT_ERR;
    l.sample_rate = extended80(comm + 8);
    const uint32_t compression = aifc ? be32(comm + 18) : fourcc("NONE");
    if (!aifc_encoding(compression, bits, l)) return HOST_UNIMP_ERR;
    if (ssnd_open) {
        // To the end of the file, but never past the frames COMM declares.
        const uint64_t frames = be32(comm + 2);
        l.data_bytes = frames * l.channels * l.sample_size;
        l.data_to_end = false;
    }
    return HOST_NO_ERR;
}

}  // namespace

const header_reader aiff_reader{"AIFF", fourcc("AIFF"), aiff_content_type, aiff_read};

}  // namespace rt::files
