// The main queue, the timer heap and the scheduler thread, and the count of
// pending work (see work.h).
//
// Locks: the main queue's and the timer heap's. Whoever holds both took the
// main queue's first; the scheduler thread lets go of the heap's before it
// hands a call to the main queue.
#include "runtime/core/work.h"
#include "runtime/core/pairing_heap.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "runtime/core/file_service.h"
#include "runtime/core/offline_wait.h"
#include "runtime/lasting.h"
#include "runtime/spin.h"

namespace rt::core {

void (*g_console)(const char *line) noexcept = nullptr;

namespace {

using rt::detail::lasting;
using rt::detail::spin_pause;
using rt::detail::spin_time;

hooks g_hooks;
std::atomic<int64_t> g_pending{0};
std::atomic<bool> g_started{false};

struct function_node : node {
    std::function<void()> fn;
};

// [any thread]
void destroy_function(node *n) {
    auto *f = static_cast<function_node *>(n);
    f->~function_node();
    release_memory(f);
}

// [main thread]
void run_function(node *n) { static_cast<function_node *>(n)->fn(); }

// The main queue. Its lock also guards the waits of sync and settle, which
// sleep until an item arrives, the pending count reaches zero or a read
// ends.
struct main_queue {
    std::mutex lock;
    std::condition_variable wake;
    node *head = nullptr;
    node *tail = nullptr;
    std::atomic<int> main_items{0};     // deferred calls and console lines
    std::atomic<int> service_items{0};  // services' work handed back
    std::atomic<int> waiting{0};        // threads asleep on wake (seq_cst)
};
main_queue &mainq() { return lasting<main_queue>(); }

std::atomic<int> &items_of(main_queue &q, const node *n) { return n->service ? q.service_items : q.main_items; }

// The timer heap: a pairing heap of intrusive nodes, earliest due first,
// equal dues in the order scheduled.
struct timer_heap {
    std::mutex lock;
    std::condition_variable wake;
    node *root = nullptr;
    std::atomic<int> count{0};
    int in_transit = 0;  // calls taken off the heap, not yet on the main queue
    uint64_t next_order = 0;
    bool sleeping = false;
    clock_type::time_point sleep_until{};
    bool stopping = false;
    std::thread thread;
};
timer_heap &timers() { return lasting<timer_heap>(); }

bool timer_order(const node *a, const node *b) {
    return a->due < b->due || (a->due == b->due && a->order < b->order);
}

using heap = rt::core::pairing_heap<node, &timer_order>;

// Wakes the waits of sync and settle, and the host's main thread. [any thread]
void wake_waiters() {
    main_queue &q = mainq();
    if (q.waiting.load(std::memory_order_seq_cst) > 0) {
        { std::lock_guard<std::mutex> guard(q.lock); }
        q.wake.notify_all();
    }
}

// [any thread]
void enqueue(node *n) noexcept {
    n->next = nullptr;
    main_queue &q = mainq();
    work_begin();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        if (q.tail) q.tail->next = n;
        else q.head = n;
        q.tail = n;
        items_of(q, n).fetch_add(1, std::memory_order_seq_cst);
    }
    q.wake.notify_all();
    if (g_hooks.wake_main) g_hooks.wake_main();
}

// Under the queue's lock: the first item (the first service item).
node *pop_locked(main_queue &q, bool services_only) {
    node *prev = nullptr;
    node *n = q.head;
    if (services_only)
        while (n && !n->service) {
            prev = n;
            n = n->next;
        }
    if (!n) return nullptr;
    if (prev) prev->next = n->next;
    else q.head = n->next;
    if (q.tail == n) q.tail = prev;
    n->next = nullptr;
    items_of(q, n).fetch_sub(1, std::memory_order_seq_cst);
    return n;
}

bool runnable(main_queue &q, bool services_only) {
    return q.service_items.load(std::memory_order_seq_cst) > 0 ||
           (!services_only && q.main_items.load(std::memory_order_seq_cst) > 0);
}

// Under the main queue's lock: nothing runs or is due now anywhere. With
// `due_only`, reads asked for ahead of when they are needed do not count.
bool settled_locked(main_queue &q, bool services_only, bool due_only = false) {
    if (runnable(q, services_only)) return false;
    // Reads of a device that has not answered for as long as a block may
    // wait offline (offline_wait.h) are not waited for: they may never come.
    // With `due_only` and no device stalled, only the jobs needed now; with
    // one stalled, every job of the others (its jobs are not told apart by
    // need).
    if (const int64_t out = file_service::jobs_out(); out > 0) {
        const int64_t stalled = file_service::stalled_jobs(offline_wait::longest);
        if (due_only && stalled == 0 ? file_service::due_jobs_out() > 0 : out > stalled) return false;
    }
    timer_heap &t = timers();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.in_transit == 0 && (!t.root || t.root->due > clock_type::now());
}

// [scheduler thread]
void scheduler_loop() {
    timer_heap &t = timers();
    std::unique_lock<std::mutex> lk(t.lock);
    while (!t.stopping) {
        node *first = t.root;
        if (first && first->due <= clock_type::now()) {
            t.root = heap::pop_root(first);
            t.count.fetch_sub(1, std::memory_order_relaxed);
            const bool to_main = first->to_main || g_hooks.timed_on_main;
            if (to_main) ++t.in_transit;
            lk.unlock();
            if (to_main) {
                // Handed on before this piece ends, so pending never
                // touches zero in between; settle sees it in transit.
                first->service = !first->to_main;
                enqueue(first);
                lk.lock();
                --t.in_transit;
                lk.unlock();
            } else {
                const bool callers = first->callers;
                first->run(first);
                if (!callers) first->destroy(first);
            }
            work_end();
            lk.lock();
            continue;
        }
        if (!first) {
            // Asleep at once, with no spin first: where calls due are
            // handed to the main thread (Pure Data), the heap is empty after
            // every one of them until the main thread sets the next, and a
            // spin each time was 50 us of a core for every pump (2.5% of a
            // core, batch or real time). A call set meanwhile wakes it.
            t.sleeping = true;
            t.sleep_until = clock_type::time_point::max();
            t.wake.wait(lk);
        } else {
            t.sleeping = true;
            t.sleep_until = first->due;
            t.wake.wait_until(lk, first->due);
        }
        t.sleeping = false;
    }
}

}  // namespace

