// The host core's hooks on Pure Data, and the host's console, memory and
// audio-state services there. The queues, the scheduler thread, the file
// service and the scheduling calls are the host core's (runtime/core/),
// the same code as cuehost's.
//
// Where plug-in code runs. Pure Data runs messages, clocks and its DSP on one
// thread, under its own lock. The core's scheduler thread and file service
// are real threads, but here they never run plug-in code and never call Pure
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
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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
#include "runtime/core/file_service.h"
#include "runtime/core/work.h"
#include "runtime/memory.h"
#include "runtime/runtime.h"

namespace cdx {
namespace {

using steady = std::chrono::steady_clock;

std::atomic<std::thread::id> g_pd_thread{};
std::atomic<bool> g_started{false};



// [Pure Data's thread] A deferred call runs with its object as the one
// served, so that its file searches look in that object's patch.
void run_item(rt::core::node *n) {
    auto run = [](void *p) {
        auto *item = static_cast<rt::core::node *>(p);
        item->run(item);
    };
    if (n->owner != nullptr && !n->service) run_serving(const_cast<void *>(n->owner), run, n);
    else run(n);
}

// [any thread]
void console_hook(const char *line) noexcept;

}  // namespace

// [any thread]
bool on_pd_thread() { return std::this_thread::get_id() == g_pd_thread.load(std::memory_order_acquire); }

// The host core with Pure Data's hooks: every plug-in routine runs on Pure
// Data's thread (timed calls and completions are handed to it, and the
// clock of pd_glue.cpp runs them between DSP ticks), owners are the
// adapter's objects (host_objects.cpp), and nodes'
// memory comes from the runtime's pool. The threads are never stopped: Pure Data ends with exit(), and
// they hold nothing that needs an orderly end.
void start_services() {
    if (g_started.exchange(true, std::memory_order_acq_rel)) return;
    g_pd_thread.store(std::this_thread::get_id(), std::memory_order_release);
    rt::core::set_hooks({.owner_handle = &owner_handle, .owner_alive = &owner_alive, .run_item = &run_item,
                         .alloc = &rt::detail::host_alloc, .free = &rt::detail::host_free,
                         .timed_on_main = true, .completions_on_main = true});
    rt::core::g_console = &console_hook;
    rt::core::start();
    // One thread per device: a batch run's reads of a device end in the
    // order asked, so its reports come in the same order on every run.
    rt::file_service::start(1);
}

// [any thread]
bool to_pd_thread(void *owner, std::function<void()> work) noexcept {
    return rt::core::post_function(owner, std::move(work));
}

void drop_work_for(void *owner) { rt::core::drop_owner(owner); }

int run_pd_queue(bool services_only) { return rt::core::run_main(nullptr, services_only); }

// [any thread]
int pending_work() { return static_cast<int>(rt::core::pending()); }

int settle(steady::time_point deadline, bool services_only, bool due_only) {
    return rt::core::settle(deadline, services_only, due_only);
}

int wait_for_progress(steady::time_point deadline) { return rt::core::wait_for_progress(deadline); }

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

}  // namespace

// [any thread] Every line, already formed (post and error are the host
// core's, runtime/core/console_calls.cpp): "error: " marks an error line.
void rt::console_line(const std::string &line) {
    static const std::string mark = "error: ";
    try {
        if (line.compare(0, mark.size(), mark) == 0) ::console_line(true, line.substr(mark.size()));
        else ::console_line(false, line);
    } catch (...) {
    }
}

namespace cdx {
namespace {
// [any thread] The core's own lines.
void console_hook(const char *line) noexcept {
    try {
        rt::console_line(line);
    } catch (...) {
    }
}
}  // namespace
}  // namespace cdx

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

// getbytes, t_getbytes and their pairs are the runtime's accounted pools
// (runtime/memory.cpp), cuehost's own: a block given back wrongly, twice
// or never is told on the console. Audio never runs here while a plug-in
// routine does (see the top of this file), so no block is held back.

namespace cdx {

// The clock's work on Pure Data's thread, every millisecond of logical time.
void pump() {
    update_offline();
    note_dsp_state(dsp_on());
    // In batch mode what was asked for runs to its end before logical time
    // goes on (a preload is installed in the block it was sent in); a call
    // scheduled for later runs when it is due, and a block routine that
    // needs it waits for it (host_objects.cpp). So does a player for a read
    // it asked for ahead (a read with a need): waiting for those here slept
    // the main thread for a read nearly every tick, for frames needed a
    // second later. Their completions run at the tick they are found in;
    // what is heard does not depend on that, since a block that finds its
    // frames missing waits for them.
    if (offline()) {
        if (settle(steady::now() + std::chrono::seconds(60), false, true) < 0)
            error("host: gave up waiting for reads and the calls due");
    } else {
        run_pd_queue(false);
    }
}

}  // namespace cdx
