// The host's scheduling, console, memory and audio-state services on Pure
// Data, and the queues behind them.
//
// Where plug-in code runs. Pure Data runs messages, clocks and its DSP on one
// thread, under its own lock. The adapter's scheduler thread and file service
// are real threads, but they never run plug-in code and never call Pure
// Data: the scheduler thread keeps the timed calls and, when one is due,
// hands it to Pure Data's thread; the file service does the reads and hands
// each completion routine to Pure Data's thread. A clock on Pure Data's
// thread (pd_glue.cpp) runs what was handed back, between DSP ticks. So no
// plug-in routine, and no free, ever runs concurrently with a DSP tick:
// memory given back from any routine is given back between blocks (or, in
// batch mode, between two calls of a waiting block routine, see
// host_objects.cpp), and a block routine that checks at the start of each
// block whether what it reads is still there never reads freed memory.
// That is how the held-back memory of host/audio.h holds here without any
// holding back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pd/host_names.h"
#include "host/audio.h"
#include "host/host.h"
#include "pd/bridge.h"
#include "pd/host_objects.h"
#include "pd/host_queues.h"
#include "runtime/runtime.h"

namespace cdx {
namespace {

using steady = std::chrono::steady_clock;

struct work_item {
    void *owner;
    std::function<void()> work;
    bool main;  // main-thread work (deferred calls, console lines), not a service's
};

struct timed_item {
    steady::time_point due;
    uint64_t order;
    std::function<void()> work;
    bool main;
    bool operator<(const timed_item &o) const {
        return due != o.due ? due > o.due : order > o.order;  // a min-heap
    }
};

// Shared by every thread, under `lock`; never destroyed, so that threads
// still waiting when the process exits find it there.
struct services {
    std::mutex lock;
    std::condition_variable changed;       // Pure Data's queue grew or pending fell
    std::condition_variable timer_changed; // the scheduler's queue
    std::condition_variable reads_waiting; // the file service's queue
    std::deque<work_item> pd_queue;
    std::vector<timed_item> timed;         // a heap
    uint64_t next_order = 0;
    std::deque<std::pair<std::function<void()>, std::function<void()>>> reads;
    int pending = 0;  // queued work + timed work + reads not yet handed back
    int reads_out = 0;  // reads queued or running on the file service
    bool started = false;
    std::thread::id pd_thread;
};

services &state() {
    static services *s = new services;
    return *s;
}

// [scheduler thread]
void scheduler_loop() {
    services &s = state();
    std::unique_lock<std::mutex> lk(s.lock);
    for (;;) {
        if (s.timed.empty()) {
            s.timer_changed.wait(lk);
            continue;
        }
        const steady::time_point due = s.timed.front().due;
        if (steady::now() < due) {
            s.timer_changed.wait_until(lk, due);
            continue;
        }
        std::pop_heap(s.timed.begin(), s.timed.end());
        timed_item item = std::move(s.timed.back());
        s.timed.pop_back();
        // Still pending: it only moves from one queue to the other.
        s.pd_queue.push_back({nullptr, std::move(item.work), item.main});
        s.changed.notify_all();
    }
}

// [file service]
void file_service_loop() {
    services &s = state();
    std::unique_lock<std::mutex> lk(s.lock);
    for (;;) {
        if (s.reads.empty()) {
            s.reads_waiting.wait(lk);
            continue;
        }
        auto job = std::move(s.reads.front());
        s.reads.pop_front();
        lk.unlock();
        job.first();
        lk.lock();
        --s.reads_out;
        s.pd_queue.push_back({nullptr, std::move(job.second), false});
        s.changed.notify_all();
    }
}

}  // namespace

// [any thread]
bool on_pd_thread() { return std::this_thread::get_id() == state().pd_thread; }

void start_services() {
    services &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.started) return;
    s.started = true;
    s.pd_thread = std::this_thread::get_id();
    // Detached: Pure Data ends with exit(), and the threads hold nothing
    // that needs an orderly end. One reader: reads complete in the order
    // they were asked for, so a batch run reports its loads in the same
    // order every time.
    std::thread(scheduler_loop).detach();
    std::thread(file_service_loop).detach();
}

// [any thread]
void to_pd_thread(void *owner, std::function<void()> work) {
    services &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.pd_queue.push_back({owner, std::move(work), true});
    ++s.pending;
    s.changed.notify_all();
}

