#include "sound_writers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace demo {
namespace {

using bytes = std::vector<uint8_t>;

void put_be16(bytes &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_be32(bytes &out, uint32_t v) {
    put_be16(out, v >> 16);
    put_be16(out, v);
}

void put_le16(bytes &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_le24(bytes &out, uint32_t v) {
    put_le16(out, v);
    out.push_back(static_cast<uint8_t>(v >> 16));
}

void put_le32(bytes &out, uint32_t v) {
    put_le16(out, v);
    put_le16(out, v >> 16);
}

// A four-character code is written as its characters, first one first. (Byte
// by byte: GCC 12 at -O2 takes a range insert of four bytes here for an
// overflow.)
void put_code(bytes &out, const char (&code)[5]) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(code[i]));
}

void put_bytes(bytes &out, const bytes &data) { out.insert(out.end(), data.begin(), data.end()); }

// AIFF and WAVE chunks alike: id, size, data, and a pad byte after an odd
// size. The size word is the caller's byte order.
void put_chunk(bytes &out, const char (&id)[5], const bytes &body, bool big_endian) {
    put_code(out, id);
    const auto size = static_cast<uint32_t>(body.size());
    big_endian ? put_be32(out, size) : put_le32(out, size);
    put_bytes(out, body);
    if (body.size() % 2) out.push_back(0);
}

// A Pascal string as AIFF-C writes it: the length byte, the characters, and a
// pad byte so that the whole takes an even number of bytes.
void put_pascal(bytes &out, const char *text) {
    const size_t n = std::min<size_t>(std::strlen(text), 255);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), text, text + n);
    if ((n + 1) % 2) out.push_back(0);
}

int16_t to_int16(float x) {
    const double v = std::clamp(static_cast<double>(x), -1.0, 1.0);
    return static_cast<int16_t>(std::lrint(v * 32767.0));
}

int32_t to_int24(float x) {
    const double v = std::clamp(static_cast<double>(x), -1.0, 1.0);
    return static_cast<int32_t>(std::lrint(v * 8388607.0));
}

uint32_t float_bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

bytes samples_be16(const sound &s) {
    bytes out;
    out.reserve(s.samples.size() * 2);
    for (float x : s.samples) put_be16(out, static_cast<uint16_t>(to_int16(x)));
    return out;
}

// A whole AIFF or AIFF-C file: FORM, its size, the form type, the chunks.
bytes form(const char (&type)[5], const bytes &chunks) {
    bytes out;
    put_code(out, "FORM");
    put_be32(out, static_cast<uint32_t>(4 + chunks.size()));
    put_code(out, type);
    put_bytes(out, chunks);
    return out;
}

// COMM's common part: channels, frames, bits per sample, rate.
bytes comm_common(const sound &s, int bits) {
    bytes comm;
    put_be16(comm, static_cast<uint32_t>(s.channels));
    put_be32(comm, static_cast<uint32_t>(s.frames()));
    put_be16(comm, static_cast<uint32_t>(bits));
    put_extended(comm, s.sample_rate);
    return comm;
}

// SSND with offset 0 and block size 0: the first frame follows at once.
bytes ssnd(const bytes &data) {
    bytes body;
    put_be32(body, 0);
    put_be32(body, 0);
    put_bytes(body, data);
    return body;
}

