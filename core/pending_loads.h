// How cues and file entries stay alive while loads that name them are pending.
//
// A load is pending from the moment the preload accepts it (just before it is
// handed to the scheduler thread) until the end of its install on the main
// thread. The records themselves carry no bookkeeping (they keep exactly
// their described layout and size, whoever made them): the cue code keeps a
// book beside them, keyed by the record's address, with the count of pending
// loads and the release bits of each cue and entry that has loads pending.
// preload_cue adds 1 for the target cue and for the file entry read from;
// load_install takes the 1 away again as its last use of them. The book is
// read and changed on the main thread only. A record is in the book only
// while its count is not 0, so an address the host hands out again later
// never meets an old line.
//
// The book also names, for each cue, the newest load accepted for it. When a
// preload is accepted for a cue that already has a load pending, the older
// load is superseded at once: it is reported then, as a "preload_error" with
// the cue's values as they are (like a failed load: the cue does not take
// it), and its install later drops what it read and reports nothing. So
// every accepted load gets exactly one report, the reports come in the order
// the loads were accepted, and the cue ends holding the newest one, however
// the reads of the two happen to finish.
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

#include <cstdint>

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

// The book's line for one record.
struct load_book_line {
    int32_t pending;                 // loads accepted and not yet installed
    int32_t release;                 // RELEASE_* bits
    const load_request *newest;      // cue: the newest accepted load, while pending
};

// [main thread] All of them.
// The record's line, or null when no load on it is pending.
const load_book_line *book_line(const void *record);
// Loads pending on the record (0 when it is not in the book).
int32_t book_pending(const void *record);
// The record's release bits (0 when it is not in the book).
int32_t book_release(const void *record);
// Sets or clears release bits of a record that has loads pending; nothing for
// one that has none.
void book_set_release(const void *record, int32_t bits);
void book_clear_release(const void *record, int32_t bits);
// Counts one more load on the cue and on the entry and makes it the cue's
// newest; false, with nothing counted, when the book's memory cannot be had.
// *superseded is the cue's newest load before this one, or null.
bool book_accept(cue_record *cue, file_entry *entry, const load_request *request,
                 const load_request **superseded);
// Counts one more load on one record; false when the memory cannot be had.
bool book_add(const void *record);
// Whether the request is still the newest load of its target.
bool book_is_newest(const cue_record *cue, const load_request *request);
// The cue's newest load has been installed (or has failed): no load of the
// cue is left to supersede until the next is accepted.
void book_newest_done(const cue_record *cue, const load_request *request);
// Takes one load away from the record; returns the line as it was after the
// count went down (count 0: the record has left the book).
load_book_line book_take(const void *record);
// Lines in the book (for the tests' checks that nothing is left behind).
size_t book_size();
