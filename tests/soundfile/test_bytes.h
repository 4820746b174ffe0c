// Helpers of the sound-file tests: headers built byte by byte (for the
// encodings libsndfile does not write, and for damaged files), and a decoder
// of sound data driven only by sound_info's format and extra_info.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/fourcc.h"
#include "host/sound_info.h"

namespace test_bytes {

using bytes = std::vector<uint8_t>;

struct writer {
    bytes b;
    bool big = true;

    writer &u8(uint32_t v) {
        b.push_back(uint8_t(v));
        return *this;
    }
    writer &u16(uint32_t v) {
        if (big) { u8(v >> 8); u8(v); } else { u8(v); u8(v >> 8); }
        return *this;
    }
    writer &u32(uint32_t v) {
        if (big) { u16(v >> 16); u16(v & 0xFFFF); } else { u16(v & 0xFFFF); u16(v >> 16); }
        return *this;
    }
    writer &id(const char (&s)[5]) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(s[i]));
        return *this;
    }
    writer &raw(const bytes &more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    // The 80-bit extended real of a whole, positive rate.
    writer &extended(uint64_t rate) {
        int exponent = 16383 + 63;
        uint64_t mantissa = rate;
        while (mantissa != 0 && (mantissa & (uint64_t(1) << 63)) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        if (mantissa == 0) exponent = 0;
        const bool was = big;
        big = true;
        u16(uint32_t(exponent));
        u32(uint32_t(mantissa >> 32));
        u32(uint32_t(mantissa));
        big = was;
        return *this;
    }
    // A chunk: id, size, body, pad byte after an odd size.
    writer &chunk(const char (&name)[5], const bytes &body) {
        id(name);
        u32(uint32_t(body.size()));
        raw(body);
        if (body.size() & 1) u8(0);
        return *this;
    }
    size_t size() const { return b.size(); }
};

// A RIFF WAVE file of the chunks given, in order, each padded to an even
// size; magic stands in the place of "RIFF".
inline bytes riff(const std::vector<std::pair<const char *, bytes>> &chunks, const char *magic = "RIFF") {
    writer body;
    body.big = false;
    body.id("WAVE");
    for (const auto &c : chunks) {
        for (int i = 0; i < 4; ++i) body.u8(uint8_t(c.first[i]));
        body.u32(uint32_t(c.second.size())).raw(c.second);
        if (c.second.size() & 1) body.u8(0);
    }
    writer file;
    file.big = false;
    for (int i = 0; i < 4; ++i) file.u8(uint8_t(magic[i]));
    file.u32(uint32_t(body.size())).raw(body.b);
    return file.b;
}

// AIFF-C: FORM, FVER, COMM (with the compression type and an empty name),
// SSND (offset 0, block 0) with the data.
inline bytes aifc(const char (&compression)[5], int channels, int bits, uint32_t rate,
                  uint32_t frames, const bytes &data) {
    writer comm;
    comm.u16(uint32_t(channels)).u32(frames).u16(uint32_t(bits)).extended(rate).id(compression).u8(0).u8(0);
    writer ssnd;
    ssnd.u32(0).u32(0).raw(data);
    writer body;
    body.id("AIFC");
    body.chunk("FVER", writer().u32(0xA2805140).b).chunk("COMM", comm.b).chunk("SSND", ssnd.b);
    writer file;
    file.id("FORM").u32(uint32_t(body.size())).raw(body.b);
    return file.b;
}

// WAVE of either byte order: RIFF/RIFX, "fmt " of 16 bytes (plus cbSize 0
// for tags other than PCM), "data".
inline bytes wave(bool big, uint32_t tag, int channels, int bits, uint32_t rate, const bytes &data) {
    writer fmt;
    fmt.big = big;
    const uint32_t align = uint32_t(channels) * uint32_t((bits + 7) / 8);
    fmt.u16(tag).u16(uint32_t(channels)).u32(rate).u32(rate * align).u16(align).u16(uint32_t(bits));
    if (tag != 1) fmt.u16(0);
    writer body;
    body.big = big;
    body.id("WAVE").chunk("fmt ", fmt.b).chunk("data", data);
    writer file;
    file.big = big;
    if (big) file.id("RIFX"); else file.id("RIFF");
    file.u32(uint32_t(body.size())).raw(body.b);
    return file.b;
}

// The G.711 expansions to 16-bit values.
inline int ulaw_to_linear(uint8_t u) {
    u = uint8_t(~u);
    const int t = ((u & 0x0F) << 3) + 0x84;
    const int v = t << ((u & 0x70) >> 4);
    return (u & 0x80) ? (0x84 - v) : (v - 0x84);
}
inline int alaw_to_linear(uint8_t a) {
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0) t += 8;
    else if (seg == 1) t += 0x108;
    else t = (t + 0x108) << (seg - 1);
    return (a & 0x80) ? t : -t;
}

// One sample at p, as a value in [-1, 1), decoded by the record alone.
inline double decode_sample(const uint8_t *p, const sound_info &info) {
    const bool little = (info.extra_info & SOUND_LITTLE_ENDIAN) != 0;
    const int n = info.sample_size;
    uint64_t raw = 0;
    for (int i = 0; i < n; ++i) raw = raw << 8 | p[little ? n - 1 - i : i];
    switch (info.format) {
    case fourcc("NONE"): {
        const int bits = 8 * n;
        const double scale = std::ldexp(1.0, bits - 1);
        if (info.extra_info & SOUND_UNSIGNED) return (double(raw) - scale) / scale;
        int64_t v = int64_t(raw);
        if (raw & (uint64_t(1) << (bits - 1))) v -= int64_t(uint64_t(1) << bits);
        return double(v) / scale;
    }
    case fourcc("fl32"): {
        const uint32_t w = uint32_t(raw);
        float f;
        std::memcpy(&f, &w, 4);
        return f;
    }
    case fourcc("fl64"): {
        double d;
        std::memcpy(&d, &raw, 8);
        return d;
    }
    case fourcc("ulaw"):
        return ulaw_to_linear(uint8_t(raw)) / 32768.0;
    case fourcc("alaw"):
        return alaw_to_linear(uint8_t(raw)) / 32768.0;
    default:
        return NAN;
    }
}

inline std::string code_text(uint32_t c) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char(c >> (24 - 8 * i));
    return s;
}

}  // namespace test_bytes
