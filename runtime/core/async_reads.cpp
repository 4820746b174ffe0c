// Asynchronous reads of both hosts: handles, completion routines, read
// records, and the reads themselves, run on the file service with pread, on
// the queue of the file's device, earliest need first. The completion runs
// where the host says (core::hooks::completions_on_main): on the file
// service (cuehost), or handed to the main thread (Pure Data, whose plug-in
// code runs on its own thread only). Test hooks: an injected fault for the
// nth read, and a hold that keeps reads from starting.
//
// Nothing here throws into a plug-in. A read record carries the file
// service's job node and the main queue's node inside it (the host makes the
// record), so starting a read needs no memory: once a record was had, its
// completion always runs, unless the read never comes back.
//
// A read that never comes back (a device that stopped answering) keeps its
// thread, its handle's descriptor and its record: nothing else. At the
// host's stop it is given up (file_service::stop): its thread is left in the
// system call, and should the read return after all, its completion is
// dropped, since the objects it was for are gone (may_complete). That is
// why quitting, freeing an object or closing a file never waits for it:
// freeing and closing only let go of references the read holds its own of.
//
// A handle closed while audio runs keeps its descriptor until the audio
// thread is past the block that was running then and the one after it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/files.h"
#include "runtime/audio_epoch.h"
#include "runtime/core/file_service.h"
#include "runtime/core/work.h"
#include "runtime/memory_failures.h"
#include "runtime/files/async_handles.h"
#include "runtime/files/file_search.h"
#include "runtime/files/file_source.h"
#include "runtime/files/open_files.h"
#include "runtime/files/read_at.h"
#include "runtime/runtime.h"

using rt::files::acquire;
using rt::files::release;

namespace {

// Handles closed while audio ran, oldest first. [any thread], under the mutex.
std::mutex held_mutex;
host_asyncfile *held_head = nullptr;
host_asyncfile **held_tail = &held_head;

// Faults and the hold, shared by the main thread (which sets them) and the
// callers of asyncfile_read and the file service (which use them).
struct read_control {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    int waiting = 0;          // reads waiting at the hold
    int fault_countdown = 0;  // the read that makes it reach 0 faults
    int32_t fault_code = HOST_IO_ERR;
};

// [any thread]
read_control &control() {
    static read_control c;
    return c;
}

// [any thread] The fault code when this asynchronous read is the one picked, else 0.
int32_t take_fault() {
    read_control &c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.fault_countdown > 0 && --c.fault_countdown == 0) return c.fault_code;
    return 0;
}

// [file-service thread]
void wait_while_held() {
    read_control &c = control();
    std::unique_lock<std::mutex> lock(c.mutex);
    if (!c.held) return;
    ++c.waiting;
    c.released.wait(lock, [&] { return !c.held; });
    --c.waiting;
}


}  // namespace

void rt::fault_read(int n, int32_t code) {
    read_control &c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.fault_countdown = n > 0 ? n : 0;
    c.fault_code = code;
}

void rt::fault_read_off() { fault_read(0); }

// [any thread] Once the hold is let go no read is held, even before the
// reads that waited at it have woken to go on: a render that asks right
// after `hold off` must wait for them, not give their blocks up.
int rt::held_read_count() {
    read_control &c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.held ? c.waiting : 0;
}

void rt::hold_reads(bool held) {
    read_control &c = control();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.held = held;
    }
    if (!held) c.released.notify_all();
}

int16_t asyncfile_create(const char *name, int32_t path, int32_t permission, int32_t flags,
                         host_asyncfile **handle, int32_t mode) {
    (void)flags;
    (void)mode;  // the only mode there is: whole reads at byte positions
    return rt::files::open_handle(name, path, permission, handle);
}

int16_t asyncfile_close(host_asyncfile *handle) {
    if (!rt::files::forget_handle(handle)) return HOST_PARAM_ERR;
    if (rt::audio_running()) {
        // The descriptor is let go by the reclaimer, off the audio thread.
        handle->held_epoch = rt::audio_blocks_begun();
        std::lock_guard<std::mutex> lock(held_mutex);
        handle->held_next = nullptr;
        *held_tail = handle;
        held_tail = &handle->held_next;
        return HOST_NO_ERR;
    }
    release(handle);
    rt::detail::reclaim_closed_files();
    return HOST_NO_ERR;
}