void set_hooks(const hooks &h) { g_hooks = h; }
const hooks &host() { return g_hooks; }

// [any thread]
void *alloc(size_t size) noexcept { return g_hooks.alloc ? g_hooks.alloc(size) : nullptr; }
void release_memory(void *p) noexcept {
    if (p && g_hooks.free) g_hooks.free(p);
}

// [any thread]
void report(const char *line) noexcept {
    if (g_console) g_console(line);
}

// [any thread]
void work_begin() noexcept { g_pending.fetch_add(1, std::memory_order_seq_cst); }
void work_end() noexcept {
    if (g_pending.fetch_sub(1, std::memory_order_seq_cst) == 1) {
        wake_waiters();
        if (g_hooks.wake_main) g_hooks.wake_main();
    }
}
int64_t pending() noexcept { return g_pending.load(std::memory_order_seq_cst); }
void wake() noexcept {
    wake_waiters();
    if (g_hooks.wake_main) g_hooks.wake_main();
}
bool started() noexcept { return g_started.load(std::memory_order_acquire); }

// [any thread]
void post(const void *owner, node *n) noexcept {
    const int handle = owner && g_hooks.owner_handle ? g_hooks.owner_handle(owner) : 0;
    // Its record is gone: the call could only reach freed memory.
    if (handle < 0) {
        n->destroy(n);
        return;
    }
    n->owner = owner;
    n->owner_handle = handle;
    enqueue(n);
}

// [any thread]
bool post_function(const void *owner, std::function<void()> fn, bool service) noexcept {
    void *mem = alloc(sizeof(function_node));
    if (!mem) return false;
    auto *f = new (mem) function_node;
    f->fn = std::move(fn);
    f->run = &run_function;
    f->destroy = &destroy_function;
    f->service = service;
    post(owner, f);
    return true;
}

// [any thread]
void schedule(node *n, double delay_ms) noexcept {
    // A delay that is not a number, or negative, is taken as none; a huge
    // one is held to a day so that the clock arithmetic cannot overflow.
    if (!(delay_ms > 0)) delay_ms = 0;
    delay_ms = std::min(delay_ms, 86400e3);
    n->due = clock_type::now() +
             std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double, std::milli>(delay_ms));
    n->child = n->sibling = n->next = nullptr;
    timer_heap &t = timers();
    work_begin();
    bool wake;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        n->order = t.next_order++;
        t.root = heap::meld(t.root, n);
        t.count.fetch_add(1, std::memory_order_relaxed);
        wake = t.sleeping && n->due < t.sleep_until;
    }
    if (wake) t.wake.notify_one();
}

