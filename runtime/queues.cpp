// The main queue, the scheduler thread, the runtime's start and stop, and
// rt::sync.
//
// Pending work is one counter: every item of the main queue, every call
// waiting for or running on the scheduler thread, every file-service job
// queued or running counts one. An item that queues more work does so before
// it ends, so the counter is zero only when everything is done; rt::sync
// waits for that on a condition variable.
#include "runtime/queues.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/audio/checked_mutex.h"
#include "runtime/audio/engine.h"
#include "runtime/memory.h"
#include "runtime/objects.h"
#include "runtime/runtime.h"

namespace rt::detail {
namespace {

using clock_type = std::chrono::steady_clock;

std::atomic<int64_t> g_pending{0};
std::atomic<bool> g_started{false};
std::atomic<std::thread::id> g_main_thread{};
std::atomic<int16_t> g_dsp{0};

struct main_item {
    const void *owner;   // null: none
    int owner_handle;    // the owner's handle; 0: being made, or not an object
    std::function<void()> fn;
};

// The main queue. Its lock also guards the wake-up of rt::sync, which waits
// for an item to arrive or for the pending count to reach zero.
struct main_queue_state {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<main_item> items;
};
// [any thread]
main_queue_state &mainq() {
    static main_queue_state *q = new main_queue_state;
    return *q;
}

struct timed_call {
    bool to_main;  // schedule_defer: moved to the main queue when due
    void *x;
    list_method fn;
    host_symbol *s;
    std::vector<host_atom> atoms;
};

struct scheduler_state {
    std::mutex lock;
    std::condition_variable wake;
    // Keyed by due time, then by a running number, so that calls due at the
    // same moment run in the order they were made.
    std::map<std::pair<clock_type::time_point, uint64_t>, timed_call> calls;
    uint64_t next_number = 0;
    bool stopping = false;
    std::thread thread;
};
// [any thread]
scheduler_state &sched() {
    static scheduler_state *s = new scheduler_state;
    return *s;
}

// [any thread]
std::vector<host_atom> copy_atoms(int16_t argc, const host_atom *argv) {
    if (argc <= 0 || !argv) return {};
    return std::vector<host_atom>(argv, argv + argc);
}

// The routine gets the host's copy of the atoms, which it may change.
// [any thread]
void call_with_copy(timed_call &c) {
    c.fn(c.x, c.s, static_cast<int16_t>(c.atoms.size()), c.atoms.empty() ? nullptr : c.atoms.data());
}

// [any thread]
void post_call(void *owner, timed_call call) {
    post_main(owner, [call = std::move(call)]() mutable { call_with_copy(call); });
}

// [scheduler thread]
void scheduler_loop() {
    scheduler_state &st = sched();
    std::unique_lock<std::mutex> lk(st.lock);
    while (!st.stopping) {
        if (st.calls.empty()) {
            st.wake.wait(lk);
            continue;
        }
        auto first = st.calls.begin();
        if (first->first.first > clock_type::now()) {
            st.wake.wait_until(lk, first->first.first);
            continue;
        }
        timed_call call = std::move(first->second);
        st.calls.erase(first);
        lk.unlock();
        if (call.to_main) post_call(nullptr, std::move(call));
        else call_with_copy(call);
        work_end();
        lk.lock();
    }
}

// [any thread]
void schedule(bool to_main, void *x, list_method fn, double delay_ms, host_symbol *s,
              int16_t argc, host_atom *argv) {
    if (!fn) {
        error(to_main ? "schedule_defer: no routine" : "schedule_delay: no routine");
        return;
    }
    // A delay that is not a number, or negative, is taken as none; a huge one
    // is held to a day so that the clock arithmetic cannot overflow.
    if (!(delay_ms > 0)) delay_ms = 0;
    delay_ms = std::min(delay_ms, 86400e3);
    if (to_main && delay_ms == 0) {
        post_call(nullptr, timed_call{true, x, fn, s, copy_atoms(argc, argv)});
        return;
    }
    auto due = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                       std::chrono::duration<double, std::milli>(delay_ms));
    scheduler_state &st = sched();
    work_begin();
    {
        std::lock_guard<std::mutex> guard(st.lock);
        st.calls.emplace(std::make_pair(due, st.next_number++),
                         timed_call{to_main, x, fn, s, copy_atoms(argc, argv)});
    }
    st.wake.notify_one();
}

// [any thread]
void wake_main() {
    main_queue_state &q = mainq();
    { std::lock_guard<std::mutex> guard(q.lock); }
    q.wake.notify_all();
}

}  // namespace

// [any thread]
bool started() { return g_started.load(std::memory_order_acquire); }

// [any thread]
void work_begin() { g_pending.fetch_add(1, std::memory_order_acq_rel); }

// [any thread]
void work_end() {
    if (g_pending.fetch_sub(1, std::memory_order_acq_rel) == 1) wake_main();
}

// [any thread]
void post_main(void *owner, std::function<void()> fn) {
    rt::check_blocking_lock();
    const int handle = owner ? queue_owner(owner) : 0;
    // Its record is gone: the call could only reach freed memory.
    if (handle < 0) return;
    main_queue_state &q = mainq();
    work_begin();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.items.push_back({owner, handle, std::move(fn)});
    }
    q.wake.notify_all();
}

void drop_main_items(const void *owner) {
    std::deque<main_item> dropped;
    main_queue_state &q = mainq();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        auto keep = std::stable_partition(q.items.begin(), q.items.end(),
                                          [owner](const main_item &i) { return i.owner != owner; });
        std::move(keep, q.items.end(), std::back_inserter(dropped));
        q.items.erase(keep, q.items.end());
    }
    for (size_t i = 0; i < dropped.size(); ++i) work_end();
}

