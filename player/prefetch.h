// Asking the cache for a span of bytes ahead of its use: only a hint, which
// loads nothing and never faults, whatever the address.
#pragma once

#include <cstdint>

namespace player {

// [any thread] Every line of [q, q + bytes) (bytes > 0). A span of up to 256
// bytes (a block's frames of a stereo 16-bit play, the common case) lies on
// at most five lines, and five hints at its ends and quarters reach each of
// them without a loop; a longer one is walked a line at a time.
//
// Always inline: a hint changes nothing the compiler can see, so a routine
// made of hints alone counts, to GCC, as one without effect, and a call of
// it that is not inlined is dropped as dead code, hints and all. That
// happened here once, silently, to every hint of the player: its blocks
// then waited on memory for their frames (at 1024 streams a render took
// 40% more user time). tests/check_prefetch.cmake looks for the hints in
// the built plug-in.
__attribute__((always_inline)) inline void prefetch_span(const char *q, int64_t bytes) {
    if (bytes <= 256) {
        __builtin_prefetch(q);
        __builtin_prefetch(q + bytes / 4);
        __builtin_prefetch(q + bytes / 2);
        __builtin_prefetch(q + 3 * bytes / 4);
        __builtin_prefetch(q + bytes - 1);
        return;
    }
    for (int64_t o = 0; o < bytes; o += 64) __builtin_prefetch(q + o);
    __builtin_prefetch(q + bytes - 1);
}

}  // namespace player
