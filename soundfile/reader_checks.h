// What both header readers demand of the numbers a file states before they
// fill an entry: every later division by the frame size, and every byte
// position built from these numbers, must be safe.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/files.h"
#include "host/host.h"

namespace reader_checks {

// The name and its zero byte fit the host's name buffer. A longer name is
// refused, not cut short into what may be another file's name.
inline bool name_fits(const host_symbol *name) {
    return std::strlen(name->s_name) < HOST_NAME_BUFFER;
}

// A frame of at least one byte whose size fits 32 bits, a rate of at least
// one sample a second, and sound data that lies within the first 2^31 bytes
// of the file (so data_offset + data_size, and every end position made from
// them, fits 32 bits).
// The most channels a file may have, as the host's own reader holds it: a
// header that states more is taken as hostile, whatever it says of frames.
constexpr int32_t max_channels = 1024;

inline bool layout_is_sound(int32_t sample_size, int32_t channels, int32_t sample_rate,
                            int32_t data_offset, int32_t data_size) {
    if (sample_size < 1 || channels < 1 || sample_rate < 1) return false;
    if (data_offset < 0 || data_size < 0) return false;
    if (static_cast<int64_t>(sample_size) * channels > INT32_MAX) return false;
    return static_cast<int64_t>(data_offset) + data_size <= INT32_MAX;
}

}  // namespace reader_checks
