// Inside the runtime: the file service, a pool of threads that asynchronous
// reads run on. Its jobs count as pending work for rt::sync.
#pragma once

#include <functional>

namespace rt::file_service {

// Runs the job on one of the file service's threads. [any thread]
void submit(std::function<void()> job);

// True on a thread of the file service.
bool on_file_service();

}  // namespace rt::file_service
