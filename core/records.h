// The records every part of cuedex~ works on. They are handed to other objects
// by pointer (the private methods), so their field order is an interface:
// players read them by this layout.
//
// Pointers are native and 32-bit words stay 32-bit. Every record handed out
// has exactly its described fields and size: another class may make cue
// records and file entries of exactly that size and hand them to this code,
// so whatever the cue code keeps about a record of its own (pending loads,
// release state) lives in a book beside it (pending_loads.h), never in it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host/files.h"
#include "host/host.h"

struct file_entry;

struct cue_record {
    cue_record *next;       // next cue of the list; null at its end
    int32_t number;         // 1 for the first cue, 2 or more in the list
    // The install's sequence word (see read_cue below). It sits in the four
    // bytes of padding that a 64-bit layout has between `number` and `file`,
    // so no described field moves and the record keeps its size; the 32-bit
    // layout had no padding there, so the word is this 64-bit build's own.
    uint32_t sequence;
    file_entry *file;       // the file of the installed load; null before it
    int32_t start_offset;   // bytes from the start of the sound data
    int32_t end_position;   // byte position in the file (data_size for no end)
    char *buffer;           // the first count bytes of the cue
    int32_t count;
    int32_t buffer_size;    // allocated size of buffer
    float start_ms;
    float end_ms;           // 0: none
    int32_t ready;          // shared: see shared_words.h
    int32_t loading;        // shared: see shared_words.h
    int32_t back_flag;
    char *back_buffer;      // the back_count bytes that end at the anchor point
    int32_t back_count;
    int32_t back_size;
    double factor;
};

struct file_entry {
    file_entry *next;
    host_symbol *name;      // the key of the file table
    int32_t channels;
    int32_t data_offset;
    int32_t data_size;
    int32_t frames;
    int32_t sample_size;
    int32_t busy;           // shared: see shared_words.h
    int32_t reserved;
    double sample_rate;
    uint32_t format;        // four-character code (host/sound_info.h)
    int32_t extra_info;
    int16_t refnum;
    int16_t is_open;
    host_asyncfile *async_file;
};

struct load_request {
    void *owner;            // the object the load is for
    file_entry *file;       // read from
    cue_record *target;     // receives the load
    cue_record *staging;    // holds the load until it is installed
};

struct cuedex {
    host_object header;
    host_symbol *name;
    cue_record *cues;
    file_entry *files;
    file_entry *current;
    int32_t flags;          // bit 0: embed
    int32_t buffer_arg;     // the second creation argument as given
    int32_t buffer_size;    // a multiple of 20160, at least 20160
    cue_record first_cue;
    void *outlet;
    // The list's change count: moved (by one, a release store, on the main
    // thread only) by every removal or relink of a cue and every reload or
    // refill of one (each sequence window on a cue of the list), before
    // anything those changes give back is freed; never by a new cue linked
    // at the head, which changes nothing an existing cue's reader holds.
    // A player that loads it with acquire and finds the value it took
    // before it read its cue knows in one load that its cue is still in the
    // list, with the same install (see list_changes below). This 64-bit
    // build's own word, after every described field.
    uint32_t changes;
};

enum { CUEDEX_EMBED = 1 };

// The described layouts on this 64-bit build: every field at its natural
// alignment, in the order above, and nothing after the last one.
static_assert(offsetof(cue_record, next) == 0);
static_assert(offsetof(cue_record, number) == 8);
static_assert(offsetof(cue_record, start_offset) == 24);
static_assert(offsetof(cue_record, end_position) == 28);
static_assert(offsetof(cue_record, buffer) == 32);
static_assert(offsetof(cue_record, count) == 40);
static_assert(offsetof(cue_record, buffer_size) == 44);
static_assert(offsetof(cue_record, start_ms) == 48);
static_assert(offsetof(cue_record, end_ms) == 52);
static_assert(offsetof(cue_record, ready) == 56);
static_assert(offsetof(cue_record, loading) == 60);
static_assert(offsetof(cue_record, back_flag) == 64);
static_assert(offsetof(cue_record, back_buffer) == 72);
static_assert(offsetof(cue_record, back_count) == 80);
static_assert(offsetof(cue_record, back_size) == 84);
static_assert(offsetof(cue_record, factor) == 88);
static_assert(sizeof(cue_record) == 96);
static_assert(offsetof(file_entry, next) == 0);
static_assert(offsetof(file_entry, name) == 8);
static_assert(offsetof(file_entry, channels) == 16);
static_assert(offsetof(file_entry, data_offset) == 20);
static_assert(offsetof(file_entry, data_size) == 24);
static_assert(offsetof(file_entry, frames) == 28);
static_assert(offsetof(file_entry, sample_size) == 32);
static_assert(offsetof(file_entry, busy) == 36);
static_assert(offsetof(file_entry, reserved) == 40);
static_assert(offsetof(file_entry, sample_rate) == 48);
static_assert(offsetof(file_entry, format) == 56);
static_assert(offsetof(file_entry, extra_info) == 60);
static_assert(offsetof(file_entry, refnum) == 64);
static_assert(offsetof(file_entry, is_open) == 66);
static_assert(offsetof(file_entry, async_file) == 72);
static_assert(sizeof(file_entry) == 80);
static_assert(sizeof(void *) == 8, "cue_record::sequence lives in 64-bit padding");
static_assert(offsetof(cue_record, sequence) == offsetof(cue_record, number) + 4);
static_assert(offsetof(cue_record, file) == 16);
static_assert(offsetof(cuedex, header) == 0);
static_assert(sizeof(load_request) == 4 * sizeof(void *));
static_assert(offsetof(cuedex, changes) > offsetof(cuedex, outlet));

