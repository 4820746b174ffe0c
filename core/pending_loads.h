// How cues and file entries stay alive while loads that name them are pending.
//
// A load is pending from the moment the preload accepts it (just before it is
// handed to the scheduler thread) until the end of its install on the main
// thread. preload_cue adds 1 to `pending` of the target cue and of the file
// entry read from; load_install takes the 1 away again as its last use of
// them. Both counts change on the main thread only.
//
// Whatever closes or frees while a count is not 0 postpones the part that
// would leave the load with a dangling pointer, and the load's install
// finishes the job:
//
// - A cue taken out of its list (remove_cue, free_all_cues, and so "clear",
//   "fclose" and the destruction of the object) is unlinked and loses its
//   buffers at once; with loads pending its record is marked
//   RELEASE_DETACHED and kept. The install of a load into a detached cue
//   discards what it read, reports nothing (the cue is gone, and its owner may
//   be too) and gives the record back with the last pending load.
//
// - An entry closed by force (close_all_files, close_file, and so "clear",
//   "fclose" and destruction) is unlinked from the table at once, so nothing
//   finds it any more; with loads pending it stays open, marked
//   RELEASE_DETACHED, and the last pending load closes and releases it. A load
//   into a live cue from a detached entry fails cleanly: the cue keeps its old
//   contents and gets a "preload_error" report, so no cue is ever left on a
//   closed entry.
//
// - "unrefer" that finds nothing keeping an entry, while loads on it are
//   pending, leaves the entry in the table and marks it RELEASE_WANTED. When
//   the last pending load on it has been installed, "unrefer" is called again
//   on the owner and makes its tests anew (the install may have made a cue
//   use the entry).
//
// Destruction detaches every cue and entry with loads pending, so an install
// that finds its target detached never touches its owner, and one that finds
// its target live knows the owner is live too (a live cue is never on a
// detached entry).
#pragma once

#include "core/records.h"

enum {
    RELEASE_DETACHED = 1,  // cue: out of its list; entry: out of its table
    RELEASE_WANTED = 2,    // entry: "unrefer" was postponed
};

// A cue already unlinked from its list: its buffers go back now; the record
// goes back now when no load is pending on it, else it is marked detached.
void retire_cue(cue_record *cue);

// An entry already unlinked from its table: closed and released now when no
// load is pending on it, else marked detached and left open.
void retire_entry(file_entry *entry);
