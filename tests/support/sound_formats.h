// Every container and encoding the host reads that libsndfile writes, with
// what the host must make of each: the type the file search finds, the type
// the header is read as, and the sample format the record gives. The
// runtime's header tests and the plug-in's "sfilenew" tests run over this one
// table, so a case added here is checked at both levels.
#pragma once

#include <sndfile.h>

#include <cstdint>

#include "host/fourcc.h"
#include "host/sound_info.h"

namespace sound_formats {

struct format_case {
    const char *label;
    int sf_format;          // what libsndfile is asked to write
    uint32_t found_type;    // what locatefile_extended reports
    uint32_t info_type;     // what sndfile_info is asked with
    uint32_t format;
    int32_t extra_info;
    int32_t sample_size;
};

inline constexpr int32_t LE = SOUND_LITTLE_ENDIAN;
inline constexpr int32_t US = SOUND_UNSIGNED;

// libsndfile writes little-endian and 8-bit unsigned AIFF as AIFF-C, and
// RIFX for big-endian WAVE of any encoding (but not for WAVE extensible).
// Little-endian NeXT/Sun files ("dns.") are not among the files the host
// reads, so they are not here.
inline constexpr format_case libsndfile_formats[] = {
    {"aiff_s8", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, fourcc("AIFF"), fourcc("AIFF"), fourcc("NONE"), 0, 1},
    {"aiff_16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, fourcc("AIFF"), fourcc("AIFF"), fourcc("NONE"), 0, 2},
    {"aiff_24", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, fourcc("AIFF"), fourcc("AIFF"), fourcc("NONE"), 0, 3},
    {"aiff_32", SF_FORMAT_AIFF | SF_FORMAT_PCM_32, fourcc("AIFF"), fourcc("AIFF"), fourcc("NONE"), 0, 4},
    {"aifc_u8", SF_FORMAT_AIFF | SF_FORMAT_PCM_U8, fourcc("AIFC"), fourcc("AIFF"), fourcc("NONE"), US, 1},
    {"aifc_sowt", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, fourcc("AIFC"), fourcc("AIFF"), fourcc("NONE"), LE, 2},
    {"aifc_sowt24", SF_FORMAT_AIFF | SF_FORMAT_PCM_24 | SF_ENDIAN_LITTLE, fourcc("AIFC"), fourcc("AIFF"), fourcc("NONE"), LE, 3},
    {"aifc_sowt32", SF_FORMAT_AIFF | SF_FORMAT_PCM_32 | SF_ENDIAN_LITTLE, fourcc("AIFC"), fourcc("AIFF"), fourcc("NONE"), LE, 4},
    {"aifc_fl32", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, fourcc("AIFC"), fourcc("AIFF"), fourcc("fl32"), 0, 4},
    {"aifc_fl64", SF_FORMAT_AIFF | SF_FORMAT_DOUBLE, fourcc("AIFC"), fourcc("AIFF"), fourcc("fl64"), 0, 8},
    {"aifc_ulaw", SF_FORMAT_AIFF | SF_FORMAT_ULAW, fourcc("AIFC"), fourcc("AIFF"), fourcc("ulaw"), 0, 1},
    {"aifc_alaw", SF_FORMAT_AIFF | SF_FORMAT_ALAW, fourcc("AIFC"), fourcc("AIFF"), fourcc("alaw"), 0, 1},
    {"wav_u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, fourcc("WAVE"), fourcc("WAVE"), fourcc("NONE"), LE | US, 1},
    {"wav_16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, fourcc("WAVE"), fourcc("WAVE"), fourcc("NONE"), LE, 2},
    {"wav_24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, fourcc("WAVE"), fourcc("WAVE"), fourcc("NONE"), LE, 3},
    {"wav_32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, fourcc("WAVE"), fourcc("WAVE"), fourcc("NONE"), LE, 4},
    {"wav_float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, fourcc("WAVE"), fourcc("WAVE"), fourcc("fl32"), LE, 4},
    {"wav_double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, fourcc("WAVE"), fourcc("WAVE"), fourcc("fl64"), LE, 8},
    {"wav_ulaw", SF_FORMAT_WAV | SF_FORMAT_ULAW, fourcc("WAVE"), fourcc("WAVE"), fourcc("ulaw"), 0, 1},
    {"wav_alaw", SF_FORMAT_WAV | SF_FORMAT_ALAW, fourcc("WAVE"), fourcc("WAVE"), fourcc("alaw"), 0, 1},
    {"wavex_16", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, fourcc("WAVE"), fourcc("WAVE"), fourcc("NONE"), LE, 2},
    {"wavex_24", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, fourcc("WAVE"), fourcc("WAVE"), fourcc("NONE"), LE, 3},
    {"wavex_32", SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, fourcc("WAVE"), fourcc("WAVE"), fourcc("NONE"), LE, 4},
    {"wavex_float", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, fourcc("WAVE"), fourcc("WAVE"), fourcc("fl32"), LE, 4},
    {"wavex_double", SF_FORMAT_WAVEX | SF_FORMAT_DOUBLE, fourcc("WAVE"), fourcc("WAVE"), fourcc("fl64"), LE, 8},
    {"wavex_ulaw", SF_FORMAT_WAVEX | SF_FORMAT_ULAW, fourcc("WAVE"), fourcc("WAVE"), fourcc("ulaw"), 0, 1},
    {"wavex_alaw", SF_FORMAT_WAVEX | SF_FORMAT_ALAW, fourcc("WAVE"), fourcc("WAVE"), fourcc("alaw"), 0, 1},
    {"rifx_u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8 | SF_ENDIAN_BIG, fourcc("WAVE"), fourcc("WAVE"), fourcc("NONE"), US, 1},
    {"rifx_16", SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, fourcc("WAVE"), fourcc("WAVE"), fourcc("NONE"), 0, 2},
    {"rifx_24", SF_FORMAT_WAV | SF_FORMAT_PCM_24 | SF_ENDIAN_BIG, fourcc("WAVE"), fourcc("WAVE"), fourcc("NONE"), 0, 3},
    {"rifx_32", SF_FORMAT_WAV | SF_FORMAT_PCM_32 | SF_ENDIAN_BIG, fourcc("WAVE"), fourcc("WAVE"), fourcc("NONE"), 0, 4},
    {"rifx_float", SF_FORMAT_WAV | SF_FORMAT_FLOAT | SF_ENDIAN_BIG, fourcc("WAVE"), fourcc("WAVE"), fourcc("fl32"), 0, 4},
    {"rifx_double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE | SF_ENDIAN_BIG, fourcc("WAVE"), fourcc("WAVE"), fourcc("fl64"), 0, 8},
    {"rifx_ulaw", SF_FORMAT_WAV | SF_FORMAT_ULAW | SF_ENDIAN_BIG, fourcc("WAVE"), fourcc("WAVE"), fourcc("ulaw"), 0, 1},
    {"rifx_alaw", SF_FORMAT_WAV | SF_FORMAT_ALAW | SF_ENDIAN_BIG, fourcc("WAVE"), fourcc("WAVE"), fourcc("alaw"), 0, 1},
    {"au_s8", SF_FORMAT_AU | SF_FORMAT_PCM_S8, fourcc("NxTS"), fourcc("ULAW"), fourcc("NONE"), 0, 1},
    {"au_16", SF_FORMAT_AU | SF_FORMAT_PCM_16, fourcc("NxTS"), fourcc("ULAW"), fourcc("NONE"), 0, 2},
    {"au_24", SF_FORMAT_AU | SF_FORMAT_PCM_24, fourcc("NxTS"), fourcc("ULAW"), fourcc("NONE"), 0, 3},
    {"au_32", SF_FORMAT_AU | SF_FORMAT_PCM_32, fourcc("NxTS"), fourcc("ULAW"), fourcc("NONE"), 0, 4},
    {"au_float", SF_FORMAT_AU | SF_FORMAT_FLOAT, fourcc("NxTS"), fourcc("ULAW"), fourcc("fl32"), 0, 4},
    {"au_double", SF_FORMAT_AU | SF_FORMAT_DOUBLE, fourcc("NxTS"), fourcc("ULAW"), fourcc("fl64"), 0, 8},
    {"au_ulaw", SF_FORMAT_AU | SF_FORMAT_ULAW, fourcc("NxTS"), fourcc("ULAW"), fourcc("ulaw"), 0, 1},
    {"au_alaw", SF_FORMAT_AU | SF_FORMAT_ALAW, fourcc("NxTS"), fourcc("ULAW"), fourcc("alaw"), 0, 1},
};

}  // namespace sound_formats
