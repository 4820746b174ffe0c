// The file service: a queue per device, each served earliest need first by
// threads of its own (see file_service.h).
//
// Jobs are intrusive nodes, so submitting never allocates; a device's
// threads are made with its first jobs (once per device, not per read). A
// thread that finds no job sleeps at once, and a job wakes one only when no
// thread is on its way to the queue (see submit): the reads a player's pump
// asks for in one pass cost a wake-up per thread, not one per read. A
// thread does not spin before it sleeps: a completion that hands on the
// next read (cuehost runs completions here) does so before its thread looks
// at the queue again, and the pump's passes come milliseconds apart, so a
// spin only burnt its length after every batch (measured: no fewer
// wake-ups, more CPU).
//
// Why the threads are a device's own and not one pool: a read that never
// comes back (a dead network share, a disk that stopped answering) keeps
// its thread inside the system call for ever. With one pool, reads of that
// device would in time hold every thread; with threads per device they hold
// their device's, and every other device goes on.
#include "runtime/core/file_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "runtime/audio_epoch.h"
#include "runtime/core/pairing_heap.h"
#include "runtime/core/work.h"
#include "runtime/lasting.h"

namespace rt::file_service {
namespace {

using clock_type = std::chrono::steady_clock;

// A device beyond the table's size shares the general queue.
constexpr int device_slots = 64;

enum worker_phase : int { phase_idle, phase_running, phase_ending, phase_orphaned, phase_finished };

struct device;

struct worker {
    std::thread thread;
    device *dev = nullptr;
    std::atomic<int> phase{phase_idle};
    std::atomic<int64_t> since{0};  // clock ticks when the running job began
    bool due = false;               // the running job was needed now (written before phase_running)
};

struct device {
    uint64_t id = 0;  // 0: free (slot 0 is the general queue)
    job *root = nullptr;
    std::atomic<int> queued{0};
    int threads = 0;
    // Under the lock: threads asleep on `wake`, and wake-ups sent that no
    // thread has woken from yet (those threads are on their way to the
    // queue, and each takes a job).
    int sleeping = 0;
    int signalled = 0;
    std::condition_variable wake;
    worker *workers[device_threads] = {};
};

struct service_state {
    std::mutex lock;
    std::condition_variable finished;  // a thread ended (stop waits on it)
    device devices[device_slots];
    // Under the lock: the slots given out, [0, slots_used). A slot is only
    // given back by stop, all at once, so the looks at every device (each
    // read's submit, and the main thread's test for a stalled device, every
    // millisecond in Pure Data) stop there rather than at the table's end.
    int slots_used = 1;
    std::atomic<int64_t> out{0};
    std::atomic<int64_t> due{0};  // of `out`, the jobs needed now (need 0)
    std::atomic<bool> running{false};
    bool stopping = false;
    uint64_t next_order = 0;
    int per_device = device_threads;
};
// [any thread]
service_state &service() { return rt::detail::lasting<service_state>(); }

thread_local worker *t_worker = nullptr;

bool job_order(const job *a, const job *b) {
    return a->need < b->need || (a->need == b->need && a->order < b->order);
}

using heap = rt::core::pairing_heap<job, &job_order>;

// A std::function job, in a node of its own.
struct function_job : job {
    std::function<void()> fn;
};

// [file service]
void drop_function_job(job *j) {
    auto *f = static_cast<function_job *>(j);
    f->~function_job();
    rt::core::release_memory(f);
}

// [file service]
void run_function_job(job *j) {
    static_cast<function_job *>(j)->fn();
    drop_function_job(j);
}

int64_t ticks_now() { return clock_type::now().time_since_epoch().count(); }

// [file service]
void worker_loop(worker *w) {
    t_worker = w;
    service_state &st = service();
    device &d = *w->dev;
    std::unique_lock<std::mutex> lk(st.lock);
    for (;;) {
        if (st.stopping) break;
        if (job *j = d.root) {
            d.root = heap::pop_root(j);
            d.queued.fetch_sub(1, std::memory_order_relaxed);
            w->since.store(ticks_now(), std::memory_order_relaxed);
            w->due = j->need == 0;
            w->phase.store(phase_running, std::memory_order_seq_cst);
            lk.unlock();
            j->child = j->sibling = nullptr;
            j->run(j);  // may free the job: its need is kept in w->due
            int expected = phase_running;
            if (!w->phase.compare_exchange_strong(expected, phase_idle, std::memory_order_seq_cst)) {
                if (expected == phase_orphaned) {
                    // Stop gave the job up and counted it out; the record
                    // is this thread's alone now.
                    t_worker = nullptr;
                    delete w;
                    return;
                }
                w->phase.store(phase_idle, std::memory_order_seq_cst);  // it was ending
            }
            if (w->due) st.due.fetch_sub(1, std::memory_order_seq_cst);
            st.out.fetch_sub(1, std::memory_order_seq_cst);
            rt::core::work_end();
            rt::core::wake();
            lk.lock();
            continue;
        }
        // Nothing to do: sleep until a job comes.
        // Every wake-up counts one off `signalled`, whether it found a job
        // or not (another thread took it; a spurious one), so the count
        // never stays above the wake-ups still on their way.
        ++d.sleeping;
        while (!st.stopping && !d.root) {
            d.wake.wait(lk);
            if (d.signalled > 0) --d.signalled;
        }
        --d.sleeping;
    }
    w->phase.store(phase_finished, std::memory_order_seq_cst);
    st.finished.notify_all();
}

// Under the lock: starts one more thread for the device; false when none
// could be made.
bool add_thread(device &d, int most) noexcept {
    if (d.threads >= most) return false;
    auto *w = new (std::nothrow) worker;
    if (!w) return false;
    w->dev = &d;
    try {
        w->thread = std::thread(worker_loop, w);
    } catch (...) {
        delete w;
        return false;
    }
    d.workers[d.threads++] = w;
    return true;
}

// Under the lock: the device's queue (the general one when the table is full).
device &device_for(service_state &st, uint64_t id) {
    if (id == 0) return st.devices[0];
    for (int i = 1; i < st.slots_used; ++i) {
        device &d = st.devices[i];
        if (d.id == id) return d;
    }
    if (st.slots_used == device_slots) return st.devices[0];
    device &d = st.devices[st.slots_used++];
    d.id = id;
    return d;
}

}  // namespace

// [any thread]
void submit(job *j) noexcept {
#ifdef CUERT_AUDIO_CHECKS
    if (rt::on_audio_thread()) rt::report_audio_fault("a file call on the audio thread");
#endif
    if (!j || !j->run) return;
    if (j->need < 0) j->need = 0;
    service_state &st = service();
    rt::core::work_begin();
    if (j->need == 0) st.due.fetch_add(1, std::memory_order_seq_cst);
    st.out.fetch_add(1, std::memory_order_seq_cst);
    device *target;
    bool wake;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        target = &device_for(st, j->device);
        // A device whose first thread cannot be made is served by the
        // general queue's threads.
        const bool general = target == &st.devices[0];
        const int most = general ? device_threads : st.per_device;
        if (!general && target->threads == 0 && !add_thread(*target, most)) target = &st.devices[0];
        else if (target->sleeping == 0) add_thread(*target, most);  // none free: another, if the device may have one
        j->child = j->sibling = nullptr;
        j->order = st.next_order++;
        target->root = heap::meld(target->root, j);
        const int ahead = target->queued.fetch_add(1, std::memory_order_relaxed) + 1;
        // A batch of reads (a pump's pass) wakes a sleeping thread only for
        // the jobs that no thread woken already takes; a thread inside a
        // read is not counted, so a slow read does not hold up the next one
        // while the device has a thread asleep.
        wake = target->sleeping > target->signalled && ahead > target->signalled;
        if (wake) ++target->signalled;
    }
    if (wake) target->wake.notify_one();
}