void drop_work_for(void *owner) {
    services &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto it = s.pd_queue.begin(); it != s.pd_queue.end();) {
        if (it->owner == owner) {
            it = s.pd_queue.erase(it);
            --s.pending;
        } else {
            ++it;
        }
    }
    s.changed.notify_all();
}

int run_pd_queue(bool services_only) {
    services &s = state();
    int ran = 0;
    // Work queued by the work itself runs in the same pass, as the host's
    // queue promises; the bound keeps a routine that always queues itself
    // from holding Pure Data's thread for ever.
    for (int n = 0; n < 100000; ++n) {
        work_item item;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            auto it = s.pd_queue.begin();
            if (services_only)
                while (it != s.pd_queue.end() && it->main) ++it;
            if (it == s.pd_queue.end()) return ran;
            item = std::move(*it);
            s.pd_queue.erase(it);
        }
        item.work();
        ++ran;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            --s.pending;
            s.changed.notify_all();
        }
    }
    return ran;
}

// [any thread]
void schedule(double delay_ms, std::function<void()> work, bool main) {
    services &s = state();
    if (!(delay_ms > 0.0)) delay_ms = 0.0;
    if (delay_ms > 1e9) delay_ms = 1e9;
    const auto due = steady::now() + std::chrono::microseconds(static_cast<int64_t>(delay_ms * 1000.0));
    std::lock_guard<std::mutex> guard(s.lock);
    s.timed.push_back({due, s.next_order++, std::move(work), main});
    std::push_heap(s.timed.begin(), s.timed.end());
    ++s.pending;
    s.timer_changed.notify_all();
}

// [any thread]
void to_file_service(std::function<void()> read, std::function<void()> done) {
    services &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.reads.emplace_back(std::move(read), std::move(done));
    ++s.pending;
    ++s.reads_out;
    s.reads_waiting.notify_one();
}

// [any thread]
int pending_work() {
    services &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.pending;
}

namespace {

// Under the lock: nothing runs or is due now anywhere (with services_only,
// main-thread work queued does not count). Calls scheduled for later do not
// count either: a routine that runs again every few milliseconds for as
// long as it has work would otherwise never let anything settle.
bool settled_locked(services &s, bool services_only) {
    for (const work_item &w : s.pd_queue)
        if (!services_only || !w.main) return false;
    return s.reads_out == 0 && (s.timed.empty() || s.timed.front().due > steady::now());
}

bool runnable_locked(services &s, bool services_only) {
    for (const work_item &w : s.pd_queue)
        if (!services_only || !w.main) return true;
    return false;
}

}  // namespace

int settle(steady::time_point deadline, bool services_only) {
    services &s = state();
    int ran = 0;
    for (;;) {
        ran += run_pd_queue(services_only);
        std::unique_lock<std::mutex> lk(s.lock);
        if (settled_locked(s, services_only)) return ran;
        // Work that keeps queueing more of itself never settles: the
        // deadline holds for it too.
        if (steady::now() >= deadline) return -1 - ran;
        if (runnable_locked(s, services_only)) continue;
        // A call due now is on its way from the scheduler thread, a read's
        // completion from the file service: both notify.
        if (!s.changed.wait_until(lk, deadline, [&] {
                return runnable_locked(s, services_only) || settled_locked(s, services_only);
            }))
            return -1 - ran;
    }
}

int wait_for_progress(steady::time_point deadline) {
    services &s = state();
    int ran = settle(deadline, true);
    if (ran != 0) return ran;
    {
        // Nothing was there: what can still come is a call scheduled for later.
        std::unique_lock<std::mutex> lk(s.lock);
        if (s.timed.empty()) return 0;
        // Until the first of them is due and handed over (a main-thread
        // call handed over does not run here, but the wait is over).
        const uint64_t first = s.timed.front().order;
        if (!s.changed.wait_until(lk, deadline, [&] {
                return runnable_locked(s, true) || s.timed.empty() || s.timed.front().order != first;
            }))
            return -1;
    }
    return settle(deadline, true);
}

// ---------------------------------------------------------------- offline

namespace {
std::atomic<bool> g_offline{false};
}
std::atomic<bool> g_block_real_time{false};

