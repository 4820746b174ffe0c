// The file service: a pool of threads that runs jobs in the order submitted.
//
// Jobs are intrusive nodes on one list, so submitting never allocates. A
// thread that finds no job spins for a moment before it sleeps: a read that
// completes and hands on the next one (a cue's back buffer, the next cue of
// a burst) then finds a thread awake, without the cost of a wake-up.
#include "runtime/file_service.h"
#include "runtime/lasting.h"

#include <atomic>
#include <chrono>

#include "runtime/audio/checked_mutex.h"
#include "runtime/audio_epoch.h"
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "runtime/memory.h"
#include "runtime/queues.h"
#include "runtime/spin.h"

namespace rt::file_service {
namespace {

constexpr int thread_count = 4;
using rt::detail::spin_pause;
using rt::detail::spin_time;

struct service_state {
    std::mutex lock;
    std::condition_variable wake;
    job *head = nullptr;
    job *tail = nullptr;
    std::atomic<int> queued{0};   // jobs on the list, read while spinning
    std::atomic<bool> running{false};
    int sleeping = 0;             // threads waiting on wake
    std::vector<std::thread> threads;
    bool stopping = false;
};
// [any thread]
service_state &service() {
    return rt::detail::lasting<service_state>();
}

thread_local bool t_on_service = false;

// A std::function job, in a node of its own.
struct function_job : job {
    std::function<void()> fn;
};

// [file service]
void drop_function_job(job *j) {
    auto *f = static_cast<function_job *>(j);
    f->~function_job();
    rt::detail::host_free(f);
}

// [file service]
void run_function_job(job *j) {
    static_cast<function_job *>(j)->fn();
    drop_function_job(j);
}

// Under the lock.
job *pop(service_state &st) {
    job *j = st.head;
    if (!j) return nullptr;
    st.head = j->next;
    if (!st.head) st.tail = nullptr;
    st.queued.fetch_sub(1, std::memory_order_relaxed);
    return j;
}

// [file service]
void worker() {
    t_on_service = true;
    service_state &st = service();
    std::unique_lock<std::mutex> lk(st.lock);
    for (;;) {
        if (st.stopping) return;
        if (job *j = pop(st)) {
            lk.unlock();
            j->next = nullptr;
            j->run(j);
            rt::detail::work_end();
            lk.lock();
            continue;
        }
        // Nothing to do: look again for a moment before sleeping.
        lk.unlock();
        const auto until = std::chrono::steady_clock::now() + spin_time;
        while (st.queued.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
            spin_pause();
        lk.lock();
        if (st.head || st.stopping) continue;
        ++st.sleeping;
        st.wake.wait(lk, [&] { return st.stopping || st.head != nullptr; });
        --st.sleeping;
    }
}

}  // namespace

// [any thread]
void submit(job *j) noexcept {
#ifdef CUERT_AUDIO_CHECKS
    if (rt::on_audio_thread()) rt::report_audio_fault("a file call on the audio thread");
#endif
    if (!j || !j->run) return;
    service_state &st = service();
    rt::detail::work_begin();
    bool wake;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        j->next = nullptr;
        if (st.tail) st.tail->next = j;
        else st.head = j;
        st.tail = j;
        st.queued.fetch_add(1, std::memory_order_relaxed);
        wake = st.sleeping > 0;
    }
    if (wake) st.wake.notify_one();
}

// [any thread]
bool submit(std::function<void()> fn) noexcept {
    if (!fn) return false;
    void *mem = rt::detail::host_alloc(sizeof(function_job));
    if (!mem) return false;
    auto *f = new (mem) function_job;
    f->fn = std::move(fn);
    f->run = &run_function_job;
    f->drop = &drop_function_job;
    submit(f);
    return true;
}

// [any thread]
bool on_file_service() { return t_on_service; }

// [any thread]
bool running() { return service().running.load(std::memory_order_acquire); }

}  // namespace rt::file_service

namespace rt::detail {

void file_service_start() {
    auto &st = file_service::service();
    {
        std::lock_guard<std::mutex> guard(st.lock);
        st.stopping = false;
    }
    for (int i = 0; i < file_service::thread_count; ++i) st.threads.emplace_back(file_service::worker);
    st.running.store(true, std::memory_order_release);
}

// Jobs still queued (only when the drain before it ran out of time) are
// dropped; a running job is waited for.
void file_service_stop() {
    auto &st = file_service::service();
    {
        std::lock_guard<std::mutex> guard(st.lock);
        st.stopping = true;
    }
    st.running.store(false, std::memory_order_release);
    st.wake.notify_all();
    for (auto &t : st.threads) t.join();
    st.threads.clear();
    for (;;) {
        file_service::job *j;
        {
            std::lock_guard<std::mutex> guard(st.lock);
            j = file_service::pop(st);
        }
        if (!j) break;
        j->next = nullptr;
        if (j->drop) j->drop(j);
        work_end();
    }
}

}  // namespace rt::detail
