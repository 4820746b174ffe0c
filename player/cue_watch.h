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

#include "player/commands.h"

namespace player {

// [audio thread] True while the cue is still the one the play started from;
// *changes is the count last found good (the request's at the start).
bool cue_still_there(uint32_t *changes, const play_request &request);

}  // namespace player
