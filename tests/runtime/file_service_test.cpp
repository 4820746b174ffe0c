// The file service: a queue per device served earliest need first, and a
// device whose reads never come back holding only its own threads; its
// wake-ups (a read in progress does not hold up the next, bursts from
// several threads all run); the stop that leaves such a read behind.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/file_service.h"
#include "runtime/core/work.h"
#include "runtime/queues.h"
#include "runtime_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;
namespace fsv = rt::file_service;

// A gate jobs wait at until the test opens it.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    void wait() {
        std::unique_lock<std::mutex> lk(m);
        ++waiting;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
        --waiting;
    }
    void let_go() {
        {
            std::lock_guard<std::mutex> lk(m);
            open = true;
        }
        cv.notify_all();
    }
    bool until_waiting(int n) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return waiting >= n; });
    }
};

// A job that waits at a gate, or records its name.
struct test_job : fsv::job {
    gate *at = nullptr;
    std::mutex *log_lock = nullptr;
    std::vector<std::string> *log = nullptr;
    std::string name;
};
void run_test_job(fsv::job *j) {
    auto *t = static_cast<test_job *>(j);
    if (t->at) t->at->wait();
    if (t->log) {
        std::lock_guard<std::mutex> lk(*t->log_lock);
        t->log->push_back(t->name);
    }
}

test_job make(uint64_t device, int64_t need, std::string name, gate *at, std::mutex *lock,
              std::vector<std::string> *log) {
    test_job t;
    t.run = &run_test_job;
    t.device = device;
    t.need = need;
    t.name = std::move(name);
    t.at = at;
    t.log_lock = lock;
    t.log = log;
    return t;
}

using FileService = RuntimeTest;

// With the device's threads busy, what waits is taken earliest need first
// (0 before all), equal needs in the order submitted.
TEST_F(FileService, ADevicesReadsAreTakenEarliestNeedFirst) {
    constexpr uint64_t device = 1000;
    gate first, second;
    std::mutex lock;
    std::vector<std::string> log;
    std::vector<test_job> busy;
    busy.push_back(make(device, 0, "first", &first, &lock, &log));
    busy.push_back(make(device, 0, "second", &second, &lock, &log));
    for (auto &j : busy) fsv::submit(&j);
    ASSERT_TRUE(first.until_waiting(1) && second.until_waiting(1));
    std::vector<test_job> jobs;
    jobs.reserve(6);
    const std::vector<std::pair<int64_t, std::string>> asked = {
        {5000, "5000"}, {300, "300a"}, {0, "now"}, {300, "300b"}, {100, "100"}, {-7, "negative"}};
    for (const auto &[need, name] : asked) jobs.push_back(make(device, need, name, nullptr, &lock, &log));
    for (auto &j : jobs) fsv::submit(&j);
    first.let_go();  // one thread takes them one by one; the other still waits
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(lock);
            if (log.size() == 7 || clock_type::now() > deadline) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    second.let_go();
    EXPECT_TRUE(rt::sync(10));
    const std::vector<std::string> want = {"first", "now", "negative", "100", "300a", "300b", "5000", "second"};
    EXPECT_EQ(log, want);
}

// A device whose reads never come back holds its own threads: another
// device, and the general queue, are served on. The stuck jobs show as
// stalled once they have run longer than asked.
TEST_F(FileService, ADeviceThatNeverAnswersHoldsOnlyItsOwnThreads) {
    constexpr uint64_t dead = 2000, alive = 2001;
    gate never;
    std::mutex lock;
    std::vector<std::string> log;
    std::vector<test_job> stuck;
    for (int i = 0; i < 4; ++i) stuck.push_back(make(dead, 0, "dead", &never, &lock, &log));
    for (auto &j : stuck) fsv::submit(&j);
    ASSERT_TRUE(never.until_waiting(fsv::device_threads));
    std::vector<test_job> others;
    for (int i = 0; i < 20; ++i) others.push_back(make(i % 2 ? alive : 0, i, "other", nullptr, &lock, &log));
    for (auto &j : others) fsv::submit(&j);
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(lock);
            if (log.size() == 20 || clock_type::now() > deadline) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<std::mutex> lk(lock);
        EXPECT_EQ(log.size(), 20u) << "the other devices' jobs waited for the dead one";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(fsv::stalled_jobs(std::chrono::milliseconds(20)), 4);
    EXPECT_EQ(fsv::stalled_jobs(std::chrono::seconds(60)), 0);
    never.let_go();
    EXPECT_TRUE(rt::sync(10));
}

