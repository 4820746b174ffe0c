// The words of the records that more than one thread reads or writes, and the
// one way each is accessed.
//
//   cue_record::ready     written by the install on the main thread: release
//                         stores (0 before the copy, 1 after it); players
//                         load it with acquire.
//   cue_record::loading   set to 1 on the scheduler thread or in the file
//                         service when a read starts, cleared by the install
//                         on the main thread; release stores, acquire loads.
//   file_entry::busy      the same as loading, for the file read from.
//
// Every other field changes only on the main thread, or is handed between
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
