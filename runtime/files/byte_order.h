// Every byte-order helper of the file services: integers of both byte orders
// read from a byte buffer, and the 80-bit IEEE extended real of AIFF.
// [any thread]
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace rt::files {

inline uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be24(const uint8_t *p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
inline uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t le16(const uint8_t *p) { return uint16_t(p[1] << 8 | p[0]); }
inline uint32_t le32(const uint8_t *p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline uint64_t be64(const uint8_t *p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// A reader of one byte order, chosen at run time (RIFF and RIFX share one walk).
struct byte_order {
    bool big;
    uint16_t u16(const uint8_t *p) const { return big ? be16(p) : le16(p); }
    uint32_t u32(const uint8_t *p) const { return big ? be32(p) : le32(p); }
};

// The 80-bit extended real (sign, 15-bit exponent, 64-bit mantissa with an
// explicit integer bit), as a double. Infinities and NaNs come out as such.
inline double extended80(const uint8_t *p) {
    const bool negative = (p[0] & 0x80) != 0;
    const int exponent = (p[0] & 0x7F) << 8 | p[1];
    const uint64_t mantissa = be64(p + 2);
    double v;
    if (exponent == 0x7FFF)
        v = (mantissa << 1) == 0 ? std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::quiet_NaN();
    else
        v = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
    return negative ? -v : v;
}

}  // namespace rt::files
