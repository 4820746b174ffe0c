// Inside the adapter's host side: the queue of work for Pure Data's thread,
// the scheduler thread, the file service and the count of pending work.
#pragma once

#include <atomic>
#include <chrono>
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
// Runs the work queued for Pure Data's thread (and what it queues in turn);
// how many routines ran.
int run_pd_queue();

// Work for the scheduler thread after delay_ms of real time, handed back to
// Pure Data's thread when due. [any thread]
void schedule(double delay_ms, std::function<void()> work);
// A read for the file service: `read` runs there, `done` then on Pure
// Data's thread. [any thread]
void to_file_service(std::function<void()> read, std::function<void()> done);

// Runs Pure Data's queue until nothing runs or is due now anywhere: reads
// in flight, calls due, work queued. How many routines ran, or -1 - that
// when the deadline came first.
int settle(std::chrono::steady_clock::time_point deadline);
// settle, and when nothing ran, waits for the next call scheduled for later
// and settles again. How many routines ran (0: nothing is left to come).
int wait_for_progress(std::chrono::steady_clock::time_point deadline);
int pending_work();  // [any thread]

// Set around the call of a block routine that waited in vain, which is then
// called as in real time. [any thread]
extern std::atomic<bool> g_block_real_time;

// Nonzero once the engine is known to render offline. [any thread]
bool offline();
void update_offline();

}  // namespace cdx
