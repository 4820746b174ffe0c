// Whether the cue a play reads is still the one it started from: its list
// still bound to the name (the same object, by its never reused handle
// number) and the list's change count (core/records.h, list_changes) where
// it was when the play was asked for. That is three loads a block, whatever
// the list's size: the list object is live while its name is bound to it,
// so its count may be read at any time, audio on or off.
//
// When the count has moved (a cue of the list was removed, relinked,
// reloaded or refilled), the play's own cue may or may not be the one that
// changed: the list is walked once, from its head, to find the cue among
// its live records before the cue is read (memory given back while audio
// was off, between two renders say, is gone at once, so a record is touched
// only once it is known to be in the live list), and the cue's install is
// compared with the one the play started from. That walk is off the
// per-block path: it runs in the first block after a change, once.
//
// Threads: [audio thread] (and the main thread while no block runs).
#pragma once

#include <atomic>

#include "core/records.h"
#include "player/commands.h"

namespace player {

// [audio thread] The walk after a change: whether the play's cue is among
// the live records of `list` with the install it started from (then
// *changes becomes `now`, the list's count).
bool cue_found_again(uint32_t *changes, const play_request &c, cuedex *list, uint32_t now);

// [audio thread] True while the cue is still the one the play started from;
// *changes is the count last found good (the request's at the start).
// Inline: every block of a play asks, and nearly always the count has not
// moved.
inline bool cue_still_there(uint32_t *changes, const play_request &c) {
    if (c.list_name == nullptr) return false;
    void *bound = std::atomic_ref<void *>(c.list_name->s_thing).load(std::memory_order_acquire);
    if (bound == nullptr || bound != c.list) return false;
    auto *list = static_cast<cuedex *>(bound);
    if (list->header.o_id != c.list_id) return false;
    const uint32_t now = list_changes(list);
    if (now == *changes) return true;
    return cue_found_again(changes, c, list, now);
}

}  // namespace player
