// Inside the adapter's host side: the queue of work for Pure Data's thread,
// the scheduler thread, the file service and the count of pending work.
#pragma once

#include <functional>

namespace cdx {

// True on Pure Data's thread (the thread that loaded the adapter). [any thread]
bool on_pd_thread();
// The thread is Pure Data's: called when the first plug-in loads.
void start_services();

// Work for Pure Data's thread. owner, when not null, is the host object the
// work is for: work for an object freed before it runs is dropped. [any thread]
void to_pd_thread(void *owner, std::function<void()> work);
// Drops the queued work for a freed object.
void drop_work_for(void *owner);
// Runs the work queued for Pure Data's thread (and what it queues in turn).
void run_pd_queue();

// Work for the scheduler thread after delay_ms of real time, handed back to
// Pure Data's thread when due. [any thread]
void schedule(double delay_ms, std::function<void()> work);
// A read for the file service: `read` runs there, `done` then on Pure
// Data's thread. [any thread]
void to_file_service(std::function<void()> read, std::function<void()> done);

// Runs Pure Data's queue until nothing is pending anywhere (scheduled work,
// reads in flight, queued work). False when it waited for a long time in
// vain (an error line is printed).
bool sync_all();
int pending_work();  // [any thread]

// Nonzero once the engine is known to render offline. [any thread]
bool offline();
void update_offline();

}  // namespace cdx
