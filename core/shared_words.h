// The words of the records that more than one thread reads or writes, and the
// one way each is accessed.
//
//   cue_record::sequence  with `ready` and the fields a player reads: written
//                         on the main thread only, between begin_cue_write
//                         and end_cue_write (the protocol is described beside
//                         read_cue in core/records.h).
//   cue_record::ready     written by the install on the main thread: 0 before
//                         the copy, 1 after it, both inside the sequence
//                         window; release stores, acquire loads.
//   cuedex::current      release stores on the main thread (set_current),
//                         acquire loads in "getcurrentfile" and "getsfinfo".
//   cue_record::next, cuedex::cues
//                         release stores whenever the list is linked or
//                         unlinked, acquire loads (next_cue, getcues).
//   cue_record::loading   set to 1 on the scheduler thread or in the file
//                         service when a read starts, cleared by the install
//                         on the main thread; release stores, acquire loads.
//   file_entry::busy      the same as loading, for the file read from.
//   cuedex::changes       moved on the main thread only (note_list_change),
//                         a release store; acquire loads (list_changes).
//
// The fields a player reads change only on the main thread, as relaxed
// atomic stores inside a sequence window (put_field). Every other field changes only on the main thread, or is handed between
// threads with the request (the queues of the host order those accesses).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/records.h"

// [any thread]
inline int32_t load_word(int32_t &w) {
    return std::atomic_ref<int32_t>(w).load(std::memory_order_acquire);
}

// [any thread]
inline void store_word(int32_t &w, int32_t v) {
    std::atomic_ref<int32_t>(w).store(v, std::memory_order_release);
}

// [any thread], all six.
inline int32_t cue_ready(cue_record *c) { return load_word(c->ready); }
inline void set_cue_ready(cue_record *c, int32_t v) { store_word(c->ready, v); }
inline int32_t cue_loading(cue_record *c) { return load_word(c->loading); }
inline void set_cue_loading(cue_record *c, int32_t v) { store_word(c->loading, v); }
inline int32_t file_busy(file_entry *f) { return load_word(f->busy); }
inline void set_file_busy(file_entry *f, int32_t v) { store_word(f->busy, v); }

// [main thread] Opens a write of the fields a player reads: the sequence
// word odd, then the fence that keeps every later field store from being seen
// before the odd value, then `ready` 0. Returns the odd value for
// end_cue_write. Whatever the word held before (a record another class made
// may start with anything there), the value after the write differs from it
// and is even.
inline uint32_t begin_cue_write(cue_record *c) {
    std::atomic_ref<uint32_t> seq(c->sequence);
    const uint32_t odd = seq.load(std::memory_order_relaxed) | 1u;
    seq.store(odd, std::memory_order_relaxed);
    CUEDEX_FENCE_BEGIN
    std::atomic_thread_fence(std::memory_order_release);
    CUEDEX_FENCE_END
    set_cue_ready(c, 0);
    return odd;
}

// [main thread] One field a player may be reading, stored inside a window.
template <class T>
inline void put_field(T &field, T v) {
    std::atomic_ref<T>(field).store(v, std::memory_order_relaxed);
}

// [main thread] Closes the window: `ready` as given, then the even word with
// release order, so a reader that sees it sees every field store before it.
inline void end_cue_write(cue_record *c, uint32_t odd, int32_t ready) {
    set_cue_ready(c, ready);
    std::atomic_ref<uint32_t>(c->sequence).store(odd + 1u, std::memory_order_release);
}

// [main thread] Moves the list's change count: called before every removal,
// relink, reload or refill of a cue of the list, and so before anything it
// gives back is freed. A release store, so a player that loads the new
// value with acquire also sees the writes made before it.
inline void note_list_change(cuedex *x) {
    std::atomic_ref<uint32_t> w(x->changes);
    w.store(w.load(std::memory_order_relaxed) + 1u, std::memory_order_release);
}

// [main thread] Links: release stores, so a player that loads the link with
// acquire finds the record it leads to complete.
inline void set_next(cue_record *c, cue_record *next) {
    std::atomic_ref<cue_record *>(c->next).store(next, std::memory_order_release);
}

// [main thread] The object's current file, which players may ask for
// ("getcurrentfile") from their own threads: a release store, so a player
// that loads it with acquire finds the entry complete.
inline void set_current(cuedex *x, file_entry *f) {
    std::atomic_ref<file_entry *>(x->current).store(f, std::memory_order_release);
}

// [main thread] The object bound to a name. Players check from the audio
// thread, at the start of each block, that their list is still bound to its
// name (an acquire load), so every binding and unbinding is a release store.
inline void bind_symbol(host_symbol *s, void *x) {
    std::atomic_ref<void *>(s->s_thing).store(x, std::memory_order_release);
}
