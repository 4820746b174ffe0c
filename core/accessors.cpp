// The private methods that hand out one field of the object, and
// "getsfinfo". Players call them from their own threads, so each is marked
// [any thread]; what they hand out is read without a lock, guarded only by
// the cues' ready flags (core/shared_words.h).
#include "core/accessors.h"

#include <algorithm>
#include <atomic>
#include <cstring>

// [any thread]
file_entry *getcurrentfile(void *x) {
    return x != nullptr ? static_cast<cuedex *>(x)->current : nullptr;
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
void setcues(void *x, cue_record *head) {
    if (x != nullptr)
        std::atomic_ref<cue_record *>(static_cast<cuedex *>(x)->cues).store(head, std::memory_order_release);
}

// [any thread]
int32_t getsfinfo(void *xv, sound_info *info) {
    auto *x = static_cast<cuedex *>(xv);
    if (x == nullptr || x->current == nullptr || info == nullptr) return -1;
    const file_entry *f = x->current;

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