// [any thread]
bool offline() { return g_offline.load(std::memory_order_acquire); }

// Pure Data tells no one that it runs with -batch. Two things show it:
//
// - its command line, which the system keeps for every process
//   (/proc/self/cmdline): "-batch" among the arguments is batch mode from the
//   first block on;
// - logical time running ahead of the clock, for a batch run started some
//   other way. In real time, with or without audio, the scheduler never lets
//   logical time get ahead of the clock by more than the audio buffer (tens
//   of milliseconds); in batch mode it runs as fast as the machine goes, a
//   second of logical time in a few milliseconds. Half a second ahead is
//   beyond any audio buffer a real-time set-up uses.
//
// Once seen, batch mode stays: logical time cannot fall back behind.
constexpr double offline_lead_ms = 500.0;

bool batch_on_command_line() {
    std::FILE *f = std::fopen("/proc/self/cmdline", "rb");
    if (f == nullptr) return false;
    std::string args;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && args.size() < (1u << 20)) args.append(chunk, n);
    std::fclose(f);
    size_t at = 0;
    while (at < args.size()) {
        const size_t end = args.find('\0', at);
        const std::string arg = args.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (arg == "-batch") return true;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return false;
}

void update_offline() {
    if (offline()) return;
    static const bool on_command_line = batch_on_command_line();
    if (on_command_line || logical_ms() - clock_ms() > offline_lead_ms)
        g_offline.store(true, std::memory_order_release);
}

}  // namespace cdx

// ---------------------------------------------------------------- console

namespace {

std::string format_line(const char *fmt, va_list ap) {
    if (fmt == nullptr) return std::string();
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string(fmt);
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

// [any thread] A line made off Pure Data's thread is shown when the queue
// runs. Without memory for the line (or for handing it over) it is lost:
// the console never throws into its caller.
void console_line(bool is_error, std::string line) noexcept {
    try {
        if (cdx::on_pd_thread()) {
            cdx::console(is_error, line.c_str(), cdx::current_wrapper());
            return;
        }
        cdx::to_pd_thread(nullptr, [is_error, line = std::move(line)] {
            cdx::console(is_error, line.c_str(), nullptr);
        });
    } catch (...) {
    }
}

// [any thread]
void console_vline(bool is_error, const char *fmt, va_list ap) noexcept {
    try {
        console_line(is_error, format_line(fmt, ap));
    } catch (...) {
    }
}

}  // namespace

// [any thread] The runtime's own lines (the parsers', the out-of-memory
// notes), already formed: "error: " marks an error line.
void rt::console_line(const std::string &line) {
    static const std::string mark = "error: ";
    try {
        if (line.compare(0, mark.size(), mark) == 0) ::console_line(true, line.substr(mark.size()));
        else ::console_line(false, line);
    } catch (...) {
    }
}

// [any thread]
extern "C" void post(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    console_vline(false, fmt, ap);
    va_end(ap);
}

// [any thread]
extern "C" void error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    console_vline(true, fmt, ap);
    va_end(ap);
}

// ---------------------------------------------------------------- scheduling

namespace {

std::vector<host_atom> copy_atoms(int16_t argc, const host_atom *argv) {
    if (argc <= 0 || argv == nullptr) return {};
    return std::vector<host_atom>(argv, argv + argc);
}

std::function<void()> call_of(void *x, list_method fn, host_symbol *s, int16_t argc, host_atom *argv) {
    return [x, fn, s, atoms = copy_atoms(argc, argv)]() mutable {
        fn(x, s, static_cast<int16_t>(atoms.size()), atoms.empty() ? nullptr : atoms.data());
    };
}

}  // namespace

// [any thread]
extern "C" void defer(void *x, list_method fn, host_symbol *s, int16_t argc, host_atom *argv) {
    if (fn == nullptr) return;
    // Dropped when x is freed first: its work is taken out of the queue then.
    cdx::to_pd_thread(x, cdx::with_current(x, call_of(x, fn, s, argc, argv)));
}

// [any thread]
extern "C" void schedule_delay(void *x, list_method fn, double delay_ms, host_symbol *s,
                               int16_t argc, host_atom *argv) {
    if (fn == nullptr) return;
    cdx::schedule(delay_ms, call_of(x, fn, s, argc, argv), false);
}

