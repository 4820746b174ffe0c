// Streaming for one player: a ring of read blocks the player owns, filled
// by asynchronous reads that the pump (a routine run with schedule_delay, on
// the scheduler thread) asks for, and consumed in ring order by the block
// routine on the audio thread.
//
// Who touches what:
//   slot::state     FREE -> READING: the pump (release); READING -> FILLED:
//                   the read's completion routine (release); FILLED -> FREE:
//                   the audio thread (release). Every reader loads it with
//                   acquire, and only the owner of a state writes the other
//                   fields of the slot, so the fields travel with the state.
//   plan            the main thread and the pump, under the registry's mutex
//                   (never the audio thread).
//   audio_gen,      the audio thread stores, with release, the play it runs
//   audio_done_gen  and the play it finished; the pump reads them (acquire)
//                   and asks for reads only for a play the audio side runs.
//   reports         events of the block (audio_event_post), which the host
//                   hands to the class's event routine after the block.
//
// Sizes. A slot holds 32 KiB: 8192 frames of 16-bit stereo, 186 ms at
// 44100 Hz; eight slots keep about 1.5 s read ahead of such a play at speed 1
// (0.37 s at the highest speed, 4), far more than a cached file needs at a
// pump period of 2 ms, so 32 players and more stream without an underrun.
// The preloaded buffer (at least 20160 bytes) covers the first read.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/files.h"
#include "host/host.h"

namespace player {

inline constexpr int32_t slot_count = 8;
inline constexpr int32_t slot_bytes = 32768;
inline constexpr double pump_period_ms = 2.0;

enum : int32_t { SLOT_FREE = 0, SLOT_READING = 1, SLOT_FILLED = 2 };

struct streamer;

struct slot {
    streamer *owner;
    char *data;        // slot_bytes bytes
    int32_t state;     // see above
    uint32_t gen;      // the play the read was for
    int64_t first;     // the first frame it holds
    int32_t frames;
    int32_t result;    // the read's result
};

// What the pump should read for the current play.
struct read_plan {
    uint32_t gen = 0;
    bool active = false;           // a play that has not ended
    host_asyncfile *file = nullptr;
    int32_t data_offset = 0;
    int32_t frame_size = 0;
    int32_t direction = 1;         // 1 forward, -1 backward
    int64_t next = 0;              // forward: the next frame to read; backward: one past it
    int64_t limit = 0;             // forward: the region's end; backward: its start
};

enum : int32_t { REPORT_DONE = 0, REPORT_UNDERRUN = 1, REPORT_VANISHED = 2, REPORT_READ_ERROR = 3 };

struct streamer {
    void *owner = nullptr;         // the player object, for the reports
    streamer *next_live = nullptr; // the registry's link
    std::atomic<int32_t> refs{1};  // the player's, and one per read in flight
    slot slots[slot_count] = {};
    uint32_t ask_index = 0;      // the pump's: the next slot to fill
    read_plan plan;
    std::atomic<uint32_t> audio_gen{0};
    std::atomic<uint32_t> audio_done_gen{0};
};

// Makes a streamer with its slots, or null when memory cannot be had.
streamer *streamer_new(void *owner);
// Takes the streamer out of the registry and lets go of the player's
// reference; the last read in flight frees it.
void streamer_release(streamer *s);

// Points the pump at a new play (or none, with active false) and makes sure
// it runs.
void streamer_set_plan(streamer *s, const read_plan &plan);

// [audio thread] Posts a report as an event of the block (kind, 0, number,
// value: frames for an underrun); the host drops it when its queue is full.
void post_report(streamer *s, int32_t kind, int32_t number, int32_t value);

// [any thread] The slot's state, and the audio thread's hand-back.
inline int32_t slot_state(const slot &sl) {
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(sl.state)).load(std::memory_order_acquire);
}
inline void set_slot_state(slot &sl, int32_t v) {
    std::atomic_ref<int32_t>(sl.state).store(v, std::memory_order_release);
}

// [any thread] a is older than b, for play numbers that wrap.
inline bool gen_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace player
