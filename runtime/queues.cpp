// The main queue, the scheduler thread, the runtime's start and stop, and
// rt::sync.
//
// Pending work is one counter: every item of the main queue, every call
// waiting for or running on the scheduler thread, every file-service job
// queued or running counts one. An item that queues more work does so before
// it ends, so the counter is zero only when everything is done; rt::sync
// waits for that on a condition variable.
#include "runtime/files/file_source.h"
#include "runtime/queues.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <new>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/audio_epoch.h"
#include "runtime/file_service.h"
#include "runtime/audio/checked_mutex.h"
#include "runtime/audio/engine.h"
#include "runtime/lasting.h"
#include "runtime/memory.h"
#include "runtime/spin.h"
#include "runtime/objects.h"
#include "runtime/runtime.h"

namespace rt::detail {
namespace {

using clock_type = std::chrono::steady_clock;


std::atomic<int64_t> g_pending{0};
std::atomic<bool> g_started{false};
std::atomic<std::thread::id> g_main_thread{};
std::atomic<int16_t> g_dsp{0};

// An item of the main queue or of the scheduler: an intrusive node, so that
// a call moves from the scheduler to the main queue without new memory.
struct node {
    node *next = nullptr;
    const void *owner = nullptr;  // null: none
    int owner_handle = 0;         // the owner's handle; 0: being made, or not an object
    void (*run)(node *) = nullptr;
    void (*destroy)(node *) = nullptr;
};

// A call of a list_method with the host's copy of the atoms, which follow
// the node in the same block.
struct call_node : node {
    clock_type::time_point due{};
    bool to_main = false;  // schedule_defer: moved to the main queue when due
    bool reserved = false; // from the reserve below
    int16_t argc = 0;
    void *x = nullptr;
    list_method fn = nullptr;
    host_symbol *s = nullptr;
    host_atom *atoms() { return reinterpret_cast<host_atom *>(this + 1); }
};
static_assert(sizeof(call_node) % alignof(host_atom) == 0);

struct function_node : node {
    std::function<void()> fn;
};

// Nodes for calls of few atoms kept aside, so that a deferred call or a
// scheduled one (the hand-offs of a read, above all) still goes through when
// memory has run out. Never given back to the system.
constexpr int reserve_nodes = 128;
constexpr int reserve_atoms = 8;
struct reserve_state {
    std::mutex lock;
    call_node *free = nullptr;
    alignas(64) unsigned char storage[reserve_nodes][sizeof(call_node) + reserve_atoms * sizeof(host_atom)];
    reserve_state() {
        for (auto &slot : storage) {
            auto *c = new (slot) call_node;
            c->reserved = true;
            c->next = free;
            free = c;
        }
    }
};
// [any thread]
reserve_state &reserve() {
    return lasting<reserve_state>();
}

// [any thread]
void destroy_call(node *n) {
    auto *c = static_cast<call_node *>(n);
    if (c->reserved) {
        reserve_state &r = reserve();
        std::lock_guard<std::mutex> guard(r.lock);
        c->next = r.free;
        r.free = c;
        return;
    }
    c->~call_node();
    host_free(c);
}

// The routine gets the host's copy of the atoms, which it may change.
// [any thread]
void run_call(node *n) {
    auto *c = static_cast<call_node *>(n);
    c->fn(c->x, c->s, c->argc, c->argc > 0 ? c->atoms() : nullptr);
}

// [any thread]
call_node *make_call(void *x, list_method fn, host_symbol *s, int16_t argc, const host_atom *argv) noexcept {
    if (argc < 0 || !argv) argc = 0;
    call_node *c = nullptr;
    if (void *mem = host_alloc(sizeof(call_node) + static_cast<size_t>(argc) * sizeof(host_atom))) {
        c = new (mem) call_node;
    } else if (argc <= reserve_atoms) {
        reserve_state &r = reserve();
        std::lock_guard<std::mutex> guard(r.lock);
        c = r.free;
        if (c) r.free = static_cast<call_node *>(c->next);
    }
    if (!c) return nullptr;
    c->next = nullptr;
    c->owner = nullptr;
    c->owner_handle = 0;
    c->run = &run_call;
    c->destroy = &destroy_call;
    c->to_main = false;
    c->argc = argc;
    c->x = x;
    c->fn = fn;
    c->s = s;
    for (int16_t i = 0; i < argc; ++i) c->atoms()[i] = argv[i];
    return c;
}

// An error line that cannot throw into the plug-in that caused it: without
// memory for the line, it is not shown. [any thread]
void report_error(const char *routine, const char *what) noexcept {
    try {
        rt::console_line(std::string("error: ") + routine + ": " + what);
    } catch (...) {
    }
}

// Made without the lock and, should that fail too, not shown at all.
// [any thread]
void report_dropped(const char *routine) noexcept {
    try {
        rt::console_line(std::string("error: host: ") + routine + ": out of memory, the call is dropped");
    } catch (...) {
    }
}

// [any thread]
void destroy_function(node *n) {
    auto *f = static_cast<function_node *>(n);
    f->~function_node();
    host_free(f);
}

// [any thread]
void run_function(node *n) { static_cast<function_node *>(n)->fn(); }

// The main queue. Its lock also guards the wake-up of rt::sync, which waits
// for an item to arrive or for the pending count to reach zero.
struct main_queue_state {
    std::mutex lock;
    std::condition_variable wake;
    node *head = nullptr;
    node *tail = nullptr;
    std::atomic<int> count{0};  // items queued, read while spinning
    bool waiting = false;       // sync sleeps on wake
};
// [any thread]
main_queue_state &mainq() {
    return lasting<main_queue_state>();
}

// Under the queue's lock.
node *pop_main(main_queue_state &q) {
    node *n = q.head;
    if (!n) return nullptr;
    q.head = n->next;
    if (!q.head) q.tail = nullptr;
    n->next = nullptr;
    q.count.fetch_sub(1, std::memory_order_relaxed);
    return n;
}

// [any thread]
void post_node(void *owner, node *n) noexcept {
    const int handle = owner ? queue_owner(owner) : 0;
    // Its record is gone: the call could only reach freed memory.
    if (handle < 0) {
        n->destroy(n);
        return;
    }
    n->owner = owner;
    n->owner_handle = handle;
    n->next = nullptr;
    main_queue_state &q = mainq();
    work_begin();
    bool wake;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        if (q.tail) q.tail->next = n;
        else q.head = n;
        q.tail = n;
        q.count.fetch_add(1, std::memory_order_relaxed);
        wake = q.waiting;
    }
    if (wake) q.wake.notify_all();
}

// The scheduler: calls in order of due time, then of scheduling, on one
// list (a call due now, the common case, goes to the end at once).
struct scheduler_state {
    std::mutex lock;
    std::condition_variable wake;
    call_node *head = nullptr;
    call_node *tail = nullptr;
    std::atomic<int> count{0};
    bool sleeping = false;
    clock_type::time_point sleep_until{};  // while sleeping
    bool stopping = false;
    std::thread thread;
};
// [any thread]
scheduler_state &sched() {
    return lasting<scheduler_state>();
}

// [scheduler thread]
void scheduler_loop() {
    scheduler_state &st = sched();
    std::unique_lock<std::mutex> lk(st.lock);
    while (!st.stopping) {
        call_node *first = st.head;
        const auto now = clock_type::now();
        if (first && first->due <= now) {
            st.head = static_cast<call_node *>(first->next);
            if (!st.head) st.tail = nullptr;
            st.count.fetch_sub(1, std::memory_order_relaxed);
            first->next = nullptr;
            lk.unlock();
            if (first->to_main) {
                // Handed on before this piece ends, so pending never touches
                // zero in between.
                post_node(nullptr, first);
            } else {
                run_call(first);
                destroy_call(first);
            }
            work_end();
            lk.lock();
            continue;
        }
        if (!first) {
            lk.unlock();
            const auto until = clock_type::now() + spin_time;
            while (st.count.load(std::memory_order_relaxed) == 0 && clock_type::now() < until)
                spin_pause();
            lk.lock();
            if (st.head || st.stopping) continue;
            st.sleeping = true;
            st.sleep_until = clock_type::time_point::max();
            st.wake.wait(lk);
        } else {
            st.sleeping = true;
            st.sleep_until = first->due;
            st.wake.wait_until(lk, first->due);
        }
        st.sleeping = false;
    }
}

// [any thread]
void schedule(bool to_main, void *x, list_method fn, double delay_ms, host_symbol *s,
              int16_t argc, host_atom *argv) {
    const char *routine = to_main ? "schedule_defer" : "schedule_delay";
    if (!fn) {
        report_error(routine, "no routine");
        return;
    }
    // A delay that is not a number, or negative, is taken as none; a huge one
    // is held to a day so that the clock arithmetic cannot overflow.
    if (!(delay_ms > 0)) delay_ms = 0;
    delay_ms = std::min(delay_ms, 86400e3);
    call_node *c = make_call(x, fn, s, argc, argv);
    if (!c) {
        report_dropped(routine);
        return;
    }
    if (to_main && delay_ms == 0) {
        post_node(nullptr, c);
        return;
    }
    c->to_main = to_main;
    c->due = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                     std::chrono::duration<double, std::milli>(delay_ms));
    scheduler_state &st = sched();
    work_begin();
    bool wake;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        if (!st.tail || st.tail->due <= c->due) {
            if (st.tail) st.tail->next = c;
            else st.head = c;
            st.tail = c;
        } else {
            call_node **link = &st.head;
            while (*link && (*link)->due <= c->due) link = reinterpret_cast<call_node **>(&(*link)->next);
            c->next = *link;
            *link = c;
        }
        st.count.fetch_add(1, std::memory_order_relaxed);
        wake = st.sleeping && c->due < st.sleep_until;
    }
    if (wake) st.wake.notify_one();
}