void adopt_main_items(const void *owner, int handle) {
    std::lock_guard<std::mutex> guard(mainq().lock);
    for (main_item &i : mainq().items)
        if (i.owner == owner && i.owner_handle == 0) i.owner_handle = handle;
}

namespace {

// Drops whatever is left in the main queue (the end of stop).
void drop_main_items_all() {
    std::deque<main_item> dropped;
    {
        std::lock_guard<std::mutex> guard(mainq().lock);
        dropped.swap(mainq().items);
    }
    for (size_t i = 0; i < dropped.size(); ++i) work_end();
}

}  // namespace
}  // namespace rt::detail

using namespace rt::detail;

// ---------------------------------------------------------------- host calls

// Queued even on the main thread: the message body that calls defer returns
// to its caller first, and the caller (cuehost, after each script line; a
// test, through run_main_queue or sync) runs the queue when it is ready. A
// call made at once would run inside the body that asked for it to wait.
// [any thread]
extern "C" void defer(void *x, list_method fn, host_symbol *s, int16_t argc, host_atom *argv) {
    if (!fn) {
        error("defer: no routine");
        return;
    }
    post_call(x, timed_call{true, x, fn, s, copy_atoms(argc, argv)});
}

// [any thread]
extern "C" void schedule_delay(void *x, list_method fn, double delay_ms, host_symbol *s,
                               int16_t argc, host_atom *argv) {
    schedule(false, x, fn, delay_ms, s, argc, argv);
}

// [any thread]
extern "C" void schedule_defer(void *x, list_method fn, double delay_ms, host_symbol *s,
                               int16_t argc, host_atom *argv) {
    schedule(true, x, fn, delay_ms, s, argc, argv);
}

// [any thread]
extern "C" int16_t sys_getdspstate(void) { return g_dsp.load(std::memory_order_acquire); }

// ---------------------------------------------------------------- embedding

namespace rt {

// [any thread]
bool on_main_thread() {
    return g_main_thread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void set_dsp(bool on) { g_dsp.store(on ? 1 : 0, std::memory_order_release); }

void start() {
    if (g_started.load(std::memory_order_acquire)) return;
    g_main_thread.store(std::this_thread::get_id(), std::memory_order_release);
    scheduler_state &st = sched();
    {
        std::lock_guard<std::mutex> guard(st.lock);
        st.stopping = false;
    }
    // Started before the threads are, so that a line they make is queued
    // for the main thread, never shown from theirs.
    g_started.store(true, std::memory_order_release);
    st.thread = std::thread(scheduler_loop);
    file_service_start();
}

namespace {

// Runs the main queue until it is empty or, with a deadline, until time is
// up: a routine that defers itself again and again cannot hold sync past its
// time.
void run_queue(const clock_type::time_point *deadline) {
    if (!on_main_thread() && g_started.load(std::memory_order_acquire)) return;
    audio_main_tick();
    main_queue_state &q = mainq();
    for (;;) {
        if (deadline && clock_type::now() >= *deadline) return;
        main_item item;
        {
            std::lock_guard<std::mutex> guard(q.lock);
            if (q.items.empty()) return;
            item = std::move(q.items.front());
            q.items.pop_front();
        }
        // An owner freed since the item was queued has had its items dropped;
        // the checks also catch an item queued by another thread while the
        // owner was being freed.
        const bool owner_there =
            !item.owner ||
            (item.owner_handle == 0 ? queue_owner(item.owner) >= 0
                                    : rt::object_by_handle(item.owner_handle) == item.owner);
        if (owner_there) item.fn();
        item.fn = nullptr;
        work_end();
    }
}

}  // namespace

void run_main_queue() { run_queue(nullptr); }

bool sync(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    seconds = std::min(seconds, 86400.0 * 365);
    const auto deadline = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                  std::chrono::duration<double>(seconds));
    main_queue_state &q = mainq();
    auto idle = [] { return g_pending.load(std::memory_order_acquire) == 0; };
    for (;;) {
        run_queue(&deadline);
        std::unique_lock<std::mutex> lk(q.lock);
        if (idle()) return true;
        if (clock_type::now() >= deadline) return false;
        if (q.items.empty())
            q.wake.wait_until(lk, deadline, [&] { return !q.items.empty() || idle(); });
    }
}

void stop(double drain_seconds) {
    if (!g_started.load(std::memory_order_acquire)) return;
    audio_shutdown();
    free_all_objects();
    // Held reads would never end, and the file service could not be joined:
    // stopping lets them run, so that what they owe is drained like the rest.
    hold_reads(false);
    if (!sync(drain_seconds))
        error("stop: work still pending after %g seconds is dropped", drain_seconds);

    scheduler_state &st = sched();
    {
        std::lock_guard<std::mutex> guard(st.lock);
        st.stopping = true;
    }
    st.wake.notify_all();
    st.thread.join();
    file_service_stop();
    size_t left;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        left = st.calls.size();
        st.calls.clear();
    }
    for (size_t i = 0; i < left; ++i) work_end();
    // What the threads queued last (console lines above all) is shown before
    // the blocks still out are counted; a queue that keeps refilling itself
    // is cut off.
    const auto cut_off = clock_type::now() + std::chrono::seconds(1);
    run_queue(&cut_off);
    drop_main_items_all();
    g_started.store(false, std::memory_order_release);
    report_blocks_out();
    reset_handles();
}

}  // namespace rt
