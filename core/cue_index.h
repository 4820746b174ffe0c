// Lookups by cue number and by file name without walking the list or the
// file table: an index beside them, owned by the cue code. The list, its
// order and everything that walks it stay as they are; the index only makes
// "which cue has this number" and "which entry has this name" cheap.
//
// Only objects of this class are indexed. Their list head changes only
// through this code and "setcues", and their file table only through this
// code, so the index knows the head it last saw of each: a lookup that finds
// another head (a "setcues" from outside, or a list linked by hand) knows the
// list changed behind its back and builds the object's index again from one
// walk. An object of another class keeps its list to itself (it may relink or
// free records at any time), so its lookups always walk the list, as the
// methods reach it (getcues). Memory for the index comes from nothrow new;
// when it cannot be had, lookups walk.
//
// Main thread only, like the list and the table.
#pragma once

#include <cstdint>

#include "core/records.h"

// The cue of the owner's list with that number (the first one walking from
// the head), or null.
cue_record *indexed_cue(void *owner, int32_t number);
// The owner linked `cue` in as its new head; old_head is the head before.
void index_cue_linked(void *owner, cue_record *cue, cue_record *old_head);
// The owner's list no longer holds `cue`; old_head is the head before.
void index_cue_unlinked(void *owner, cue_record *cue, cue_record *old_head);
// The owner's list was emptied.
void index_cues_cleared(void *owner);

// The entry of the table with that name, or null.
file_entry *indexed_file(cuedex *x, host_symbol *name);
// The table gained `entry` as its head; old_head is the head before.
void index_file_linked(cuedex *x, file_entry *entry, file_entry *old_head);
// The table no longer holds `entry`; old_head is the head before.
void index_file_unlinked(cuedex *x, file_entry *entry, file_entry *old_head);
// The table was emptied, or left with only `kept` (which may be null).
void index_files_reset(cuedex *x);

// The object is going: everything indexed for it is dropped.
void index_forget(void *owner);