// [any thread]
bool submit(std::function<void()> fn) noexcept {
    if (!fn) return false;
    void *mem = rt::core::alloc(sizeof(function_job));
    if (!mem) return false;
    auto *f = new (mem) function_job;
    f->fn = std::move(fn);
    f->run = &run_function_job;
    f->drop = &drop_function_job;
    submit(f);
    return true;
}

// [any thread]
bool on_file_service() { return t_worker != nullptr; }

// [any thread]
bool running() { return service().running.load(std::memory_order_acquire); }

// [any thread]
int64_t jobs_out() noexcept { return service().out.load(std::memory_order_seq_cst); }

// [any thread]
int64_t due_jobs_out() noexcept { return service().due.load(std::memory_order_seq_cst); }

// [any thread]
int64_t stalled_jobs(std::chrono::milliseconds longer) noexcept {
    service_state &st = service();
    const int64_t limit =
        ticks_now() - std::chrono::duration_cast<clock_type::duration>(longer).count();
    int64_t n = 0;
    std::lock_guard<std::mutex> guard(st.lock);
    for (int k = 0; k < st.slots_used; ++k) {
        device &d = st.devices[k];
        int running = 0;
        bool stalled = false;
        for (int i = 0; i < d.threads; ++i) {
            worker *w = d.workers[i];
            if (w->phase.load(std::memory_order_seq_cst) != phase_running) continue;
            ++running;
            if (w->since.load(std::memory_order_relaxed) < limit) stalled = true;
        }
        if (stalled) n += running + d.queued.load(std::memory_order_relaxed);
    }
    return n;
}

