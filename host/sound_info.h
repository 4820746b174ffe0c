// The host's sound-file information record: a fixed 180-byte layout in the
// machine's byte order, filled by sndfile_info and handed to players by the
// "getsfinfo" private method.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// What `format` and `extra_info` hold, for every file the host accepts, so
// that a player can decode the sound data exactly:
//
//   format (a four-character code)   the encoding of one sample
//     "NONE"   linear integer PCM, sample_size bytes (1 to 4)
//     "fl32"   IEEE 754 single precision
//     "fl64"   IEEE 754 double precision
//     "ulaw"   G.711 mu-law, one byte
//     "alaw"   G.711 A-law, one byte
//   extra_info (bits)
//     SOUND_LITTLE_ENDIAN   the bytes of a sample are little-endian
//                           (clear: big-endian)
//     SOUND_UNSIGNED        integers are offset binary (clear: two's
//                           complement)
//
// So a 16-bit AIFF, a NeXT/Sun 16-bit file and a Sound Designer II file are
// "NONE" with extra_info 0; a 16-bit WAVE is "NONE" with SOUND_LITTLE_ENDIAN;
// an 8-bit WAVE is "NONE" with SOUND_LITTLE_ENDIAN | SOUND_UNSIGNED.
enum {
    SOUND_LITTLE_ENDIAN = 1,
    SOUND_UNSIGNED = 2,
};

typedef struct sound_info {
    int32_t sample_rate;   //   0: samples per second, a whole number
    int32_t data_size;     //   4: bytes of sound data
    int32_t sample_size;   //   8: bytes per sample
    int32_t reserved1;     //  12
    uint32_t format;       //  16: four-character code of the encoding
    int32_t reserved2;     //  20
    char file_name[128];   //  24: the file's name, ending in a zero byte
    int32_t extra_info;    // 152: the bits above
    int32_t channels;      // 156
    int32_t frames;        // 160
    int32_t reserved3;     // 164
    int32_t reserved4;     // 168
    int32_t frame_size;    // 172: sample_size * channels
    int32_t data_offset;   // 176: byte position of the first frame
} sound_info;

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>
static_assert(sizeof(sound_info) == 180);
static_assert(offsetof(sound_info, sample_rate) == 0);
static_assert(offsetof(sound_info, data_size) == 4);
static_assert(offsetof(sound_info, sample_size) == 8);
static_assert(offsetof(sound_info, format) == 16);
static_assert(offsetof(sound_info, file_name) == 24);
static_assert(offsetof(sound_info, extra_info) == 152);
static_assert(offsetof(sound_info, channels) == 156);
static_assert(offsetof(sound_info, frames) == 160);
static_assert(offsetof(sound_info, frame_size) == 172);
static_assert(offsetof(sound_info, data_offset) == 176);
#else
_Static_assert(sizeof(sound_info) == 180, "sound_info is 180 bytes");
#endif
