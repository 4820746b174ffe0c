// The constant-time check of a play's cue (see cue_watch.h).
#include "player/cue_watch.h"

#include <atomic>

namespace player {

// [audio thread]
bool cue_found_again(uint32_t *changes, const play_request &c, cuedex *list, uint32_t now) {
    // Something in the list changed: find the cue among the live records.
    if (c.number == 1) {
        if (c.cue != &list->first_cue) return false;
    } else {
        cue_record *q = std::atomic_ref<cue_record *>(list->cues).load(std::memory_order_acquire);
        // Bounded, so that a list relinked into a loop could not hold the
        // audio thread.
        for (int32_t n = 0; q != nullptr && q != c.cue && n < 1000000; ++n) q = next_cue(q);
        if (q != c.cue) return false;
    }
    cue_view v;
    if (!read_cue(c.cue, &v)) return false;
    if (v.buffer != c.buffer || v.sequence != c.sequence) return false;
    *changes = now;
    return true;
}

}  // namespace player
