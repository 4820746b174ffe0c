// The file service: a pool of threads that runs jobs in the order submitted.
#include "runtime/file_service.h"

#include "runtime/audio/checked_mutex.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/queues.h"

namespace rt::file_service {
namespace {

constexpr int thread_count = 4;

struct service_state {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    bool stopping = false;
};
// [any thread]
service_state &service() {
    static service_state *s = new service_state;
    return *s;
}

thread_local bool t_on_service = false;

// [file service]
void worker() {
    t_on_service = true;
    service_state &st = service();
    std::unique_lock<std::mutex> lk(st.lock);
    for (;;) {
        st.wake.wait(lk, [&] { return st.stopping || !st.jobs.empty(); });
        if (st.stopping) return;
        std::function<void()> job = std::move(st.jobs.front());
        st.jobs.pop_front();
        lk.unlock();
        job();
        job = nullptr;
        rt::detail::work_end();
        lk.lock();
    }
}

}  // namespace

// [any thread]
void submit(std::function<void()> job) {
#ifdef CUERT_AUDIO_CHECKS
    if (rt::on_audio_thread()) rt::report_audio_fault("a file call on the audio thread");
#endif
    if (!job) return;
    service_state &st = service();
    rt::detail::work_begin();
    {
        std::lock_guard<std::mutex> guard(st.lock);
        st.jobs.push_back(std::move(job));
    }
    st.wake.notify_one();
}

// [any thread]
bool on_file_service() { return t_on_service; }

}  // namespace rt::file_service

namespace rt::detail {

void file_service_start() {
    auto &st = file_service::service();
    {
        std::lock_guard<std::mutex> guard(st.lock);
        st.stopping = false;
    }
    for (int i = 0; i < file_service::thread_count; ++i) st.threads.emplace_back(file_service::worker);
}

// Jobs still queued (only when the drain before it ran out of time) are
// dropped; a running job is waited for.
void file_service_stop() {
    auto &st = file_service::service();
    {
        std::lock_guard<std::mutex> guard(st.lock);
        st.stopping = true;
    }
    st.wake.notify_all();
    for (auto &t : st.threads) t.join();
    st.threads.clear();
    std::deque<std::function<void()>> left;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        left.swap(st.jobs);
    }
    for (size_t i = 0; i < left.size(); ++i) work_end();
}

}  // namespace rt::detail