// [any thread]
extern "C" void schedule_defer(void *x, list_method fn, double delay_ms, host_symbol *s,
                               int16_t argc, host_atom *argv) {
    if (fn == nullptr) return;
    if (delay_ms > 0.0)
        cdx::schedule(delay_ms, call_of(x, fn, s, argc, argv), true);
    else
        cdx::to_pd_thread(nullptr, call_of(x, fn, s, argc, argv));
}

namespace {
std::atomic<int> g_dsp_on{0};
}

namespace cdx {
void note_dsp_state(bool on) { g_dsp_on.store(on ? 1 : 0, std::memory_order_release); }
}

// [any thread]
// [any thread] On Pure Data's thread the state is read at once, so that a
// message right after "; pd dsp 1" already sees it; elsewhere it is the
// state the clock saw last.
extern "C" int16_t sys_getdspstate(void) {
    if (cdx::on_pd_thread()) return cdx::dsp_on() ? 1 : 0;
    return static_cast<int16_t>(g_dsp_on.load(std::memory_order_acquire));
}

// [any thread]
extern "C" int16_t sys_getoffline(void) {
    return cdx::offline() && !cdx::g_block_real_time.load(std::memory_order_acquire) ? 1 : 0;
}

// ---------------------------------------------------------------- memory

namespace {

// Every block out, by address: its size and its pair, so that a block given
// back to the other pair, with another size, twice, or never made is told
// on the console (and left alone) instead of corrupting the heap.
struct memory_book {
    std::mutex lock;
    std::unordered_map<void *, std::pair<int32_t, bool>> blocks;  // size, audio pair
};

memory_book &book() {
    static memory_book *b = new memory_book;
    return *b;
}

char *take(int32_t size, bool audio) {
    if (size <= 0) return nullptr;
    void *p = std::calloc(1, static_cast<size_t>(size));
    if (p == nullptr) return nullptr;
    memory_book &b = book();
    std::lock_guard<std::mutex> guard(b.lock);
    try {
        b.blocks.emplace(p, std::make_pair(size, audio));
    } catch (...) {
        std::free(p);
        return nullptr;
    }
    return static_cast<char *>(p);
}

void give(void *p, int32_t size, bool audio) {
    if (p == nullptr) return;
    const char *pair = audio ? "t_freebytes" : "freebytes";
    std::string fault;
    {
        memory_book &b = book();
        std::lock_guard<std::mutex> guard(b.lock);
        auto it = b.blocks.find(p);
        if (it == b.blocks.end()) {
            fault = std::string("host: ") + pair + ": not a block of this host, or given back twice";
        } else if (it->second.second != audio || it->second.first != size) {
            // Kept: freeing it now could free what its owner still uses.
            fault = std::string("host: ") + pair + ": block of " + std::to_string(it->second.first) +
                    " bytes from " + (it->second.second ? "t_getbytes" : "getbytes") +
                    " given back as " + std::to_string(size) + " bytes";
        } else {
            b.blocks.erase(it);
            std::free(p);
        }
    }
    if (!fault.empty()) error("%s", fault.c_str());
}

}  // namespace

// [any thread]
extern "C" char *getbytes(int32_t size) { return take(size, false); }
extern "C" void freebytes(void *p, int32_t size) { give(p, size, false); }
extern "C" char *t_getbytes(int32_t size) { return take(size, true); }
extern "C" void t_freebytes(void *p, int32_t size) { give(p, size, true); }

namespace cdx {
// Blocks out right now, for the adapter's own checks.
size_t blocks_out() {
    memory_book &b = book();
    std::lock_guard<std::mutex> guard(b.lock);
    return b.blocks.size();
}
}  // namespace cdx

namespace cdx {

// The clock's work on Pure Data's thread, every millisecond of logical time.
void pump() {
    update_offline();
    note_dsp_state(dsp_on());
    // In batch mode what was asked for runs to its end before logical time
    // goes on (a preload is installed in the block it was sent in); a call
    // scheduled for later runs when it is due, and a block routine that
    // needs it waits for it (host_objects.cpp).
    if (offline()) {
        if (settle(steady::now() + std::chrono::seconds(60), false) < 0)
            error("host: gave up waiting for reads and the calls due");
    } else {
        run_pd_queue(false);
    }
}

}  // namespace cdx
