// The host side of events in block time and of the frame clock on Pure Data.
//
// The frame clock counts the frames of the DSP ticks that ran a block
// routine of ours: a tick is told from the next by its logical time. Inside
// a block routine sys_getframe is the tick's first frame; elsewhere the
// first frame of the next tick.
//
// A message's frame. Pure Data's scheduler runs the clocks due before the
// next tick's logical time T, then the tick, whose block covers the logical
// times from T - block to T (as vline~ reckons it). A message handled at
// logical time t therefore falls into the next tick's block at frame
// (t - (T - block)) in samples, rounded down (the sample whose span holds t;
// a hair under a whole frame is that frame), held to the block. The start
// of that block is worked out from Pure Data's own tick grid (pd_glue.cpp,
// ms_into_next_block), not from the last tick that ran a block routine of
// ours: a message before the first such tick (DSP just turned on, or an
// object just made) or after DSP was off for a while lands on its sample
// too. Where the grid is not known (the tick's length changed since a tick
// was last seen), and inside a tick, the frame is 0.
#include <atomic>
#include <cmath>
#include <cstdint>

#include "host/audio.h"
#include "pd/bridge.h"
#include "pd/events_bridge.h"
#include "runtime/audio/event_ring.h"
#include "runtime/class_table.h"

namespace {

rt::events::event_ring g_events;
std::atomic<int64_t> g_frame_now{0};   // the tick running (or last run)
std::atomic<int64_t> g_frame_next{0};  // the next tick
std::atomic<bool> g_in_block{false};
double g_tick_ms = 0;                  // the last tick's logical time
bool g_ticked = false;                 // a tick has run
bool g_delivering = false;

}  // namespace

namespace cdx {

// [audio thread]
void block_begin(double logical_ms, int frames) {
    if (!g_ticked || logical_ms != g_tick_ms) {
        const int64_t next = g_frame_next.load(std::memory_order_relaxed);
        g_frame_now.store(next, std::memory_order_release);
        g_frame_next.store(next + frames, std::memory_order_release);
        g_tick_ms = logical_ms;
        g_ticked = true;
    }
    g_in_block.store(true, std::memory_order_release);
}

// [audio thread]
void block_end() { g_in_block.store(false, std::memory_order_release); }

// [any thread]
bool events_waiting() { return g_events.waiting(); }

void deliver_events() {
    if (g_delivering) return;
    g_delivering = true;
    rt::events::deliver_all(g_events);
    g_delivering = false;
}

void drop_events(void *host) { g_events.drop(host); }

}  // namespace cdx

// [audio thread]
extern "C" int16_t audio_event_post(void *x, const audio_event *ev) {
    if (x == nullptr || ev == nullptr) return -50;
    return g_events.push(x, *ev) ? 0 : -108;
}

// [any thread]
extern "C" int64_t sys_getframe(void) {
    return g_in_block.load(std::memory_order_acquire) ? g_frame_now.load(std::memory_order_acquire)
                                                      : g_frame_next.load(std::memory_order_acquire);
}

// [main thread]
extern "C" int32_t audio_message_frame(void) {
    if (!cdx::dsp_on() || g_in_block.load(std::memory_order_relaxed)) return 0;
    const double sr = cdx::sample_rate();
    const int block = cdx::block_size();
    const double into = cdx::ms_into_next_block();
    if (!(sr > 0) || block <= 0 || !(into > 0)) return 0;
    // A hair under a whole frame is that frame: logical times are sums of
    // doubles.
    const double offset = std::floor(into * sr / 1000.0 + 1e-6);
    return offset >= block ? block - 1 : static_cast<int32_t>(offset);
}
