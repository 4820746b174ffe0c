// The file service of both hosts: the threads that asynchronous reads (and
// the memory pool's page touching) run on. Its jobs count as pending work.
//
// One queue per device (the st_dev of the file a read goes through), each
// served earliest need first (async_params::need; 0, as soon as possible,
// before all; equal needs in the order submitted) by threads of its own, at
// most device_threads of them (fewer where the host asks: on Pure Data one,
// so that a batch run's reads of a device end in the order they were asked
// for, and its reports come in the same order on every run). So a read that never comes back holds its
// device's threads and nothing else: other devices are served as before.
// Jobs that read no file (and the devices beyond the table) share a
// general queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace rt::file_service {

constexpr int device_threads = 2;

// A job is a node its maker owns (inside a read's parameter record, say), so
// that handing it to the service needs no memory and cannot fail.
struct job {
    job *child = nullptr;  // the device queue's links (a pairing heap)
    job *sibling = nullptr;
    void (*run)(job *) = nullptr;   // [file service]; may free the job
    void (*drop)(job *) = nullptr;  // when stop drops it unrun (may be null)
    uint64_t device = 0;            // 0: the general queue; else the file's st_dev + 1
    int64_t need = 0;               // the engine frame by which it is needed; 0: now
    uint64_t order = 0;             // set by submit
};

// Runs the job on one of the file service's threads. [any thread]
void submit(job *j) noexcept;

// Runs fn on one of the file service's threads; false (and fn is not run)
// when there is no memory for the node. [any thread]
bool submit(std::function<void()> fn) noexcept;

// True on a thread of the file service.
bool on_file_service();

// True while the service's threads run and take jobs. [any thread]
bool running();

// Jobs queued or running. [any thread]
int64_t jobs_out() noexcept;

// Of those, the jobs needed now (need 0): what has been asked for, not the
// reads asked for ahead of when they are needed. [any thread]
int64_t due_jobs_out() noexcept;

// Jobs (queued or running) of the devices one of whose reads has been
// running for longer than `longer`: a device that does not answer. [any thread]
int64_t stalled_jobs(std::chrono::milliseconds longer) noexcept;

// A read job calls this when its read has returned, before it runs its
// completion: false when the service gave the job up meanwhile (stop left
// its thread behind), and then the job drops its completion and only gives
// back what it holds. [file service]
bool may_complete() noexcept;

// Starts the threads of the general queue; devices' threads start with
// their first job, at most threads_per_device (1 to device_threads) each.
// [main thread]
void start(int threads_per_device = device_threads);
// Stops the threads: jobs still queued are dropped, a running one is waited
// for up to `wait`; a thread still inside a read after that is left behind
// (its job given up, see may_complete). How many were left behind.
int stop(std::chrono::milliseconds wait);

}  // namespace rt::file_service

namespace rt::detail {
// Closes the asynchronous files closed while audio ran whose time has come
// (every one when audio is off). [main thread]
void reclaim_closed_files();
}  // namespace rt::detail