// [any thread]
void wake_main() {
    main_queue_state &q = mainq();
    bool wake;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        wake = q.waiting;
    }
    if (wake) q.wake.notify_all();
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
bool post_main(void *owner, std::function<void()> fn) noexcept {
    rt::check_blocking_lock();
    void *mem = host_alloc(sizeof(function_node));
    if (!mem) return false;
    auto *f = new (mem) function_node;
    f->fn = std::move(fn);
    f->run = &run_function;
    f->destroy = &destroy_function;
    post_node(owner, f);
    return true;
}

void drop_main_items(const void *owner) {
    node *dropped = nullptr;
    main_queue_state &q = mainq();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        node **link = &q.head;
        node *last = nullptr;
        while (*link) {
            node *n = *link;
            if (n->owner == owner) {
                *link = n->next;
                n->next = dropped;
                dropped = n;
                q.count.fetch_sub(1, std::memory_order_relaxed);
            } else {
                last = n;
                link = &n->next;
            }
        }
        q.tail = last;
    }
    while (dropped) {
        node *next = dropped->next;
        dropped->destroy(dropped);
        work_end();
        dropped = next;
    }
}

void adopt_main_items(const void *owner, int handle) {
    std::lock_guard<std::mutex> guard(mainq().lock);
    for (node *n = mainq().head; n; n = n->next)
        if (n->owner == owner && n->owner_handle == 0) n->owner_handle = handle;
}

