// Giving back what an object holds: cues with their buffers, and file entries.
// None of these prints anything. See pending_loads.h for what happens to a cue
// or an entry that a pending load still names.
#pragma once

#include "core/pending_loads.h"
#include "core/records.h"

// Every cue of the list goes back with its buffers; cues becomes null.
void free_all_cues(cuedex *x);
// Closes an open entry's refnum and async_file; is_open becomes 0. No load on
// the entry may be pending.
void close_entry(file_entry *entry);
// Closes what is still open and gives the record back with freebytes.
void release_entry(file_entry *entry);
// Every entry of the table, or every entry but the current one, is closed and
// released (retire_entry).
void close_all_files(cuedex *x, bool all);
