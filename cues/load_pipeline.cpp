// The load pipeline: one load_request travels from the scheduler thread
// (first read started) through the file service (read completions, back read
// started) to the main thread (install). No step waits for a read; each one
// hands the request on and does not touch it afterwards.
//
// The request's target cue and file entry stay valid until the install
// because the preload counted the load in the pending-load book; the install
// takes those counts back as its last use of them and finishes whatever a
// removal or a close had to postpone (core/pending_loads.h). A load that a
// newer one for the same cue superseded was reported when it was superseded;
// its install only drops what it read.
#include "cues/load_pipeline.h"

#include <cstdint>

#include "core/class_state.h"
#include "core/pending_loads.h"
#include "core/private_methods.h"
#include "core/release.h"
#include "core/shared_words.h"

namespace {

// [any thread]
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Hands the request to the install on the main thread with the result of
// its last read. [any thread]
void hand_to_install(load_request *request, int32_t result) {
    host_atom a[2]{};
    a[0].a_type = ATOM_OBJECT;
    a[0].a_w.w_obj = request;
    a[1].a_type = ATOM_LONG;
    a[1].a_w.w_long = result;
    schedule_defer(request->owner, load_install, 0.0, nullptr, 2, a);
}

// Starts one asynchronous read for the request. Without a parameter record
// no read can start and no completion would ever come, so the load goes
// straight to the install as a failed one: it is never left pending.
// [scheduler thread] or [file service]
void start_read(load_request *request, char *buffer, int32_t count, int32_t position,
                host_async_callback *done) {
    async_params *p = asyncfile_params_new();
    if (p == nullptr) {
        hand_to_install(request, HOST_MEM_ERR);
        return;
    }
    p->file = request->file->async_file;
    p->buffer = buffer;
    p->count = count;
    p->position = position;
    p->user_data = request;
    set_file_busy(request->file, 1);
    set_cue_loading(request->target, 1);
    p->callback = done;
    asyncfile_read(p);
    // The completion may already have run, and the install with it: the
    // request is not ours to read any more.
}

void free_staging_buffers(cue_record *staging) {
    if (staging->buffer != nullptr) t_freebytes(staging->buffer, staging->buffer_size);
    if (staging->back_buffer != nullptr) t_freebytes(staging->back_buffer, staging->back_size);
    staging->buffer = nullptr;
    staging->back_buffer = nullptr;
}

// Swaps the staging cue into the target inside one sequence window
// (core/records.h: read_cue), so a player either sees the old load whole, the
// new one whole, or fails its read and tries again. The old buffers go back
// only after the window is closed.
//
// The window opens (and `ready` goes to 0) before the old file is let go,
// not after: "unrefer" may close and release the entry that the target still
// names, and a player must not find the cue ready on a released entry. No
// other field of the target has changed when "unrefer" is called.
void install_into(void *owner, cue_record *target, cue_record *staging) {
    char *old_buffer = target->buffer;
    const int32_t old_buffer_size = target->buffer_size;
    char *old_back = target->back_buffer;
    const int32_t old_back_size = target->back_size;

    note_list_change(static_cast<cuedex *>(owner));
    const uint32_t odd = begin_cue_write(target);
    if (target->file != nullptr && target->file != staging->file)
        method_of<unrefer_fn>(owner, g_cuedex.s_unrefer)(owner, target, target->file);

    put_field(target->buffer, staging->buffer);
    put_field(target->file, staging->file);
    put_field(target->count, staging->count);
    put_field(target->buffer_size, staging->buffer_size);
    put_field(target->start_ms, staging->start_ms);
    put_field(target->end_ms, staging->end_ms);
    put_field(target->end_position, staging->end_position);
    put_field(target->start_offset, staging->start_offset);
    put_field(target->back_flag, staging->back_flag);
    put_field(target->back_buffer, staging->back_buffer);
    put_field(target->back_count, staging->back_count);
    put_field(target->back_size, staging->back_size);
    put_field(target->factor, staging->factor);
    end_cue_write(target, odd, 1);

    if (old_buffer != nullptr) t_freebytes(old_buffer, old_buffer_size);
    if (old_back != nullptr) t_freebytes(old_back, old_back_size);
    // The blocks now belong to the target.
    staging->buffer = nullptr;
    staging->back_buffer = nullptr;
}

}  // namespace

