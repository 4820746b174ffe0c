// "open": makes a sound file the object's current file and reads its
// beginning into the first cue, synchronously, on the main thread.
#include "cues/open.h"

#include <cstdint>

#include "core/class_state.h"
#include "core/shared_words.h"
#include "soundfile/file_table.h"

// [any thread]
void open_message(void *x, host_symbol *name) {
    defer(x, open_body, name, 0, nullptr);
}

void open_body(void *xv, host_symbol *name, int16_t, host_atom *) {
    auto *x = static_cast<cuedex *>(xv);

    int32_t path = 0;
    int32_t count = cuedex_type_count;
    const uint32_t *types = cuedex_types;
    uint32_t chosen_type = 0;

    if (name == nullptr || name == g_cuedex.s_empty) {
        char chosen[HOST_DIALOG_BUFFER] = {};
        if (open_dialog(chosen, &path, &chosen_type, cuedex_types, cuedex_type_count) != 0) return;
        chosen[HOST_DIALOG_BUFFER - 1] = '\0';
        name = gensym(chosen);
        // A type is handed on only with the folder it was chosen in; without
        // either the file table searches with the whole list.
        if ((path & 0xFFFF) != 0 && chosen_type != 0) {
            types = &chosen_type;
            count = 1;
        }
    }

    file_entry *file = sfilenew(x, name, path, count, types);
    if (file == nullptr) return;

    // The readers refuse files without whole frames, so this guards only
    // against an entry made some other way. Such a file is refused before it
    // becomes current, and "unrefer" drops its entry unless something else
    // keeps it (it may have been opened just now, for this message).
    const int64_t frame_size = static_cast<int64_t>(file->sample_size) * file->channels;
    if (frame_size <= 0 || frame_size > INT32_MAX) {
        error("cuedex~: %s: bad frame size %ld", file->name->s_name, static_cast<long>(frame_size));
        unrefer(x, &x->first_cue, file);
        return;
    }

    // Current before the old file is let go, so that reopening the current
    // file does not close it. The first cue stops naming the old file before
    // it is let go: a player must never find cue 1 on a released entry.
    set_current(x, file);
    cue_record &first = x->first_cue;
    file_entry *old_file = first.file;
    note_list_change(x);
    uint32_t odd = begin_cue_write(&first);
    put_field(first.file, static_cast<file_entry *>(nullptr));
    end_cue_write(&first, odd, 0);
    if (old_file != nullptr) unrefer(x, &first, old_file);

    // The buffer is the object's size; should the first cue's own block ever
    // be smaller, the smaller one bounds the read.
    int64_t size = x->buffer_size;
    if (first.buffer_size < size) size = first.buffer_size;
    if (size < 0) size = 0;
    const int64_t whole_buffer = (size / frame_size) * frame_size;
    int64_t bytes = static_cast<int64_t>(file->frames) * frame_size;
    if (bytes > whole_buffer) bytes = whole_buffer;
    if (bytes < 0) bytes = 0;
    // An object whose first-cue buffer could not be had keeps count 0:
    // nothing is ever read into a null buffer.
    if (first.buffer == nullptr) bytes = 0;

    // A player may still be reading the old beginning (it took the buffer
    // from a consistent read before the window above), so the new beginning
    // is read into a fresh block of the same size and swapped in: `buffer`
    // may change its pointer on every "open", `buffer_size` never does. The
    // old block goes back with t_freebytes, which the host holds back from
    // the audio thread while audio is on.
    //
    // A read that fails (the file has shrunk since its entry was made, or the
    // disk fails) or cannot be started (no fresh block, no parameter record)
    // would leave count bytes that are not the file's, perhaps the previous
    // file's, for players to take as the beginning of this one. The first cue
    // then holds nothing instead (the old block is kept), and the file is
    // still current: players stream it all from disk.
    char *fresh = nullptr;
    int32_t read_count = static_cast<int32_t>(bytes);
    if (first.buffer != nullptr) {
        int32_t result = HOST_MEM_ERR;
        fresh = t_getbytes(first.buffer_size);
        async_params *p = fresh != nullptr ? asyncfile_params_new() : nullptr;
        if (p != nullptr) {
            p->file = file->async_file;
            p->buffer = fresh;
            p->count = read_count;
            p->position = file->data_offset;
            p->flags = ASYNC_SYNCHRONOUS;
            p->user_data = file;
            p->callback = nullptr;
            asyncfile_read(p);
            result = p->result;
            asyncfile_params_free(p);
        }
        if (result != 0) {
            read_count = 0;
            if (fresh != nullptr) t_freebytes(fresh, first.buffer_size);
            fresh = nullptr;
            error("cuedex~: disk error %d on open of %s", static_cast<int>(result), file->name->s_name);
        }
    }

    char *old_buffer = fresh != nullptr ? first.buffer : nullptr;
    note_list_change(x);
    odd = begin_cue_write(&first);
    if (fresh != nullptr) put_field(first.buffer, fresh);
    put_field(first.count, read_count);
    put_field(first.file, file);
    put_field(first.end_position, file->data_size);
    // Cue 1's `ready` stays 0 as it always was (the listings show it so);
    // read_cue takes cue 1 as ready while it names a file.
    end_cue_write(&first, odd, 0);
    if (old_buffer != nullptr) t_freebytes(old_buffer, first.buffer_size);
}
