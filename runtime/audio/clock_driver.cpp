// The `none` device: an audio thread of the engine's own, paced by the
// system clock with absolute deadlines, so that the time it takes to run a
// block never adds up into drift. A block finished after its deadline is
// counted late.
#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/audio/engine_internal.h"
#include "runtime/audio_epoch.h"

namespace rt::audio_detail {
namespace {

std::atomic<bool> g_stop{false};
std::thread g_thread;

// A stall this many blocks long (a debugger, a suspended machine) starts a
// new time line instead of running the missed blocks back to back.
constexpr int64_t reanchor_blocks = 16;

// [audio thread]
void clock_loop(double rate, int32_t block) {
    using clock = std::chrono::steady_clock;
    mark_audio_thread(true);
    const auto period = std::chrono::duration<double>(static_cast<double>(block) / rate);
    auto origin = clock::now();
    int64_t n = 0;
    while (!g_stop.load(std::memory_order_acquire)) {
        run_block(nullptr, 0, block, nullptr);
        ++n;
        const auto deadline = origin + std::chrono::duration_cast<clock::duration>(period * static_cast<double>(n));
        const auto now = clock::now();
        if (now > deadline) {
            g_late.fetch_add(1, std::memory_order_relaxed);
            if (now - deadline > period * static_cast<double>(reanchor_blocks)) {
                origin = now;
                n = 0;
            }
        } else {
            // The wait for the next deadline is this device's wait for its
            // hardware: it comes between blocks, never inside one.
            std::this_thread::sleep_until(deadline);
        }
    }
    mark_audio_thread(false);
}

}  // namespace

bool clock_start(double rate, int32_t block, std::string *err) {
    g_stop.store(false, std::memory_order_release);
    try {
        g_thread = std::thread(clock_loop, rate, block);
    } catch (const std::exception &e) {
        *err = std::string("cannot start the audio thread: ") + e.what();
        return false;
    }
    return true;
}

void clock_stop() {
    g_stop.store(true, std::memory_order_release);
    if (g_thread.joinable()) g_thread.join();
}

}  // namespace rt::audio_detail
