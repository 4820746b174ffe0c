/*
 * Picks a sound-header reader by a file's first bytes or by a requested type, and turns the layout
 * that reader fills into the final record. Between the two steps the caller runs the reader
 * itself. The finishing step checks each value before the arithmetic that relies on it, and writes
 * the record only after the last check, so a refusal leaves it untouched.
 */
#include "runtime/files/header_table.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "host/files.h"
#include "host/fourcc.h"

namespace rt::files {

namespace {
const header_reader *const readers[] = {&aiff_reader, &wave_reader, &next_reader};
}

// [any thread]
const header_reader *reader_for_content(const uint8_t *head, size_t n) {
    for (const header_reader *r : readers)
        if (r->content_type(head, n) != 0) return r;
    return nullptr;
}

// [any thread]
const header_reader *reader_for_type(uint32_t type) {
    // The plug-in's own aliases of the three families are accepted too.
    switch (type) {
    case fourcc("AIFF"):
    case fourcc("AIFC"):
        return &aiff_reader;
    case fourcc("WAVE"):
    case fourcc(".WAV"):
        return &wave_reader;
    case fourcc("ULAW"):
    case fourcc("NxTS"):
        return &next_reader;
    default:
        return nullptr;
    }
}

// [any thread]
int16_t refuse(sound_layout &layout, int16_t code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Text longer than the buffer is cut short but still ends in a zero.
    std::vsnprintf(layout.why, sizeof layout.why, format, args);
    va_end(args);
    return code;
}

// [any thread]
int16_t sound_layout_finish(sound_layout &l, uint64_t file_size, sound_info &info) {
    if (l.channels > max_channels)
        return refuse(l, HOST_BAD_FORMAT_ERR, "%u channels, more than the %u a sound file may have",
                      l.channels, max_channels);
    if (l.channels == 0 || l.sample_size == 0 || l.sample_size > 8)
        return HOST_BAD_FORMAT_ERR;
    // The upper bound is 2^31, so the cast to int32_t below stays in range; NaN and the infinities
    // are refused here too.
    if (!std::isfinite(l.sample_rate) || l.sample_rate < 1.0 ||
        l.sample_rate >= 2147483648.0)
        return HOST_BAD_FORMAT_ERR;
    // An offset equal to the file size passes and gives zero frames; a larger one would wrap the
    // unsigned subtraction below.
    if (l.data_offset > file_size) return HOST_BAD_FORMAT_ERR;
    // Data that the header says runs past the end is clamped to the bytes
    // there; whole frames only, so that data_size = frames x frame_size.
    uint64_t bytes = file_size - l.data_offset;
    if (!l.data_to_end && l.data_bytes < bytes) bytes = l.data_bytes;
    const uint64_t frame_size = uint64_t(l.channels) * l.sample_size;
    // With 2 channels of 2 bytes and 1003 bytes left, 3 are dropped: 1000 bytes, 250 frames.
    bytes -= bytes % frame_size;
    constexpr uint64_t limit = uint64_t(std::numeric_limits<int32_t>::max());
    if (frame_size > limit)
        return refuse(l, HOST_UNIMP_ERR, "a frame of %llu bytes does not fit 32 bits",
                      static_cast<unsigned long long>(frame_size));
    // The offset is tested first so that the subtraction cannot wrap.
    if (l.data_offset > limit || bytes > limit - l.data_offset)
        return refuse(l, HOST_UNIMP_ERR, "sound data beyond the first 2 GiB of the file");
    info.sample_rate = static_cast<int32_t>(l.sample_rate);  // truncated
    info.data_size = static_cast<int32_t>(bytes);
    info.sample_size = static_cast<int32_t>(l.sample_size);
    info.format = l.format;
    info.extra_info = l.extra_info;
    info.channels = static_cast<int32_t>(l.channels);
    info.frame_size = static_cast<int32_t>(frame_size);
    info.frames = static_cast<int32_t>(bytes / frame_size);
    info.data_offset = static_cast<int32_t>(l.data_offset);
    return HOST_NO_ERR;
}

}  // namespace rt::files