void drop_owner(const void *owner) noexcept {
    node *dropped = nullptr;
    main_queue &q = mainq();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        node **link = &q.head;
        node *last = nullptr;
        while (*link) {
            node *n = *link;
            if (n->owner == owner) {
                *link = n->next;
                items_of(q, n).fetch_sub(1, std::memory_order_seq_cst);
                n->next = dropped;
                dropped = n;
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

void adopt_owner(const void *owner, int handle) noexcept {
    main_queue &q = mainq();
    std::lock_guard<std::mutex> guard(q.lock);
    for (node *n = q.head; n; n = n->next)
        if (n->owner == owner && n->owner_handle == 0) n->owner_handle = handle;
}

int run_main(const clock_type::time_point *deadline, bool services_only) {
    main_queue &q = mainq();
    if (g_hooks.before_run) g_hooks.before_run();
    int ran = 0;
    // Work queued by the work itself runs in the same pass; the bound keeps
    // a routine that always queues itself from holding the thread for ever.
    while (ran < 100000) {
        if (deadline && clock_type::now() >= *deadline) return ran;
        node *item;
        {
            std::lock_guard<std::mutex> guard(q.lock);
            item = pop_locked(q, services_only);
        }
        if (!item) return ran;
        // An owner freed since the item was queued has had its items
        // dropped; the check also catches an item queued by another thread
        // while the owner was being freed.
        const bool owner_there =
            !item->owner || !g_hooks.owner_alive || g_hooks.owner_alive(item->owner, item->owner_handle);
        const bool callers = item->callers;
        if (owner_there) {
            if (g_hooks.run_item) g_hooks.run_item(item);
            else item->run(item);
        }
        if (!owner_there || !callers) item->destroy(item);
        work_end();
        ++ran;
    }
    return ran;
}

bool sync(clock_type::time_point deadline) {
    main_queue &q = mainq();
    auto idle = [] { return pending() == 0; };
    for (;;) {
        run_main(&deadline, false);
        if (idle()) return true;
        // The work in flight usually hands something back within moments
        // (a read's install): look for it before going to sleep.
        const auto spin_until = std::min(deadline, clock_type::now() + spin_time);
        while (!runnable(q, false) && !idle() && clock_type::now() < spin_until) spin_pause();
        std::unique_lock<std::mutex> lk(q.lock);
        if (idle()) return true;
        if (clock_type::now() >= deadline) return false;
        if (!q.head) {
            q.waiting.fetch_add(1, std::memory_order_seq_cst);
            q.wake.wait_until(lk, deadline, [&] { return q.head != nullptr || idle(); });
            q.waiting.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
}

int settle(clock_type::time_point deadline, bool services_only, bool due_only) {
    main_queue &q = mainq();
    int ran = 0;
    for (;;) {
        ran += run_main(&deadline, services_only);
        std::unique_lock<std::mutex> lk(q.lock);
        if (settled_locked(q, services_only, due_only)) return ran;
        // Work that keeps queueing more of itself never settles: the
        // deadline holds for it too.
        if (clock_type::now() >= deadline) return -1 - ran;
        if (runnable(q, services_only)) continue;
        // A call due now is on its way from the scheduler thread, a read's
        // end from the file service: both wake this wait.
        q.waiting.fetch_add(1, std::memory_order_seq_cst);
        const bool woke = q.wake.wait_until(lk, deadline, [&] {
            return runnable(q, services_only) || settled_locked(q, services_only, due_only);
        });
        q.waiting.fetch_sub(1, std::memory_order_seq_cst);
        if (!woke) return -1 - ran;
    }
}

int wait_for_progress(clock_type::time_point deadline) {
    int ran = settle(deadline, true);
    if (ran != 0) return ran;
    main_queue &q = mainq();
    timer_heap &t = timers();
    {
        // Nothing was there: what can still come is a call scheduled for later.
        std::unique_lock<std::mutex> lk(q.lock);
        uint64_t first;
        {
            std::lock_guard<std::mutex> guard(t.lock);
            if (!t.root) return 0;
            first = t.root->order;
        }
        // Until the first of them is due and handed over (a main-thread call
        // handed over does not run here, but the wait is over).
        auto moved = [&] {
            std::lock_guard<std::mutex> guard(t.lock);
            return !t.root || t.root->order != first;
        };
        q.waiting.fetch_add(1, std::memory_order_seq_cst);
        const bool woke = q.wake.wait_until(lk, deadline, [&] { return runnable(q, true) || moved(); });
        q.waiting.fetch_sub(1, std::memory_order_seq_cst);
        if (!woke) return -1;
    }
    return settle(deadline, true);
}

void start() {
    if (g_started.load(std::memory_order_acquire)) return;
    (void)mainq();
    timer_heap &t = timers();
    {
        std::lock_guard<std::mutex> guard(t.lock);
        t.stopping = false;
    }
    g_started.store(true, std::memory_order_release);
    t.thread = std::thread(scheduler_loop);
}

void stop() {
    timer_heap &t = timers();
    {
        std::lock_guard<std::mutex> guard(t.lock);
        t.stopping = true;
    }
    t.wake.notify_all();
    if (t.thread.joinable()) t.thread.join();
    for (;;) {
        node *n;
        {
            std::lock_guard<std::mutex> guard(t.lock);
            n = t.root;
            if (!n) break;
            t.root = heap::pop_root(n);
            t.count.fetch_sub(1, std::memory_order_relaxed);
        }
        n->destroy(n);
        work_end();
    }
}

void set_stopped() noexcept { g_started.store(false, std::memory_order_release); }

void drop_main_all() noexcept {
    main_queue &q = mainq();
    node *dropped;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        dropped = q.head;
        q.head = q.tail = nullptr;
        q.main_items.store(0, std::memory_order_seq_cst);
        q.service_items.store(0, std::memory_order_seq_cst);
    }
    while (dropped) {
        node *next = dropped->next;
        dropped->destroy(dropped);
        work_end();
        dropped = next;
    }
}

}  // namespace rt::core
