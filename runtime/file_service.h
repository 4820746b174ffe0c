// Inside the runtime: the file service, a pool of threads that asynchronous
// reads run on. Its jobs count as pending work for rt::sync.
#pragma once

#include <functional>

namespace rt::file_service {

// A job is a node its maker owns (inside a read's parameter record, say), so
// that handing it to the service needs no memory and cannot fail.
struct job {
    job *next = nullptr;
    void (*run)(job *) = nullptr;   // [file service]; may free the job
    void (*drop)(job *) = nullptr;  // when stop drops it unrun (may be null)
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

}  // namespace rt::file_service

namespace rt::detail {
// Closes the asynchronous files closed while audio ran whose time has come
// (every one when audio is off). [main thread]
void reclaim_closed_files();
}  // namespace rt::detail
