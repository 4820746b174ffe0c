// Four-character codes: 32-bit words whose most significant byte holds the
// first character ("AIFF" is 0x41494646).
#pragma once

#include <stdint.h>

#define FOURCC(a, b, c, d)                                                  \
    ((uint32_t)(uint8_t)(a) << 24 | (uint32_t)(uint8_t)(b) << 16 |          \
     (uint32_t)(uint8_t)(c) << 8 | (uint32_t)(uint8_t)(d))

#ifdef __cplusplus
constexpr uint32_t fourcc(const char (&s)[5]) {
    return FOURCC(s[0], s[1], s[2], s[3]);
}
#endif
