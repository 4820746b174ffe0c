// Giving back cues and file entries, with the postponement that keeps pending
// loads from meeting a freed record (core/pending_loads.h).
#include "core/release.h"

#include "core/shared_words.h"
#include "host/resources.h"

void retire_cue(cue_record *cue) {
    if (cue == nullptr) return;
    // Whoever still holds the record must not take it for a loaded cue once
    // its buffers are gone.
    set_cue_ready(cue, 0);
    cue->next = nullptr;
    if (cue->buffer != nullptr) t_freebytes(cue->buffer, cue->buffer_size);
    if (cue->back_buffer != nullptr) t_freebytes(cue->back_buffer, cue->back_size);
    if (cue->pending <= 0) {
        t_freebytes(cue, static_cast<int32_t>(sizeof(cue_record)));
        return;
    }
    // Kept for the pending loads' installs, which only count it down: nothing
    // in it may point at a block or an entry that is gone by then.
    cue->buffer = nullptr;
    cue->buffer_size = 0;
    cue->count = 0;
    cue->back_buffer = nullptr;
    cue->back_size = 0;
    cue->back_count = 0;
    cue->file = nullptr;
    cue->release |= RELEASE_DETACHED;
}

void retire_entry(file_entry *entry) {
    if (entry == nullptr) return;
    entry->next = nullptr;
    if (entry->pending <= 0) {
        close_entry(entry);
        release_entry(entry);
        return;
    }
    // Out of the table, so nothing finds it again; left open for the reads
    // still to come. A postponed "unrefer" is void now: the last install
    // closes and releases a detached entry whatever else it was waiting for.
    entry->release = RELEASE_DETACHED;
}

void free_all_cues(cuedex *x) {
    cue_record *cue = x->cues;
    while (cue != nullptr) {
        cue_record *next = cue->next;
        retire_cue(cue);
        cue = next;
    }
    x->cues = nullptr;
}

namespace {

// Closes whatever of the entry is still open, whether or not is_open says so:
// release_entry is also given entries that a reader left half made.
void close_handles(file_entry *entry) {
    if (entry->refnum != 0) {
        FSClose(entry->refnum);
        entry->refnum = 0;
    }
    if (entry->async_file != nullptr) {
        asyncfile_close(entry->async_file);
        entry->async_file = nullptr;
    }
    entry->is_open = 0;
}

}  // namespace

void close_entry(file_entry *entry) {
    if (entry == nullptr || entry->is_open == 0) return;
    close_handles(entry);
}

void release_entry(file_entry *entry) {
    if (entry == nullptr) return;
    close_handles(entry);
    freebytes(entry, static_cast<int32_t>(sizeof(file_entry)));
}

void close_all_files(cuedex *x, bool all) {
    file_entry *entry = x->files;
    file_entry *const keep = all ? nullptr : x->current;
    // The object lets go of every entry it names before any is released,
    // so that nothing reached through it is ever a released entry.
    x->files = keep;
    if (all) {
        x->current = nullptr;
        x->first_cue.file = nullptr;
    }
    while (entry != nullptr) {
        file_entry *next = entry->next;
        if (entry == keep)
            keep->next = nullptr;
        else
            retire_entry(entry);
        entry = next;
    }
}
