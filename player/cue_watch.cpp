// The constant-time check of a play's cue (see cue_watch.h).
#include "player/cue_watch.h"

#include <atomic>

namespace player {

// [audio thread]
bool cue_still_there(uint32_t *changes, const play_request &c) {
    if (c.list_name == nullptr) return false;
    void *bound = std::atomic_ref<void *>(c.list_name->s_thing).load(std::memory_order_acquire);
    if (bound == nullptr || bound != c.list) return false;
    auto *list = static_cast<cuedex *>(bound);
    if (list->header.o_id != c.list_id) return false;
    const uint32_t now = list_changes(list);
    if (now == *changes) return true;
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