// [scheduler thread]
void load_start(void *, host_symbol *, int16_t argc, host_atom *argv) {
    if (argc <= 0 || argv == nullptr || argv[0].a_type != ATOM_OBJECT) return;
    auto *request = static_cast<load_request *>(argv[0].a_w.w_obj);
    if (request == nullptr) return;
    const cue_record *staging = request->staging;
    const int32_t position = low32(static_cast<int64_t>(staging->start_offset) + request->file->data_offset);
    start_read(request, staging->buffer, staging->count, position, g_cuedex.first_read_done);
}

// [file service]
void load_first_done(async_params *p) {
    const int32_t result = p->result;
    auto *request = static_cast<load_request *>(p->user_data);
    if (request != nullptr) {
        const cue_record *staging = request->staging;
        if (result == 0 && staging->back_flag != 0) {
            // The back read ends at the cue's anchor point: its end when it
            // has one, else its start.
            const int64_t anchor = staging->end_ms == 0.0f
                                       ? static_cast<int64_t>(staging->start_offset) + request->file->data_offset
                                       : static_cast<int64_t>(staging->end_position);
            start_read(request, staging->back_buffer, staging->back_count,
                       low32(anchor - staging->back_count), g_cuedex.back_read_done);
        } else {
            hand_to_install(request, result);
        }
    }
    asyncfile_params_free(p);
}

// [file service]
void load_back_done(async_params *p) {
    const int32_t result = p->result;
    auto *request = static_cast<load_request *>(p->user_data);
    if (request != nullptr) hand_to_install(request, result);
    asyncfile_params_free(p);
}

// [main thread]
void load_install(void *, host_symbol *, int16_t argc, host_atom *argv) {
    if (argc < 2 || argv == nullptr || argv[0].a_type != ATOM_OBJECT) return;
    auto *request = static_cast<load_request *>(argv[0].a_w.w_obj);
    if (request == nullptr) return;
    const int32_t result = argv[1].a_w.w_long;
    void *owner = request->owner;
    file_entry *file = request->file;
    cue_record *target = request->target;
    cue_record *staging = request->staging;

    // A detached target was taken out of its list while the load ran; its
    // owner may be gone too, so nothing of the owner is touched, nothing is
    // reported and what was read is dropped. A superseded load was reported
    // already and must not undo the newer one.
    const bool target_live = (book_release(target) & RELEASE_DETACHED) == 0;
    const bool newest = book_is_newest(target, request);
    if (newest) book_newest_done(target, request);
    const bool reports = target_live && newest;
    int32_t flag = -1;
    if (!reports) {
        free_staging_buffers(staging);
    } else if (result != 0) {
        error("%s: disk error %d on cue preload", class_name_of(owner), static_cast<int>(result));
        free_staging_buffers(staging);
    } else if ((book_release(file) & RELEASE_DETACHED) != 0) {
        // "fclose" (or "clear") closed the file under a load into a cue that
        // did not use it yet. Installing would leave the cue on a closed
        // entry, so the load fails and the cue keeps what it had.
        error("%s: cue %ld: file closed before its load ended", class_name_of(owner),
              static_cast<long>(target->number));
        free_staging_buffers(staging);
    } else {
        install_into(owner, target, staging);
        flag = 0;
    }

    // The flags stay up while another load on the cue or the entry has its
    // reads still to come.
    if (book_pending(file) <= 1) set_file_busy(file, 0);
    if (book_pending(target) <= 1) set_cue_loading(target, 0);

    if (reports) {
        auto report = optional_method_of<cuereport_fn>(owner, g_cuedex.s_cuereport);
        if (report != nullptr) report(owner, flag, target, 0);
    }

    // The load's last use of its target and its entry.
    const load_book_line cue_line = book_take(target);
    if (cue_line.pending == 0 && (cue_line.release & RELEASE_DETACHED) != 0)
        t_freebytes(target, static_cast<int32_t>(sizeof(cue_record)));

    const load_book_line file_line = book_take(file);
    if (file_line.pending == 0) {
        if ((file_line.release & RELEASE_DETACHED) != 0) {
            close_entry(file);
            release_entry(file);
        } else if ((file_line.release & RELEASE_WANTED) != 0 || (target_live && !newest)) {
            // An entry still in a table belongs to a live owner: destruction
            // detaches every entry with loads pending. So the postponed
            // "unrefer" runs even when this load's target was detached. The
            // staging cue is in no list, so every cue of the list counts. A
            // superseded load may have opened a file that nothing else uses:
            // it is let go the same way.
            method_of<unrefer_fn>(owner, g_cuedex.s_unrefer)(owner, staging, file);
        }
    }

    t_freebytes(staging, static_cast<int32_t>(sizeof(cue_record)));
    t_freebytes(request, static_cast<int32_t>(sizeof(load_request)));
}
