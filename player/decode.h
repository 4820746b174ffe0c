// Sound data to 32-bit floats, sample for sample as libsndfile's
// sf_readf_float gives them (normalised): an integer of B bits becomes
// (float) value × 2^-(B-1), formed the way libsndfile forms it (24-bit
// values shifted to the top of 32 bits, so every step is exact but the
// int-to-float of 32-bit values, which rounds to nearest in both); floats are
// copied bit for bit; doubles are narrowed with (float); mu-law and A-law go
// through the G.711 tables (16-bit values) and × 2^-15.
//
// Every routine here is [any thread]: no allocation, no lock, no call out.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/sound_info.h"

namespace player {

enum class encoding : uint8_t {
    none,  // not one this player decodes
    s8, u8,
    s16be, s16le, s24be, s24le, s32be, s32le,
    f32be, f32le, f64be, f64le,
    ulaw, alaw,
};

// The encoding of a file entry's `format`, `extra_info` and `sample_size`.
// [any thread]
inline encoding encoding_of(uint32_t format, int32_t extra_info, int32_t sample_size) {
    const bool le = (extra_info & SOUND_LITTLE_ENDIAN) != 0;
    const bool uns = (extra_info & SOUND_UNSIGNED) != 0;
    auto code = [](const char (&s)[5]) {
        return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
               uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
    };
    if (format == code("NONE")) {
        if (uns) return sample_size == 1 ? encoding::u8 : encoding::none;
        switch (sample_size) {
        case 1: return encoding::s8;
        case 2: return le ? encoding::s16le : encoding::s16be;
        case 3: return le ? encoding::s24le : encoding::s24be;
        case 4: return le ? encoding::s32le : encoding::s32be;
        default: return encoding::none;
        }
    }
    if (format == code("fl32") && sample_size == 4) return le ? encoding::f32le : encoding::f32be;
    if (format == code("fl64") && sample_size == 8) return le ? encoding::f64le : encoding::f64be;
    if (format == code("ulaw") && sample_size == 1) return encoding::ulaw;
    if (format == code("alaw") && sample_size == 1) return encoding::alaw;
    return encoding::none;
}

namespace detail {

// G.711 expansions to 16-bit values (the classic reference routines).
constexpr int16_t ulaw_value(uint8_t u) {
    const int v = static_cast<uint8_t>(~u);
    const int exponent = (v >> 4) & 7;
    const int t = (((v & 0x0F) << 3) + 0x84) << exponent;
    return static_cast<int16_t>((v & 0x80) ? (0x84 - t) : (t - 0x84));
}

constexpr int16_t alaw_value(uint8_t a) {
    const int v = a ^ 0x55;
    int t = (v & 0x0F) << 4;
    const int seg = (v & 0x70) >> 4;
    if (seg == 0) t += 8;
    else if (seg == 1) t += 0x108;
    else t = (t + 0x108) << (seg - 1);
    return static_cast<int16_t>((v & 0x80) ? t : -t);
}

struct g711_tables {
    float ulaw[256];
    float alaw[256];
    constexpr g711_tables() : ulaw(), alaw() {
        for (int i = 0; i < 256; ++i) {
            ulaw[i] = static_cast<float>(ulaw_value(static_cast<uint8_t>(i))) * (1.0f / 32768.0f);
            alaw[i] = static_cast<float>(alaw_value(static_cast<uint8_t>(i))) * (1.0f / 32768.0f);
        }
    }
};
inline constexpr g711_tables g711{};

inline uint32_t be32(const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint32_t le32(const unsigned char *p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[0]);
}
inline uint64_t be64(const unsigned char *p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
inline uint64_t le64(const unsigned char *p) { return uint64_t(le32(p + 4)) << 32 | le32(p); }

// One sample. [any thread]
template <encoding E>
inline float sample(const unsigned char *p) {
    if constexpr (E == encoding::s8) {
        return static_cast<float>(static_cast<int8_t>(p[0])) * (1.0f / 128.0f);
    } else if constexpr (E == encoding::u8) {
        return static_cast<float>(static_cast<int>(p[0]) - 128) * (1.0f / 128.0f);
    } else if constexpr (E == encoding::s16be) {
        return static_cast<float>(static_cast<int16_t>(uint16_t(p[0] << 8 | p[1]))) * (1.0f / 32768.0f);
    } else if constexpr (E == encoding::s16le) {
        return static_cast<float>(static_cast<int16_t>(uint16_t(p[1] << 8 | p[0]))) * (1.0f / 32768.0f);
    } else if constexpr (E == encoding::s24be) {
        const uint32_t v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8;
        return static_cast<float>(static_cast<int32_t>(v)) * (1.0f / 2147483648.0f);
    } else if constexpr (E == encoding::s24le) {
        const uint32_t v = uint32_t(p[2]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 8;
        return static_cast<float>(static_cast<int32_t>(v)) * (1.0f / 2147483648.0f);
    } else if constexpr (E == encoding::s32be) {
        return static_cast<float>(static_cast<int32_t>(be32(p))) * (1.0f / 2147483648.0f);
    } else if constexpr (E == encoding::s32le) {
        return static_cast<float>(static_cast<int32_t>(le32(p))) * (1.0f / 2147483648.0f);
    } else if constexpr (E == encoding::f32be || E == encoding::f32le) {
        const uint32_t v = E == encoding::f32be ? be32(p) : le32(p);
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    } else if constexpr (E == encoding::f64be || E == encoding::f64le) {
        const uint64_t v = E == encoding::f64be ? be64(p) : le64(p);
        double d;
        std::memcpy(&d, &v, 8);
        return static_cast<float>(d);
    } else if constexpr (E == encoding::ulaw) {
        return g711.ulaw[p[0]];
    } else if constexpr (E == encoding::alaw) {
        return g711.alaw[p[0]];
    } else {
        return 0.0f;
    }
}

// The bytes of one sample of the encoding.
template <encoding E>
constexpr int32_t sample_bytes() {
    if constexpr (E == encoding::s16be || E == encoding::s16le) return 2;
    else if constexpr (E == encoding::s24be || E == encoding::s24le) return 3;
    else if constexpr (E == encoding::s32be || E == encoding::s32le || E == encoding::f32be ||
                       E == encoding::f32le) return 4;
    else if constexpr (E == encoding::f64be || E == encoding::f64le) return 8;
    else return 1;
}

// n frames of `channels` samples of `size` bytes at src; channel c < used
// goes to dst[c][i * step] (step 1 or -1), the others are dropped.
template <encoding E>
inline void planar(const unsigned char *src, int32_t size, int32_t channels, int32_t n,
                   float *const *dst, int32_t used, int32_t step) {
    const int32_t frame = size * channels;
    if (channels == 2 && used == 2) {
        // The common stereo case with its strides known, so that the loop
        // unrolls and the two outputs are written side by side.
        constexpr int32_t z = static_cast<int32_t>(sample_bytes<E>());
        float *d0 = dst[0], *d1 = dst[1];
        for (int32_t i = 0; i < n; ++i, src += 2 * z, d0 += step, d1 += step) {
            *d0 = sample<E>(src);
            *d1 = sample<E>(src + z);
        }
        return;
    }
    for (int32_t c = 0; c < used; ++c) {
        const unsigned char *p = src + c * size;
        float *d = dst[c];
        for (int32_t i = 0; i < n; ++i, p += frame, d += step) *d = sample<E>(p);
    }
}

// n frames into dst, interleaved by `used` channels.
template <encoding E>
inline void interleaved(const unsigned char *src, int32_t size, int32_t channels, int32_t n,
                        float *dst, int32_t used) {
    const int32_t frame = size * channels;
    if (channels == 2 && used == 2) {
        constexpr int32_t z = static_cast<int32_t>(sample_bytes<E>());
        for (int32_t i = 0; i < 2 * n; ++i) dst[i] = sample<E>(src + i * z);
        return;
    }
    if (channels == 1 && used == 1) {
        constexpr int32_t z = static_cast<int32_t>(sample_bytes<E>());
        for (int32_t i = 0; i < n; ++i) dst[i] = sample<E>(src + i * z);
        return;
    }
    for (int32_t i = 0; i < n; ++i, src += frame, dst += used)
        for (int32_t c = 0; c < used; ++c) dst[c] = sample<E>(src + c * size);
}

// n frames, the first at dst and each later one `used` floats before the
// one before it (a backward run, written in the order it is met).
template <encoding E>
inline void interleaved_reversed(const unsigned char *src, int32_t size, int32_t channels, int32_t n,
                                 float *dst, int32_t used) {
    const int32_t frame = size * channels;
    for (int32_t i = 0; i < n; ++i, src += frame, dst -= used)
        for (int32_t c = 0; c < used; ++c) dst[c] = sample<E>(src + c * size);
}

// The vector decoders (decode_vectors.cpp, AVX2 where the machine has
// it): 16-, 24- and 32-bit integers and 32-bit floats of either byte order,
// bit for bit what the plain loops make. Each returns false, having written
// nothing, where it does not apply (another encoding, or no AVX2).
// [any thread]
bool vector_decoders();
// count consecutive samples to dst.
bool flat_vectors(encoding e, const unsigned char *src, int32_t count, float *dst);
// n stereo frames to d0 (the first channel) and d1.
bool split2_vectors(encoding e, const unsigned char *src, int32_t n, float *d0, float *d1);

// The plain decoders, one sample at a time (what the vector ones are
// compared with). [any thread]
inline void planar_plain(encoding e, const unsigned char *s, int32_t size, int32_t channels, int32_t n,
                         float *const *dst, int32_t used, int32_t step) {
    using detail::planar;
    switch (e) {
    case encoding::s8: planar<encoding::s8>(s, size, channels, n, dst, used, step); break;
    case encoding::u8: planar<encoding::u8>(s, size, channels, n, dst, used, step); break;
    case encoding::s16be: planar<encoding::s16be>(s, size, channels, n, dst, used, step); break;
    case encoding::s16le: planar<encoding::s16le>(s, size, channels, n, dst, used, step); break;
    case encoding::s24be: planar<encoding::s24be>(s, size, channels, n, dst, used, step); break;
    case encoding::s24le: planar<encoding::s24le>(s, size, channels, n, dst, used, step); break;
    case encoding::s32be: planar<encoding::s32be>(s, size, channels, n, dst, used, step); break;
    case encoding::s32le: planar<encoding::s32le>(s, size, channels, n, dst, used, step); break;
    case encoding::f32be: planar<encoding::f32be>(s, size, channels, n, dst, used, step); break;
    case encoding::f32le: planar<encoding::f32le>(s, size, channels, n, dst, used, step); break;
    case encoding::f64be: planar<encoding::f64be>(s, size, channels, n, dst, used, step); break;
    case encoding::f64le: planar<encoding::f64le>(s, size, channels, n, dst, used, step); break;
    case encoding::ulaw: planar<encoding::ulaw>(s, size, channels, n, dst, used, step); break;
    case encoding::alaw: planar<encoding::alaw>(s, size, channels, n, dst, used, step); break;
    case encoding::none: break;
    }
}

inline void interleaved_plain(encoding e, const unsigned char *s, int32_t size, int32_t channels, int32_t n,
                              float *dst, int32_t used) {
    switch (e) {
    case encoding::s8: interleaved<encoding::s8>(s, size, channels, n, dst, used); break;
    case encoding::u8: interleaved<encoding::u8>(s, size, channels, n, dst, used); break;
    case encoding::s16be: interleaved<encoding::s16be>(s, size, channels, n, dst, used); break;
    case encoding::s16le: interleaved<encoding::s16le>(s, size, channels, n, dst, used); break;
    case encoding::s24be: interleaved<encoding::s24be>(s, size, channels, n, dst, used); break;
    case encoding::s24le: interleaved<encoding::s24le>(s, size, channels, n, dst, used); break;
    case encoding::s32be: interleaved<encoding::s32be>(s, size, channels, n, dst, used); break;
    case encoding::s32le: interleaved<encoding::s32le>(s, size, channels, n, dst, used); break;
    case encoding::f32be: interleaved<encoding::f32be>(s, size, channels, n, dst, used); break;
    case encoding::f32le: interleaved<encoding::f32le>(s, size, channels, n, dst, used); break;
    case encoding::f64be: interleaved<encoding::f64be>(s, size, channels, n, dst, used); break;
    case encoding::f64le: interleaved<encoding::f64le>(s, size, channels, n, dst, used); break;
    case encoding::ulaw: interleaved<encoding::ulaw>(s, size, channels, n, dst, used); break;
    case encoding::alaw: interleaved<encoding::alaw>(s, size, channels, n, dst, used); break;
    case encoding::none: break;
    }
}

}  // namespace detail

// Decodes n frames from src (frames of `channels` samples of `size` bytes):
// the sample of channel c < used of frame i goes to dst[c] + i * step.
// [any thread]
inline void decode_planar(encoding e, const char *src, int32_t size, int32_t channels, int32_t n,
                          float *const *dst, int32_t used, int32_t step) {
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    // Forward runs of every channel of a mono or stereo file: the vectors.
    if (step == 1 && used == channels) {
        if (channels == 1 && detail::flat_vectors(e, s, n, dst[0])) return;
        if (channels == 2 && detail::split2_vectors(e, s, n, dst[0], dst[1])) return;
    }
    detail::planar_plain(e, s, size, channels, n, dst, used, step);
}

// The same, interleaved into dst by `used` channels. [any thread]
inline void decode_interleaved(encoding e, const char *src, int32_t size, int32_t channels, int32_t n,
                               float *dst, int32_t used) {
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    // Every channel kept: the frames are one run of samples.
    if (used == channels && detail::flat_vectors(e, s, n * channels, dst)) return;
    detail::interleaved_plain(e, s, size, channels, n, dst, used);
}

// The same, frame i going to dst - i x used (frames met in the reverse of
// their order in memory). [any thread]
inline void decode_interleaved_reversed(encoding e, const char *src, int32_t size, int32_t channels, int32_t n,
                                        float *dst, int32_t used) {
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    using detail::interleaved_reversed;
    switch (e) {
    case encoding::s8: interleaved_reversed<encoding::s8>(s, size, channels, n, dst, used); break;
    case encoding::u8: interleaved_reversed<encoding::u8>(s, size, channels, n, dst, used); break;
    case encoding::s16be: interleaved_reversed<encoding::s16be>(s, size, channels, n, dst, used); break;
    case encoding::s16le: interleaved_reversed<encoding::s16le>(s, size, channels, n, dst, used); break;
    case encoding::s24be: interleaved_reversed<encoding::s24be>(s, size, channels, n, dst, used); break;
    case encoding::s24le: interleaved_reversed<encoding::s24le>(s, size, channels, n, dst, used); break;
    case encoding::s32be: interleaved_reversed<encoding::s32be>(s, size, channels, n, dst, used); break;
    case encoding::s32le: interleaved_reversed<encoding::s32le>(s, size, channels, n, dst, used); break;
    case encoding::f32be: interleaved_reversed<encoding::f32be>(s, size, channels, n, dst, used); break;
    case encoding::f32le: interleaved_reversed<encoding::f32le>(s, size, channels, n, dst, used); break;
    case encoding::f64be: interleaved_reversed<encoding::f64be>(s, size, channels, n, dst, used); break;
    case encoding::f64le: interleaved_reversed<encoding::f64le>(s, size, channels, n, dst, used); break;
    case encoding::ulaw: interleaved_reversed<encoding::ulaw>(s, size, channels, n, dst, used); break;
    case encoding::alaw: interleaved_reversed<encoding::alaw>(s, size, channels, n, dst, used); break;
    case encoding::none: break;
    }
}

}  // namespace player
