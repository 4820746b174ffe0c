// The asynchronous handles and completion handles of every host that reads
// sound files (cuehost's runtime and the Pure Data adapter): which handles
// are live, a reference per read in flight, and the synchronous read. The
// asynchronous reads themselves are the host core's (runtime/core/). Nothing
// here throws.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/files.h"

// A handle lives while its owner (until asyncfile_close) or a read in flight
// holds a reference, so a close during a read cannot free the descriptor
// under it.
struct host_asyncfile {
    int fd;
    uint64_t device;  // the file's st_dev + 1: the file service's queue for its reads
    std::atomic<int> references;  // fetch_add relaxed, fetch_sub acq_rel
    host_asyncfile *held_next = nullptr;  // for a host that holds closed handles back
    uint64_t held_epoch = 0;
};

struct host_async_callback {
    async_routine routine;
};

namespace rt::files {

// asyncfile_create: opens the file and makes a live handle with one
// reference, its owner's. [main thread]
int16_t open_handle(const char *name, int32_t path, int32_t permission, host_asyncfile **handle);

// The first half of asyncfile_close: the handle is no longer live, so no new
// read takes it. False when it was not live. The owner's reference is the
// caller's to release. [any thread]
bool forget_handle(host_asyncfile *h);

// A reference for a read, or null when the handle is not live. [any thread]
host_asyncfile *acquire(host_asyncfile *h);
// Gives a reference back; the last one closes the descriptor. [any thread]
void release(host_asyncfile *h);

// An asyncfile_read with ASYNC_SYNCHRONOUS: the read, made at once. [any thread]
int16_t read_now(async_params *p);

// asyncfile_callback_new: one handle per routine, kept as long as the
// process, so that a plug-in loaded again adds none. Null without memory,
// which is told of. [any thread]
host_async_callback *callback_for(async_routine routine);

}  // namespace rt::files
