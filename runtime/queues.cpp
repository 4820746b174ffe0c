// cuehost's side of the host core (runtime/core/): its hooks, the
// runtime's start and stop, rt::sync and the main queue's runs.
//
// What is the runtime's own here: owners are objects of its registry
// (runtime/objects.cpp), nodes come from its pool, a timed call and a read's
// completion run where they are (the scheduler thread, the file service),
// and a main-queue item runs in a file turn. Its main thread waits in
// rt::sync, which the core wakes.
#include "runtime/queues.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <thread>
#include <string>

#include "runtime/audio/checked_mutex.h"
#include "runtime/audio/engine.h"
#include "runtime/audio_epoch.h"
#include "runtime/core/file_service.h"
#include "runtime/core/work.h"
#include "runtime/files/file_source.h"
#include "runtime/memory.h"
#include "runtime/objects.h"
#include "runtime/runtime.h"

namespace rt::detail {
namespace {

using clock_type = std::chrono::steady_clock;

std::atomic<std::thread::id> g_main_thread{};
std::atomic<int16_t> g_dsp{0};

// A read that has run this long at the stop is on a device that does not
// answer: the stop goes on without it (a slow disk answers well within it).
constexpr auto stall_at_stop = std::chrono::milliseconds(1000);

int owner_handle(const void *owner) { return queue_owner(owner); }

// [main thread]
bool owner_alive(const void *owner, int handle) {
    return handle == 0 ? queue_owner(owner) >= 0 : rt::object_by_handle(handle) == owner;
}

// [main thread]
void run_item(core::node *n) {
    files::turn_scope turn;
    n->run(n);
}

// [main thread]
void housekeeping() {
    audio_main_tick();
    if (held_block_count() > 0) reclaim_held_blocks();
    reclaim_closed_files();
}

// [any thread]
void console_hook(const char *line) noexcept {
    try {
        rt::console_line(line);
    } catch (...) {
    }
}

void install_hooks() {
    // Timed calls and completions run where they are (the scheduler thread,
    // the file service).
    core::set_hooks({.owner_handle = &owner_handle, .owner_alive = &owner_alive, .run_item = &run_item,
                     .before_run = &housekeeping, .alloc = &host_alloc, .free = &host_free});
    core::g_console = &console_hook;
}

}  // namespace

// [any thread]
bool started() { return core::started(); }

// [any thread]
bool post_main(void *owner, std::function<void()> fn) noexcept {
    rt::check_blocking_lock();
    return core::post_function(owner, std::move(fn));
}

void drop_main_items(const void *owner) { core::drop_owner(owner); }
void adopt_main_items(const void *owner, int handle) { core::adopt_owner(owner, handle); }

}  // namespace rt::detail

using namespace rt::detail;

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
    if (core::started()) return;
    g_main_thread.store(std::this_thread::get_id(), std::memory_order_release);
    install_hooks();
    // Started before the threads are, so that a line they make is queued
    // for the main thread, never shown from theirs.
    core::start();
    file_service::start();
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
    if (!on_main_thread() && core::started()) return;
    if (!core::started()) housekeeping();
    while (core::run_main(deadline, false) >= 100000) {
    }
}

clock_type::time_point after(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    seconds = std::min(seconds, 86400.0 * 365);
    return clock_type::now() +
           std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

void run_main_queue() { run_queue(nullptr); }

bool sync(double seconds) {
    const auto deadline = after(seconds);
    // Off the main thread the queue is not this thread's to run: it only
    // waits for the work to end.
    if (!on_main_thread() && core::started()) {
        while (core::pending() > 0) {
            if (clock_type::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    return core::sync(deadline);
}

void stop(double drain_seconds) {
    if (!core::started()) return;
    audio_shutdown();
    free_all_objects();
    // Held reads would never end, and the file service could not be joined:
    // stopping lets them run, so that what they owe is drained like the rest.
    hold_reads(false);
    // The drain, in slices: when all that is left is reads of a device that
    // does not answer, nothing that comes can be waited for.
    const auto deadline = after(drain_seconds);
    bool stalled = false;
    for (;;) {
        const auto slice = std::min(deadline, clock_type::now() + std::chrono::milliseconds(50));
        if (sync(std::chrono::duration<double>(slice - clock_type::now()).count())) break;
        if (core::pending() <= file_service::stalled_jobs(stall_at_stop)) {
            stalled = true;
            break;
        }
        if (clock_type::now() >= deadline) {
            error("stop: work still pending after %g seconds is dropped", drain_seconds);
            break;
        }
    }
    core::stop();
    const int left = file_service::stop(stalled ? std::chrono::milliseconds(0) : std::chrono::milliseconds(2000));
    // What the threads queued last (console lines above all) is shown before
    // the blocks still out are counted; a queue that keeps refilling itself
    // is cut off.
    const auto cut_off = clock_type::now() + std::chrono::seconds(1);
    run_queue(&cut_off);
    core::drop_main_all();
    core::set_stopped();
    if (left > 0)
        // Their records and buffers are the reads' until they return, which
        // may be never: they are not reported as blocks still out.
        error("host: stop: %d read%s of a device that does not answer %s left behind", left,
              left == 1 ? "" : "s", left == 1 ? "is" : "are");
    else
        report_blocks_out();
    reset_handles();
}

}  // namespace rt