namespace {

// Drops whatever is left in the main queue (the end of stop).
void drop_main_items_all() {
    node *dropped;
    {
        std::lock_guard<std::mutex> guard(mainq().lock);
        dropped = mainq().head;
        mainq().head = mainq().tail = nullptr;
        mainq().count.store(0, std::memory_order_relaxed);
    }
    while (dropped) {
        node *next = dropped->next;
        dropped->destroy(dropped);
        work_end();
        dropped = next;
    }
}

}  // namespace
}  // namespace rt::detail

using namespace rt::detail;

// ---------------------------------------------------------------- host calls

// Queued even on the main thread: the message body that calls defer returns
// to its caller first, and the caller (cuehost, after each script line; a
// test, through run_main_queue or sync) runs the queue when it is ready. A
// call made at once would run inside the body that asked for it to wait.
// Without memory for the call it is dropped with an "error: host: " line.
// [any thread]
extern "C" void defer(void *x, list_method fn, host_symbol *s, int16_t argc, host_atom *argv) {
    if (!fn) {
        report_error("defer", "no routine");
        return;
    }
    call_node *c = make_call(x, fn, s, argc, argv);
    if (!c) {
        report_dropped("defer");
        return;
    }
    post_node(x, c);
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
    // Made now, on the main thread, so that no thread's first use of them
    // later has to make them (their reserve of nodes needs memory).
    (void)mainq();
    (void)reserve();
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
    // Blocks given back while audio runs are freed once the audio thread is
    // past them; the engine runs the reclaimers after blocks and at its stop.
    audio_add_reclaimer(&reclaim_held_blocks);
    audio_add_reclaimer(&reclaim_closed_files);
}

namespace {

// Runs the main queue until it is empty or, with a deadline, until time is
// up: a routine that defers itself again and again cannot hold sync past its
// time.
void run_queue(const clock_type::time_point *deadline) {
    if (!on_main_thread() && g_started.load(std::memory_order_acquire)) return;
    audio_main_tick();
    main_queue_state &q = mainq();
    if (held_block_count() > 0) reclaim_held_blocks();
    reclaim_closed_files();
    for (;;) {
        if (deadline && clock_type::now() >= *deadline) return;
        node *item;
        {
            std::lock_guard<std::mutex> guard(q.lock);
            item = pop_main(q);
        }
        if (!item) return;
        // An owner freed since the item was queued has had its items dropped;
        // the checks also catch an item queued by another thread while the
        // owner was being freed.
        const bool owner_there =
            !item->owner ||
            (item->owner_handle == 0 ? queue_owner(item->owner) >= 0
                                     : rt::object_by_handle(item->owner_handle) == item->owner);
        if (owner_there) {
            files::turn_scope turn;
            item->run(item);
        }
        item->destroy(item);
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
        if (idle()) return true;
        // The work in flight usually hands something back within moments
        // (a read's install): look for it before going to sleep.
        const auto spin_until = std::min(deadline, clock_type::now() + spin_time);
        while (q.count.load(std::memory_order_relaxed) == 0 && !idle() && clock_type::now() < spin_until)
            spin_pause();
        std::unique_lock<std::mutex> lk(q.lock);
        if (idle()) return true;
        if (clock_type::now() >= deadline) return false;
        if (!q.head) {
            q.waiting = true;
            q.wake.wait_until(lk, deadline, [&] { return q.head != nullptr || idle(); });
            q.waiting = false;
        }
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
    call_node *left;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        left = st.head;
        st.head = st.tail = nullptr;
        st.count.store(0, std::memory_order_relaxed);
    }
    while (left) {
        auto *next = static_cast<call_node *>(left->next);
        destroy_call(left);
        work_end();
        left = next;
    }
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