// How players read a cue while the main thread installs loads into it.
//
// Every write of the fields a player reads goes through one protocol: the
// writer takes s = `sequence`, stores s|1 (odd: a copy is under way), then a
// release fence, then `ready` 0, the fields as relaxed atomic stores, `ready`
// 1, and last (s|1)+1 with a release store (even again, and never the value
// it started from). A reader that finds the word even and unchanged on both
// sides of its field loads, with an acquire fence before the second load of
// the word, has read the fields of one install only: had any store of a later
// copy been seen, the fence would make the odd value (or a later one) visible
// to the second load.
//
// `next` and the object's `cues` are stored with release order whenever a
// cue is linked or unlinked; a player walking the list loads them with
// acquire, so it never reaches a record before its fields are written.
struct cue_view {           // one install's fields, as a reader saw them
    file_entry *file; char *buffer; int32_t count; int32_t buffer_size;
    int32_t start_offset; int32_t end_position; float start_ms; float end_ms;
    int32_t back_flag; char *back_buffer; int32_t back_count; int32_t back_size;
    double factor; uint32_t sequence; int32_t number;
};

// The audio thread takes no lock: every word read_cue loads is lock-free.
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free && std::atomic_ref<int32_t>::is_always_lock_free &&
              std::atomic_ref<float>::is_always_lock_free && std::atomic_ref<double>::is_always_lock_free &&
              std::atomic_ref<char *>::is_always_lock_free && std::atomic_ref<file_entry *>::is_always_lock_free);

// ThreadSanitizer does not model fences and says so at every one; every word
// the protocol touches is an atomic access anyway, so it sees no race, and
// its note is kept out of the build output.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#define CUEDEX_FENCE_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wtsan\"")
#define CUEDEX_FENCE_END _Pragma("GCC diagnostic pop")
#else
#define CUEDEX_FENCE_BEGIN
#define CUEDEX_FENCE_END
#endif

namespace cue_fields {
// [any thread]
template <class T>
inline T peek(const T &field) {
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}
}  // namespace cue_fields

// [any thread] (the audio thread included: no lock, no allocation, no wait).
// True when the cue is ready and *out holds the fields of one install (the
// sequence word even and unchanged across the reads, ready 1); false when the
// cue is not ready or an install ran meanwhile (the caller tries again next
// block, or a few times).
//
// Cue 1 (the object's first_cue) never has `ready` set: it is taken as
// ready while it names a file ("open" fills it; closing the current file
// empties it, both inside a sequence window). Its `buffer` may be a
// different block after each "open" (the same `buffer_size`): the pointer
// from a view stays valid while the audio side runs, since the old block
// goes back through t_freebytes, which the host holds back from the audio
// thread while audio is on.
inline bool read_cue(const cue_record *cue, cue_view *out) {
    using cue_fields::peek;
    if (cue == nullptr || out == nullptr) return false;
    auto *c = const_cast<cue_record *>(cue);
    const uint32_t before = std::atomic_ref<uint32_t>(c->sequence).load(std::memory_order_acquire);
    if ((before & 1u) != 0) return false;
    const int32_t ready = peek(c->ready);
    cue_view v;
    v.file = peek(c->file);
    v.buffer = peek(c->buffer);
    v.count = peek(c->count);
    v.buffer_size = peek(c->buffer_size);
    v.start_offset = peek(c->start_offset);
    v.end_position = peek(c->end_position);
    v.start_ms = peek(c->start_ms);
    v.end_ms = peek(c->end_ms);
    v.back_flag = peek(c->back_flag);
    v.back_buffer = peek(c->back_buffer);
    v.back_count = peek(c->back_count);
    v.back_size = peek(c->back_size);
    v.factor = peek(c->factor);
    v.number = peek(c->number);
    v.sequence = before;
    CUEDEX_FENCE_BEGIN
    std::atomic_thread_fence(std::memory_order_acquire);
    CUEDEX_FENCE_END
    const uint32_t after = std::atomic_ref<uint32_t>(c->sequence).load(std::memory_order_relaxed);
    if (after != before) return false;
    if (v.number == 1 ? v.file == nullptr : ready != 1) return false;
    *out = v;
    return true;
}

// [any thread] The list's change count (see cuedex::changes), as a player
// must load it: with acquire, before the cue it guards is looked up and read,
// and again at each check. The object must be known live (its name still
// bound to it, say): the word is read from the object.
inline uint32_t list_changes(const cuedex *x) {
    return std::atomic_ref<uint32_t>(const_cast<cuedex *>(x)->changes).load(std::memory_order_acquire);
}

// [any thread] The head of an object's list and the link after a cue, as a
// player walking the list must load them.
inline cue_record *next_cue(const cue_record *cue) {
    return std::atomic_ref<cue_record *>(const_cast<cue_record *>(cue)->next).load(std::memory_order_acquire);
}