// A resource fork with one type, "STR ", holding the texts in id order.
bytes resource_fork(const std::vector<std::pair<int16_t, std::string>> &strings) {
    constexpr uint32_t data_offset = 256;  // the header and the reserved bytes before the data
    bytes data;
    std::vector<uint32_t> offsets;
    for (const auto &[id, text] : strings) {
        offsets.push_back(static_cast<uint32_t>(data.size()));
        const size_t n = std::min<size_t>(text.size(), 255);
        put_be32(data, static_cast<uint32_t>(n + 1));
        data.push_back(static_cast<uint8_t>(n));
        data.insert(data.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    }

    constexpr uint32_t type_list_offset = 28;  // from the start of the map
    const auto count = static_cast<uint32_t>(strings.size());
    const uint32_t ref_list_offset = 2 + 8;    // from the start of the type list: its count word and one type
    const uint32_t name_list_offset = type_list_offset + ref_list_offset + 12 * count;
    const uint32_t map_offset = data_offset + static_cast<uint32_t>(data.size());
    const uint32_t map_length = name_list_offset;  // no names

    bytes header;
    put_be32(header, data_offset);
    put_be32(header, map_offset);
    put_be32(header, static_cast<uint32_t>(data.size()));
    put_be32(header, map_length);

    bytes map = header;  // the map starts with a copy of the header
    put_be32(map, 0);    // next map
    put_be16(map, 0);    // file reference
    put_be16(map, 0);    // attributes
    put_be16(map, type_list_offset);
    put_be16(map, name_list_offset);
    put_be16(map, 0);    // one type
    put_code(map, "STR ");
    put_be16(map, count - 1);
    put_be16(map, ref_list_offset);
    for (size_t i = 0; i < strings.size(); ++i) {
        put_be16(map, static_cast<uint16_t>(strings[i].first));
        put_be16(map, 0xFFFF);  // no name
        map.push_back(0);       // attributes
        map.push_back(static_cast<uint8_t>(offsets[i] >> 16));
        map.push_back(static_cast<uint8_t>(offsets[i] >> 8));
        map.push_back(static_cast<uint8_t>(offsets[i]));
        put_be32(map, 0);       // reserved
    }

    bytes out = header;
    out.resize(data_offset, 0);
    put_bytes(out, data);
    put_bytes(out, map);
    return out;
}

}  // namespace

void put_extended(bytes &out, double value) {
    uint16_t sign_exponent = 0;
    uint64_t mantissa = 0;
    if (value < 0) {
        sign_exponent = 0x8000;
        value = -value;
    }
    if (value > 0 && std::isfinite(value)) {
        int e = 0;
        const double f = std::frexp(value, &e);  // value = f * 2^e, f in [0.5, 1)
        // The mantissa's top bit is the integer bit, which f's first bit becomes.
        mantissa = static_cast<uint64_t>(std::ldexp(f, 64));
        sign_exponent = static_cast<uint16_t>(sign_exponent | (16383 + e - 1));
    }
    put_be16(out, sign_exponent);
    put_be32(out, static_cast<uint32_t>(mantissa >> 32));
    put_be32(out, static_cast<uint32_t>(mantissa));
}

