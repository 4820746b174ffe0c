// Giving back cues and file entries, with the postponement that keeps pending
// loads from meeting a freed record (core/pending_loads.h).
#include "core/release.h"

#include "core/cue_index.h"
#include "core/shared_words.h"
#include "host/resources.h"

void retire_cue(cue_record *cue) {
    if (cue == nullptr) return;
    // Whoever still holds the record must not take it for a loaded cue once
    // its buffers are gone: the window leaves it not ready, with no block
    // and no entry named, before any block goes back.
    char *buffer = cue->buffer;
    const int32_t buffer_size = cue->buffer_size;
    char *back = cue->back_buffer;
    const int32_t back_size = cue->back_size;
    const uint32_t odd = begin_cue_write(cue);
    set_next(cue, nullptr);
    put_field(cue->buffer, static_cast<char *>(nullptr));
    put_field(cue->buffer_size, int32_t{0});
    put_field(cue->count, int32_t{0});
    put_field(cue->back_buffer, static_cast<char *>(nullptr));
    put_field(cue->back_size, int32_t{0});
    put_field(cue->back_count, int32_t{0});
    put_field(cue->file, static_cast<file_entry *>(nullptr));
    end_cue_write(cue, odd, 0);
    if (buffer != nullptr) t_freebytes(buffer, buffer_size);
    if (back != nullptr) t_freebytes(back, back_size);
    if (book_pending(cue) <= 0) {
        t_freebytes(cue, static_cast<int32_t>(sizeof(cue_record)));
        return;
    }
    // Kept for the pending loads' installs, which only count it down: nothing
    // in it points at a block or an entry that is gone by then.
    book_set_release(cue, RELEASE_DETACHED);
}

void retire_entry(file_entry *entry) {
    if (entry == nullptr) return;
    entry->next = nullptr;
    if (book_pending(entry) <= 0) {
        close_entry(entry);
        release_entry(entry);
        return;
    }
    // Out of the table, so nothing finds it again; left open for the reads
    // still to come. A postponed "unrefer" is void now: the last install
    // closes and releases a detached entry whatever else it was waiting for.
    book_clear_release(entry, RELEASE_WANTED);
    book_set_release(entry, RELEASE_DETACHED);
}

void free_all_cues(cuedex *x) {
    note_list_change(x);
    cue_record *cue = x->cues;
    while (cue != nullptr) {
        cue_record *next = cue->next;
        retire_cue(cue);
        cue = next;
    }
    std::atomic_ref<cue_record *>(x->cues).store(nullptr, std::memory_order_release);
    index_cues_cleared(x);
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
    index_files_reset(x);
    if (all) {
        note_list_change(x);
        set_current(x, nullptr);
        const uint32_t odd = begin_cue_write(&x->first_cue);
        put_field(x->first_cue.file, static_cast<file_entry *>(nullptr));
        end_cue_write(&x->first_cue, odd, 0);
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
