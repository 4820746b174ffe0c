// The host core that cuehost's runtime and the Pure Data adapter both
// compile: the work queue of the main thread, the timer heap of the
// scheduler thread, the owners of queued calls and the count of pending
// work. Each host supplies only what differs (hooks below): whose an owner
// is, how to wake its main thread, where a timed call and a read's
// completion run, and the memory nodes are made from.
//
// Work is intrusive nodes, so that a call moves from the timer heap to the
// main queue, and a read's completion from the file service to the main
// queue, without new memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace rt::core {

using clock_type = std::chrono::steady_clock;

struct node {
    node *next = nullptr;      // the main queue's link
    node *child = nullptr;     // the timer heap's links
    node *sibling = nullptr;
    const void *owner = nullptr;  // null: none
    int owner_handle = 0;         // the owner's handle when queued; 0: being made
    void (*run)(node *) = nullptr;
    void (*destroy)(node *) = nullptr;  // after run, or when dropped unrun
    clock_type::time_point due{};
    uint64_t order = 0;
    bool to_main = false;  // a timed call that runs on the main thread when due
    bool service = false;  // on the main queue: a service's work, not a deferred call
    // The caller's own memory (schedule_node, a read record's hand-off):
    // destroy runs only when it is dropped unrun, since a routine that ran
    // may have queued it again or freed it.
    bool callers = false;
};

struct hooks {
    // The owner's handle (> 0), 0 when it is being made or is no object of
    // the host, < 0 when it is an object freed already. [any thread]
    int (*owner_handle)(const void *owner) = nullptr;
    // Whether the owner queued with that handle is still there. [main thread]
    bool (*owner_alive)(const void *owner, int handle) = nullptr;
    // An item arrived on the main queue (the core wakes its own waits). [any thread]
    void (*wake_main)() = nullptr;
    // Runs a main-queue item in the host's context (the object served, the
    // file turn). [main thread]
    void (*run_item)(node *n) = nullptr;
    // Housekeeping of the main thread before each run of its queue (may be
    // null). [main thread]
    void (*before_run)() = nullptr;
    // Memory for nodes and read records; null when there is none. [any thread]
    void *(*alloc)(size_t size) noexcept = nullptr;
    void (*free)(void *p) noexcept = nullptr;
    // Where a timed call (schedule_delay) runs: on the scheduler thread, or
    // handed to the main thread as a service's work.
    bool timed_on_main = false;
    // Where a read's completion runs: on the file service, or handed to the
    // main thread as a service's work.
    bool completions_on_main = false;
};

// Set once, before start. [main thread]
void set_hooks(const hooks &h);
const hooks &host();

// Memory through the host's hook. [any thread]
void *alloc(size_t size) noexcept;
void release_memory(void *p) noexcept;

// Pending work: every main-queue item, timed call and file-service job
// counts one. An item that hands work on begins the next piece before it
// ends its own, so the count never touches zero in between. [any thread]
void work_begin() noexcept;
void work_end() noexcept;
int64_t pending() noexcept;
// Wakes the waits of sync and settle (and the host's main thread): what
// they wait for may have changed (a read ended). [any thread]
void wake() noexcept;

// Queues the node for the main thread. With an owner, the item is dropped
// when the owner is freed first, and not queued at all when the owner is an
// object freed already. Never fails. [any thread]
void post(const void *owner, node *n) noexcept;
// A std::function on the main queue: false (fn dropped) without memory for
// its node. Never throws. [any thread]
bool post_function(const void *owner, std::function<void()> fn, bool service = false) noexcept;
// Puts the node on the timer heap, due delay_ms from now (not a number or
// negative: now; at most a day). Never fails. [any thread]
void schedule(node *n, double delay_ms) noexcept;

// Drops the queued items of the owner (its record is about to go); the
// items queued while it was being made now belong to its handle.
void drop_owner(const void *owner) noexcept;
void adopt_owner(const void *owner, int handle) noexcept;

// Runs main-queue items (with services_only, only the services' work:
// deferred calls and console lines wait) until none is left or the
// deadline has come; how many ran. [main thread]
int run_main(const clock_type::time_point *deadline, bool services_only);

// Runs the main queue until no work is pending anywhere; false when the
// deadline came first. [main thread]
bool sync(clock_type::time_point deadline);
// Runs the main queue until nothing runs or is due now anywhere (reads in
// flight, calls due, items queued): calls scheduled for later do not count.
// How many items ran, or -1 - that when the deadline came first. With
// `due_only`, reads asked for ahead of when they are needed (need > 0: a
// player's read-ahead) are not waited for either: a block routine that
// finds such a read missing waits for it itself.
int settle(clock_type::time_point deadline, bool services_only, bool due_only = false);
// settle with services_only and, when nothing ran, waits for the next call
// scheduled for later and settles again: how many ran (0: nothing is left
// to come; negative: the deadline came first).
int wait_for_progress(clock_type::time_point deadline);

// Starts and stops the scheduler thread; stop drops what is still on the
// timer heap. started() is true from start to set_stopped.
void start();
void stop();
void set_stopped() noexcept;
bool started() noexcept;
void drop_main_all() noexcept;

// An error line that cannot throw into the plug-in that caused it (the
// host's console hook, set by the host). [any thread]
void report(const char *line) noexcept;
extern void (*g_console)(const char *line) noexcept;

}  // namespace rt::core
