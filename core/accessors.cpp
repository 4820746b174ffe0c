// The private methods that hand out one field of the object, and
// "getsfinfo". Players call them from their own threads, so each is marked
// [any thread]; what they hand out is read without a lock, a cue's fields
// through read_cue and the list's links through next_cue (core/records.h).
#include "core/accessors.h"

#include "core/shared_words.h"

#include <algorithm>
#include <atomic>
#include <cstring>

// [any thread]
file_entry *getcurrentfile(void *x) {
    if (x == nullptr) return nullptr;
    return std::atomic_ref<file_entry *>(static_cast<cuedex *>(x)->current).load(std::memory_order_acquire);
}

// [any thread]
int32_t getbufsize(void *x) {
    return x != nullptr ? static_cast<cuedex *>(x)->buffer_size : 0;
}

// [any thread]
cue_record *getcues(void *x) {
    if (x == nullptr) return nullptr;
    return std::atomic_ref<cue_record *>(static_cast<cuedex *>(x)->cues).load(std::memory_order_acquire);
}

// Only the head is written: linking and freeing are the caller's. A release
// store, so a player that loads the head with acquire finds the new cue whole.
// A new head whose link is the old head (a cue linked in front) changes no
// cue a player holds; any other head is a relink and moves the change count.
void setcues(void *xv, cue_record *head) {
    if (xv == nullptr) return;
    auto *x = static_cast<cuedex *>(xv);
    std::atomic_ref<cue_record *> cues(x->cues);
    const cue_record *old = cues.load(std::memory_order_relaxed);
    if (head == nullptr || old == nullptr || next_cue(head) != old) note_list_change(x);
    cues.store(head, std::memory_order_release);
}

// [any thread]
int32_t getsfinfo(void *xv, sound_info *info) {
    auto *x = static_cast<cuedex *>(xv);
    if (x == nullptr || info == nullptr) return -1;
    const file_entry *f = std::atomic_ref<file_entry *>(x->current).load(std::memory_order_acquire);
    if (f == nullptr) return -1;

    std::memset(info, 0, sizeof *info);
    // The readers only ever store whole 32-bit rates, so this is exact.
    info->sample_rate = static_cast<int32_t>(f->sample_rate);
    info->data_size = f->data_size;
    info->sample_size = f->sample_size;
    info->format = f->format;
    // Plain text, never a format: a "%" in a name is copied as it is.
    const char *name = f->name != nullptr ? f->name->s_name : "";
    const size_t n = std::min(std::strlen(name), sizeof info->file_name - 1);
    std::memcpy(info->file_name, name, n);
    info->file_name[n] = '\0';
    info->extra_info = f->extra_info;
    info->channels = f->channels;
    info->frames = f->frames;
    info->frame_size = f->sample_size * f->channels;
    info->data_offset = f->data_offset;
    return 0;
}