// Waiting for what is due (Pure Data's batch ticks) waits for a read needed
// now but not for one asked for ahead of its need; waiting for everything
// waits for both.
TEST_F(FileService, ASettleForWhatIsDueLeavesReadsAskedForAheadRunning) {
    constexpr uint64_t device = 4000;
    auto within = [](int ms) { return clock_type::now() + std::chrono::milliseconds(ms); };
    gate ahead_gate, now_gate;
    test_job ahead = make(device, 5000, "ahead", &ahead_gate, nullptr, nullptr);
    fsv::submit(&ahead);
    ASSERT_TRUE(ahead_gate.until_waiting(1));
    EXPECT_EQ(fsv::jobs_out(), 1);
    EXPECT_EQ(fsv::due_jobs_out(), 0);
    EXPECT_GE(rt::core::settle(within(5000), true, true), 0) << "waited for a read asked for ahead";
    EXPECT_LT(rt::core::settle(within(50), true, false), 0) << "a full settle did not wait for the read";

    test_job now = make(device, 0, "now", &now_gate, nullptr, nullptr);
    fsv::submit(&now);
    ASSERT_TRUE(now_gate.until_waiting(1));
    EXPECT_EQ(fsv::due_jobs_out(), 1);
    EXPECT_LT(rt::core::settle(within(50), true, true), 0) << "did not wait for a read needed now";
    now_gate.let_go();
    EXPECT_GE(rt::core::settle(within(5000), true, true), 0);
    EXPECT_EQ(fsv::due_jobs_out(), 0);
    ahead_gate.let_go();
    EXPECT_TRUE(rt::sync(10));
    EXPECT_EQ(fsv::jobs_out(), 0);
    EXPECT_EQ(fsv::due_jobs_out(), 0);
}

// A job wakes a sleeping thread only for what no thread woken already
// takes, and a thread inside a read is not one of those: with one of the
// device's threads held in a read, the next read of the device is taken by
// the other, asleep until then.
TEST_F(FileService, AReadInProgressDoesNotHoldUpTheNextOneOfItsDevice) {
    constexpr uint64_t device = 4000;
    std::mutex lock;
    std::vector<std::string> log;
    {
        // Both of the device's threads made, and asleep once this is done.
        gate warm;
        std::vector<test_job> first;
        for (int i = 0; i < fsv::device_threads; ++i) first.push_back(make(device, 0, "warm", &warm, &lock, &log));
        for (auto &j : first) fsv::submit(&j);
        ASSERT_TRUE(warm.until_waiting(fsv::device_threads));
        warm.let_go();
        ASSERT_TRUE(rt::sync(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate slow;
    test_job held = make(device, 0, "held", &slow, &lock, &log);
    fsv::submit(&held);
    ASSERT_TRUE(slow.until_waiting(1));
    test_job next = make(device, 0, "next", nullptr, &lock, &log);
    fsv::submit(&next);
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    bool ran = false;
    while (!ran && clock_type::now() < deadline) {
        {
            std::lock_guard<std::mutex> lk(lock);
            ran = !log.empty() && log.back() == "next";
        }
        if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(ran) << "the read waited for the one in progress";
    slow.let_go();
    EXPECT_TRUE(rt::sync(10));
}

// Bursts of jobs from several threads at once, on one device and on the
// general queue, with pauses that let the threads fall asleep between
// them: every job runs (no wake-up is lost when a thread woken for one job
// finds it taken by another), and none is left pending.
std::atomic<int> g_burst_runs{0};
void count_run(fsv::job *) { g_burst_runs.fetch_add(1, std::memory_order_relaxed); }

TEST_F(FileService, BurstsFromSeveralThreadsAllRun) {
    constexpr int submitters = 4, bursts = 150, per_burst = 6;
    g_burst_runs = 0;
    std::vector<std::vector<fsv::job>> jobs(submitters, std::vector<fsv::job>(bursts * per_burst));
    std::vector<std::thread> threads;
    for (int t = 0; t < submitters; ++t)
        threads.emplace_back([&, t] {
            for (int b = 0; b < bursts; ++b) {
                for (int k = 0; k < per_burst; ++k) {
                    fsv::job &j = jobs[t][static_cast<size_t>(b * per_burst + k)];
                    j.run = &count_run;
                    j.device = t % 2 ? 5000 : 0;
                    j.need = (b * 7 + k * 3) % 11;
                    fsv::submit(&j);
                }
                // Now and then long enough for the threads to sleep.
                std::this_thread::sleep_for(std::chrono::microseconds(b % 3 == 0 ? 300 : 20));
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_TRUE(rt::sync(10)) << g_burst_runs.load() << " of " << submitters * bursts * per_burst << " ran";
    EXPECT_EQ(g_burst_runs.load(), submitters * bursts * per_burst);
    EXPECT_EQ(fsv::jobs_out(), 0);
}

// The stop does not wait for a read that does not come back: once all that
// is left is such reads, it leaves them behind and says so, and the next
// run starts clean. The job given up never completes.
std::atomic<int> g_completed{0};
void gated_read(fsv::job *j) {
    static_cast<test_job *>(j)->at->wait();
    if (fsv::may_complete()) ++g_completed;
}

TEST_F(FileService, TheStopLeavesAReadThatNeverComesBackBehind) {
    static gate never;  // outlives the test: the thread left behind waits at it
    static test_job stuck;
    stuck = make(3000, 0, "stuck", &never, nullptr, nullptr);
    stuck.run = &gated_read;
    g_completed = 0;
    fsv::submit(&stuck);
    ASSERT_TRUE(never.until_waiting(1));
    take_lines();
    const auto began = clock_type::now();
    rt::stop(30);
    EXPECT_EQ(fsv::due_jobs_out(), 0) << "the read left behind is still counted as due";
    const auto took = clock_type::now() - began;
    EXPECT_LT(took, std::chrono::seconds(5));
    const std::vector<std::string> lines = take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error: host: stop: 1 read of a device that does not answer is left behind");
    rt::start();
    EXPECT_TRUE(rt::sync(1));
    never.let_go();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_completed.load(), 0) << "a read given up must not complete";
    EXPECT_EQ(rt::detail::started(), true);
}

}  // namespace