void rt::detail::reclaim_closed_files() {
    host_asyncfile *ready = nullptr;
    {
        std::lock_guard<std::mutex> lock(held_mutex);
        if (!held_head) return;
        const bool running = rt::audio_running();
        const uint64_t finished = running ? rt::audio_blocks_finished() : 0;
        host_asyncfile **link = &held_head;
        while (*link) {
            host_asyncfile *h = *link;
            if (!running || finished >= h->held_epoch + 1) {
                *link = h->held_next;
                h->held_next = ready;
                ready = h;
            } else {
                link = &h->held_next;
            }
        }
        held_tail = link;
    }
    while (ready) {
        host_asyncfile *next = ready->held_next;
        release(ready);
        ready = next;
    }
}

// [any thread]
host_async_callback *asyncfile_callback_new(async_routine routine) { return rt::files::callback_for(routine); }

namespace {

// The record the host makes: the plug-in's parameters first (the address it
// gets), then what the file service needs to run the read.
struct params_block {
    async_params params;
    rt::file_service::job job;
    rt::core::node done;  // the completion's hand-off to the main thread
    host_asyncfile *handle;
    int32_t fault;
    bool valid;
    std::atomic<bool> queued;  // a read of this record is in flight
};

params_block *block_of_job(rt::file_service::job *j) {
    return reinterpret_cast<params_block *>(reinterpret_cast<char *>(j) - offsetof(params_block, job));
}

// [main thread] The completion handed over.
void run_completion(rt::core::node *n) {
    auto *b = reinterpret_cast<params_block *>(reinterpret_cast<char *>(n) - offsetof(params_block, done));
    async_params *p = &b->params;
    p->callback->routine(p);
}
void keep_record(rt::core::node *) {}

// [file service]
void run_read(rt::file_service::job *j) {
    params_block *b = block_of_job(j);
    async_params *p = &b->params;
    wait_while_held();
    int32_t result;
    if (b->fault != 0)
        result = b->fault;
    else if (!b->valid)
        result = HOST_PARAM_ERR;
    else
        result = rt::files::read_at(b->handle->fd, p->buffer, p->count, p->position);
    if (b->handle != nullptr) release(b->handle);
    b->handle = nullptr;
    // Given up while it was in the system call: whoever waited is gone.
    if (!rt::file_service::may_complete()) return;
    p->result = result;
    b->queued.store(false, std::memory_order_release);
    if (rt::core::host().completions_on_main) {
        b->done.run = &run_completion;
        b->done.destroy = &keep_record;
        b->done.service = true;
        // The routine may free the record, node and all: nothing of it is
        // touched after it runs.
        b->done.callers = true;
        rt::core::post(nullptr, &b->done);
        return;
    }
    // The record may be freed by the routine: nothing of it is touched after.
    p->callback->routine(p);
}

// When stop drops a read that never ran.
void drop_read(rt::file_service::job *j) {
    params_block *b = block_of_job(j);
    if (b->handle != nullptr) release(b->handle);
    b->handle = nullptr;
    b->queued.store(false, std::memory_order_release);
}

}  // namespace

// [any thread]
async_params *asyncfile_params_new(void) {
    void *mem = rt::core::alloc(sizeof(params_block));
    if (mem == nullptr) return nullptr;
    auto *b = new (mem) params_block{};
    b->job.run = &run_read;
    b->job.drop = &drop_read;
    return &b->params;
}

// [any thread]
void asyncfile_params_free(async_params *p) {
    if (p == nullptr) return;
    auto *b = reinterpret_cast<params_block *>(p);
    b->~params_block();
    rt::core::release_memory(b);
}

// [any thread]
int16_t asyncfile_read(async_params *p) {
    if (p == nullptr) return HOST_PARAM_ERR;
    if ((p->flags & ASYNC_SYNCHRONOUS) != 0) return rt::files::read_now(p);
    // Without a routine there is no one to tell: refuse now.
    if (p->callback == nullptr || p->callback->routine == nullptr) {
        p->result = HOST_PARAM_ERR;
        return HOST_PARAM_ERR;
    }
    auto *b = reinterpret_cast<params_block *>(p);
    // One read at a time per record: a second one would share its job node.
    if (b->queued.exchange(true, std::memory_order_acq_rel)) return HOST_PARAM_ERR;
    b->fault = take_fault();
    b->handle = acquire(p->file);
    b->valid = b->handle != nullptr && rt::files::valid_read(p);
    b->job.device = b->handle != nullptr ? b->handle->device : 0;
    b->job.need = p->need > 0 ? p->need : 0;
    rt::file_service::submit(&b->job);
    return HOST_NO_ERR;
}