uint8_t mulaw_byte(int16_t sample) {
    constexpr int bias = 0x84;
    constexpr int clip = 32635;
    int pcm = sample;
    const int sign = pcm < 0 ? 0x80 : 0;
    if (sign) pcm = -pcm;
    pcm = std::min(pcm, clip) + bias;
    int exponent = 7;
    for (int mask = 0x4000; !(pcm & mask) && exponent > 0; mask >>= 1) --exponent;
    const int mantissa = (pcm >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

bytes aiff_pcm16(const sound &s) {
    bytes chunks;
    put_chunk(chunks, "COMM", comm_common(s, 16), true);
    put_chunk(chunks, "SSND", ssnd(samples_be16(s)), true);
    return form("AIFF", chunks);
}

bytes aifc(const sound &s, aifc_encoding encoding) {
    const bool is_float = encoding == aifc_encoding::fl32;
    bytes fver;
    put_be32(fver, 0xA2805140);  // the one AIFF-C version there is
    bytes comm = comm_common(s, is_float ? 32 : 16);
    if (is_float) {
        put_code(comm, "fl32");
        put_pascal(comm, "32-bit floating point");
    } else {
        put_code(comm, "sowt");
        put_pascal(comm, "little-endian 16-bit integer");
    }
    bytes data;
    data.reserve(s.samples.size() * 4);
    for (float x : s.samples) {
        if (is_float)
            put_be32(data, float_bits(std::clamp(x, -1.0f, 1.0f)));
        else
            put_le16(data, static_cast<uint16_t>(to_int16(x)));
    }
    bytes chunks;
    put_chunk(chunks, "FVER", fver, true);
    put_chunk(chunks, "COMM", comm, true);
    put_chunk(chunks, "SSND", ssnd(data), true);
    return form("AIFC", chunks);
}

bytes wave_pcm(const sound &s, int bits) {
    const int sample_bytes = bits / 8;
    const int block = s.channels * sample_bytes;
    bytes fmt;
    put_le16(fmt, 1);  // integer PCM
    put_le16(fmt, static_cast<uint32_t>(s.channels));
    put_le32(fmt, static_cast<uint32_t>(s.sample_rate));
    put_le32(fmt, static_cast<uint32_t>(s.sample_rate * block));
    put_le16(fmt, static_cast<uint32_t>(block));
    put_le16(fmt, static_cast<uint32_t>(bits));
    bytes data;
    data.reserve(s.samples.size() * static_cast<size_t>(sample_bytes));
    for (float x : s.samples) {
        if (bits == 24)
            put_le24(data, static_cast<uint32_t>(to_int24(x)));
        else
            put_le16(data, static_cast<uint16_t>(to_int16(x)));
    }
    bytes chunks;
    put_chunk(chunks, "fmt ", fmt, false);
    put_chunk(chunks, "data", data, false);
    bytes out;
    put_code(out, "RIFF");
    put_le32(out, static_cast<uint32_t>(4 + chunks.size()));
    put_code(out, "WAVE");
    put_bytes(out, chunks);
    return out;
}

bytes next_sun(const sound &s, next_encoding encoding, const std::string &annotation) {
    bytes data;
    for (float x : s.samples) {
        if (encoding == next_encoding::mulaw)
            data.push_back(mulaw_byte(to_int16(x)));
        else
            put_be16(data, static_cast<uint16_t>(to_int16(x)));
    }
    // The annotation ends with a zero byte and fills the header to a whole
    // number of 4-byte words.
    bytes note(annotation.begin(), annotation.end());
    do note.push_back(0);
    while (note.size() % 4);
    bytes out;
    put_code(out, ".snd");
    put_be32(out, static_cast<uint32_t>(24 + note.size()));
    put_be32(out, static_cast<uint32_t>(data.size()));
    put_be32(out, encoding == next_encoding::mulaw ? 1 : 3);
    put_be32(out, static_cast<uint32_t>(s.sample_rate));
    put_be32(out, static_cast<uint32_t>(s.channels));
    put_bytes(out, note);
    put_bytes(out, data);
    return out;
}

bytes sd2_data_fork(const sound &s) { return samples_be16(s); }

bytes sd2_apple_double(const sound &s) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%d.000000", s.sample_rate);
    const bytes fork = resource_fork({
        {1000, "2"},  // bytes per sample
        {1001, rate},
        {1002, std::to_string(s.channels)},
    });

    bytes finder(32, 0);
    std::memcpy(finder.data(), "Sd2f", 4);      // file type
    std::memcpy(finder.data() + 4, "cuex", 4);  // creator: this demo

    constexpr uint32_t entries = 2;
    constexpr uint32_t header_size = 4 + 4 + 16 + 2 + 12 * entries;
    const uint32_t finder_offset = header_size;
    const uint32_t fork_offset = finder_offset + static_cast<uint32_t>(finder.size());

    bytes out;
    put_be32(out, 0x00051607);  // AppleDouble
    put_be32(out, 0x00020000);
    out.resize(out.size() + 16, 0);
    put_be16(out, entries);
    put_be32(out, 9);  // Finder information
    put_be32(out, finder_offset);
    put_be32(out, static_cast<uint32_t>(finder.size()));
    put_be32(out, 2);  // resource fork
    put_be32(out, fork_offset);
    put_be32(out, static_cast<uint32_t>(fork.size()));
    put_bytes(out, finder);
    put_bytes(out, fork);
    return out;
}

bool write_file(const std::filesystem::path &path, const bytes &data, std::string *err) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (f) f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (f) f.close();
    if (!f) {
        *err = "cannot write " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace demo
