// Inside the adapter's host side: Pure Data's thread and its view of the
// host core's queues (runtime/core/work.h), the same queues as cuehost's.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace cdx {

// True on Pure Data's thread (the thread that loaded the adapter). [any thread]
bool on_pd_thread();
// The thread is Pure Data's: called when the first plug-in loads; starts
// the core's threads with Pure Data's hooks.
void start_services();

// Work for Pure Data's thread. owner, when not null, is the host object the
// work is for: work for an object freed before it runs is dropped. False
// (the work is dropped) without memory for it. [any thread]
bool to_pd_thread(void *owner, std::function<void()> work) noexcept;
// Drops the queued work for a freed object.
void drop_work_for(void *owner);
// Runs the work queued for Pure Data's thread (and what it queues in turn);
// how many routines ran. With services_only, only the work handed back by
// the scheduler thread (calls made with schedule_delay) and the file service
// (completion routines) runs; deferred calls and console lines wait.
int run_pd_queue(bool services_only);

// Runs Pure Data's queue until nothing runs or is due now anywhere: reads
// in flight, calls due, work queued. How many routines ran, or -1 - that
// when the deadline came first. With `due_only`, a player's reads asked for
// ahead of when they are needed are not waited for.
int settle(std::chrono::steady_clock::time_point deadline, bool services_only, bool due_only = false);
// settle with services_only, and when nothing ran, waits for the next call
// scheduled for later and settles again. How many routines ran (0: nothing
// is left to come; negative: the deadline came first). A block routine
// waits through this: main-thread work (which may send messages out of
// outlets, and so start or stop Pure Data's DSP) never runs inside a DSP
// tick, only between ticks.
int wait_for_progress(std::chrono::steady_clock::time_point deadline);
int pending_work();  // [any thread]

// Set around the call of a block routine that waited in vain, which is then
// called as in real time. [any thread]
extern std::atomic<bool> g_block_real_time;

// Nonzero once the engine is known to render offline. [any thread]
bool offline();
void update_offline();

}  // namespace cdx