// [file service]
bool may_complete() noexcept {
    worker *w = t_worker;
    if (!w) return true;
    int expected = phase_running;
    return w->phase.compare_exchange_strong(expected, phase_ending, std::memory_order_seq_cst);
}

void start(int threads_per_device) {
    service_state &st = service();
    std::lock_guard<std::mutex> guard(st.lock);
    st.stopping = false;
    st.per_device = std::clamp(threads_per_device, 1, device_threads);
    add_thread(st.devices[0], device_threads);
    add_thread(st.devices[0], device_threads);
    st.running.store(true, std::memory_order_release);
}

// Jobs still queued (only when the drain before it ran out of time) are
// dropped; a running job is waited for up to `wait`, and a thread still in
// its read after that is left behind.
int stop(std::chrono::milliseconds wait) {
    service_state &st = service();
    {
        std::lock_guard<std::mutex> guard(st.lock);
        st.stopping = true;
    }
    st.running.store(false, std::memory_order_release);
    for (device &d : st.devices) d.wake.notify_all();
    const auto deadline = clock_type::now() + wait;
    int left = 0;
    std::unique_lock<std::mutex> lk(st.lock);
    for (device &d : st.devices) {
        for (int i = 0; i < d.threads; ++i) {
            worker *w = d.workers[i];
            st.finished.wait_until(lk, deadline, [&] {
                return w->phase.load(std::memory_order_seq_cst) == phase_finished;
            });
            int expected = phase_running;
            if (w->phase.load(std::memory_order_seq_cst) != phase_finished &&
                w->phase.compare_exchange_strong(expected, phase_orphaned, std::memory_order_seq_cst)) {
                // Inside a read that has not come back: the thread is left
                // to it, and its job is counted out now.
                w->thread.detach();
                if (w->due) st.due.fetch_sub(1, std::memory_order_seq_cst);
                ++left;
                continue;
            }
            // Finished, or ending its completion right now.
            lk.unlock();
            w->thread.join();
            lk.lock();
            delete w;
        }
        d.threads = 0;
        d.sleeping = 0;
        d.signalled = 0;
        for (auto &w : d.workers) w = nullptr;
        d.id = 0;
    }
    st.slots_used = 1;
    // Counted out without the service's lock: the count's end wakes the
    // main queue's waits, which may look at the service.
    lk.unlock();
    for (int i = 0; i < left; ++i) {
        st.out.fetch_sub(1, std::memory_order_seq_cst);
        rt::core::work_end();
    }
    lk.lock();
    // What is left unrun is dropped.
    for (device &d : st.devices) {
        while (job *j = d.root) {
            d.root = heap::pop_root(j);
            d.queued.fetch_sub(1, std::memory_order_relaxed);
            lk.unlock();
            j->child = j->sibling = nullptr;
            if (j->need == 0) st.due.fetch_sub(1, std::memory_order_seq_cst);
            if (j->drop) j->drop(j);
            st.out.fetch_sub(1, std::memory_order_seq_cst);
            rt::core::work_end();
            lk.lock();
        }
    }
    return left;
}

}  // namespace rt::file_service
