// The stream room: where a play's source frames come from. It owns the
// player's pool of read slots, the read plan the pump (a routine run with
// schedule_delay, on the scheduler thread) follows, the order in which a
// play meets the file's frames, and the lookup the audio thread does.
//
// Frames are found by their running read index, never by file frame: read
// index 0 is the first frame a play meets, 1 the next one it meets, and so
// on in the play's own order (forward or backward through the region, round
// a loop as often as it goes round), so a loop that brings the same file
// frames round again finds each pass's frames in the slots read for that
// pass. Positions (play.h) are read indices too, so a backward play and a
// forward one look the same to everything after this room.
//
// Who touches what:
//   slot::state     FREE -> READING: the pump (release); READING -> FILLED:
//                   the read's completion routine (release); FILLED -> FREE:
//                   the audio thread (release). Every reader loads it with
//                   acquire, and only the owner of a state writes the other
//                   fields of the slot, so the fields travel with the state.
//   plan            the main thread and the pump, under the registry's mutex
//                   (never the audio thread).
//   audio_gen,      the audio thread stores, with release, the newest play it
//   audio_done_gen  took up and the newest play it finished; the pump reads
//                   them (acquire) and stops reading for a finished play.
//   reports         events of the block (audio_event_post), which the host
//                   hands to the class's event routine after the block.
//
// Short loops. A loop's pass ends a read, so a loop of a few frames would
// leave a slot with a few frames and the four slots with fewer read indices
// than a kernel's window round the loop spans (the sinc's 384 at speed 4,
// 97 at speed 1 and below: several passes at once). A read for a pass of
// a loop that fits in a slot therefore brings the loop once and its
// completion routine repeats it through the slot (slot::period): every
// slot then holds a slot's worth of read indices, whatever the loop.
//
// Sizes. A slot holds 64 KiB: 16384 frames of 16-bit stereo, 372 ms at
// 44100 Hz; four slots keep about 1.1 s read ahead of such a play at speed 1
// (0.28 s at the highest speed, 4), far more than a cached file needs at a
// pump period of 2 ms, so 32 players and more stream without an underrun.
// Four of 64 KiB rather than eight of 32 KiB: the same memory in half the
// reads, system calls and wake-ups of the file service.
// The preloaded buffer (at least 20160 bytes) covers the first read.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/files.h"
#include "host/host.h"

namespace player {

inline constexpr int32_t slot_count = 4;  // a power of 2
inline constexpr int32_t slot_bytes = 65536;
inline constexpr double pump_period_ms = 2.0;

enum : int32_t { SLOT_FREE = 0, SLOT_READING = 1, SLOT_FILLED = 2 };

struct streamer;

struct slot {
    streamer *owner;
    char *data;          // slot_bytes bytes: file frames [file_first, file_first + frames) in file order
    int32_t state;       // see above
    uint32_t gen;        // the play the read was for
    uint32_t epoch;      // the play's order it was read in (see slot_key)
    int64_t first;       // the read index of the first frame the play meets in it
    int32_t frames;
    int32_t step;        // 1: read index first + j is file frame file_first + j; -1: file_first + frames - 1 - j
    int64_t file_first;
    int32_t result;      // the read's result
    // A short loop: the read brings one pass, the loop's `period` frames
    // from file frame file_first, and its completion routine repeats it
    // through the slot so that the slot holds `frames` read indices of
    // several passes; buffer frame i then holds pass frame
    // (rotation + i) mod period (file order). 0: an ordinary read.
    int32_t period;
    int32_t rotation;
    // The slot's own request record, made with the slot and used for every
    // read of it (a read in flight is the only user: the slot is READING).
    async_params *params;
};

// The order in which a play meets the file's frames: from `start` through
// the region [lo, hi) in its direction, and, with `loop`, round
// [loop_lo, loop_hi) for ever once it has reached that span. [any thread]
struct source_order {
    int32_t direction = 1;
    int64_t lo = 0, hi = 0;
    int64_t start = 0;
    bool loop = false;
    int64_t loop_lo = 0, loop_hi = 0;
};

// The run of frames the play meets from file frame f on without a jump:
// how many (at most `most`), and the file frame met after them (or -1 when
// the play ends there). [any thread]
int64_t order_run(const source_order &o, int64_t f, int64_t most, int64_t *after);

// The file frame a play meets at read index r. [any thread]
int64_t order_frame(const source_order &o, int64_t r);

// Read indices a play has before it ends: INT64_MAX when it loops for ever.
// [any thread]
int64_t order_length(const source_order &o);

// What the pump should read for the current play.
struct read_plan {
    uint32_t gen = 0;
    uint32_t epoch = 0;            // the play's order the reads follow
    bool active = false;           // a play that has not ended
    host_asyncfile *file = nullptr;
    int32_t data_offset = 0;
    int32_t frame_size = 0;
    source_order order;
    int64_t next_r = 0;            // the next read index to read
    int64_t next_f = 0;            // its file frame; -1: nothing more to read
    // A new order the play takes from read index sw_r on: the reads of the
    // order now go up to sw_r first (the play still needs those frames).
    bool switching = false;
    uint32_t sw_epoch = 0;
    int64_t sw_r = 0, sw_f = 0, sw_lo = 0, sw_hi = 0;
    bool sw_loop = false;
    // For the file service's order of need: the engine frame at which the
    // play meets read index `anchor_r`, and the source frames it meets per
    // engine frame.
    int64_t anchor_frame = 0;
    int64_t anchor_r = 0;
    double rate = 1.0;
};

// What stops a read plan that cannot go on (its next read would lie past
// the 32-bit byte positions, or it names no file): the pump then fails the
// slot of that read, so the play sees the failure where its data ends,
// reports it and ends, instead of waiting for data that never comes.
// The next read of the plan: its file frame, frames and byte position, or
// an error (HOST_UNIMP_ERR, HOST_PARAM_ERR). [any thread]
struct planned_read {
    int32_t error = 0;
    int64_t file_first = 0;
    int64_t frames = 0;
    int64_t position = 0;
    int32_t step = 1;
    int64_t next_f = -1;
    int64_t period = 0;    // a short loop's passes (slot::period)
    int64_t rotation = 0;
};
planned_read plan_next_read(const read_plan &plan);

enum : int32_t {
    REPORT_NONE = -1,
    REPORT_DONE = 0,
    REPORT_UNDERRUN = 1,
    REPORT_VANISHED = 2,
    REPORT_READ_ERROR = 3,
    REPORT_POSITION = 4,  // value: microseconds from where the play begins in its region
};


struct streamer {
    void *owner = nullptr;         // the player object, for the reports
    streamer *next_live = nullptr; // the registry's link
    std::atomic<int32_t> refs{1};  // the player's, and one per read in flight
    slot slots[slot_count] = {};
    read_plan plan;
    std::atomic<uint32_t> audio_gen{0};
    std::atomic<uint32_t> audio_done_gen{0};
    // Slots given back so far: whoever sets a slot FREE (the audio side, or
    // the main thread while no block runs) adds to it with release, after
    // the slot's state, so that the pump can pass over a streamer whose
    // slots were all taken when it last looked and of which none came back
    // since (full, seen_frees: the pump's own, under the registry's mutex),
    // instead of walking every slot of every player each period.
    std::atomic<uint32_t> frees{0};
    uint32_t seen_frees = 0;
    bool full = false;
    // How far a play fading to its end still needs frames (play_need_until):
    // the play's number in the high 32 bits, the read index in units of 256
    // frames (rounded up) in the low ones, all ones for none; the audio
    // thread stores it when it changes, the pump reads no further for that
    // play, so that the slots beyond a fade's end are not read, given back
    // and read again until the fade ends. One word, so that the number and
    // the index always travel together (relaxed: nothing else rides on it).
    // 2^32 units are 290 days of frames at 44100 Hz.
    std::atomic<uint64_t> audio_need{~uint64_t{0}};
    // Changes of a play's order (a loop taken up or let go while it plays):
    // from read index r on, whose file frame is f, the play follows its
    // order with or without the loop [lo, hi). A single-producer queue
    // (the audio thread pushes, the pump takes them in turn), so that the
    // pump meets every change, each once the one before it is read up to.
    struct replan_msg {
        uint32_t gen, epoch;
        int64_t r, f, lo, hi;
        int32_t loop;
    };
    static constexpr uint32_t replan_capacity = 8;
    replan_msg replans[replan_capacity] = {};
    std::atomic<uint32_t> replan_head{0};  // written by the audio thread
    std::atomic<uint32_t> replan_tail{0};  // written by the pump
    // The play the plan is for, stored (release) whenever the main thread
    // sets one, for the audio side to know whether the pump still reads
    // for its current play.
    std::atomic<uint32_t> plan_gen{0};
    uint32_t replan_gen = 0, replan_epoch = 0;
    int64_t replan_r = 0, replan_f = 0;
    int64_t replan_lo = 0, replan_hi = 0;  // the loop's frames
    int32_t replan_loop = 0;
};

// Makes a streamer with its slots, or null when memory cannot be had.
streamer *streamer_new(void *owner);
// Takes the streamer out of the registry and lets go of the player's
// reference; the last read in flight frees it.
void streamer_release(streamer *s);

// Points the pump at a new play (or none, with active false) and makes sure
// it runs. [main thread]
void streamer_set_plan(streamer *s, const read_plan &plan);

// [audio thread] Posts a report as an event of the block at its frame
// (kind, frame, number, value: frames for an underrun); the host drops it
// when its queue is full.
void post_report(streamer *s, int32_t kind, int32_t frame, int32_t number, int64_t value);

// [any thread] The slot's state, and the audio thread's hand-back.
inline int32_t slot_state(const slot &sl) {
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(sl.state)).load(std::memory_order_acquire);
}
inline void set_slot_state(slot &sl, int32_t v) {
    std::atomic_ref<int32_t>(sl.state).store(v, std::memory_order_release);
}

// [any thread] The word of streamer::audio_need for play `gen` needing
// read indices below `until` (INT64_MAX: all), and the limit it sets for
// play `gen` (INT64_MAX: none).
inline uint64_t need_word(uint32_t gen, int64_t until) {
    if (until == INT64_MAX || until < 0) return ~uint64_t{0};
    uint64_t units = (static_cast<uint64_t>(until) + 255) >> 8;
    if (units >= 0xffffffffu) return ~uint64_t{0};
    return (static_cast<uint64_t>(gen) << 32) | units;
}
inline int64_t need_limit(uint64_t word, uint32_t gen) {
    if (word == ~uint64_t{0} || static_cast<uint32_t>(word >> 32) != gen) return INT64_MAX;
    return static_cast<int64_t>(word & 0xffffffffu) << 8;
}

// [any thread] a is older than b, for play numbers that wrap.
inline bool gen_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// ---------------------------------------------------------------- lookup

// A play's own frames before any read: the preloaded frames (read indices
// [0, frames)), at `data` in file order, met forward (step 1) or backward
// (step -1: read index 0 is the last frame at data).
struct head_frames {
    const char *data = nullptr;
    int64_t frames = 0;
    int32_t step = 1;
};

// Where read index r lies: `p` is its frame, the next `run - 1` read indices
// follow at p + k x step frames.
struct located {
    const char *p = nullptr;
    int64_t run = 0;
    int32_t step = 1;
};

// Which slots hold a play's frames: those read for its play number in an
// order whose frames are still the play's. A play that changes its order at
// read index W (epoch e ends there) keeps the slots of epoch e below W; the
// slots of epoch e at or past W are stale. ends[e & 3] is where epoch e
// ends (INT64_MAX for the current one); epochs four back are all stale.
struct slot_key {
    uint32_t gen = 0;
    uint32_t epoch = 0;
    const int64_t *ends = nullptr;
    bool holds(const slot &sl) const {
        if (sl.gen != gen) return false;
        if (ends == nullptr) return true;
        const uint32_t back = epoch - sl.epoch;
        return back < 4 && sl.first < ends[sl.epoch & 3];
    }
    // One past the last read index of a slot it holds that is the play's:
    // a slot of an order the play left may reach past where that order
    // ended (a read of passes of a short loop that is let go inside it).
    int64_t limit(const slot &sl) const { return ends == nullptr ? INT64_MAX : ends[sl.epoch & 3]; }
};

enum : int32_t { LOCATE_FOUND = 0, LOCATE_MISSING = 1, LOCATE_FAILED = 2 };

// [audio thread] Finds read index r of play `gen`: in its head, or in a
// filled slot read for it. LOCATE_FAILED when the read that was to bring it
// failed. *hint is the slot to look in first (the one found last), kept by
// the caller.
int32_t locate(const streamer *s, const slot_key &key, const head_frames &head, int32_t frame_size, int64_t r,
               located *out, int32_t *hint);

// [audio thread] Tells the pump that play `gen` follows a new order (epoch)
// from read index r, file frame f (with or without its loop over
// [loop_lo, loop_hi)). False when the queue is full (nothing is queued).
bool post_replan(streamer *s, uint32_t gen, uint32_t epoch, int64_t r, int64_t f, bool loop, int64_t loop_lo,
                 int64_t loop_hi);

// [audio thread] True when a change of order can be queued now.
inline bool replan_room(const streamer *s) {
    return s->replan_head.load(std::memory_order_relaxed) - s->replan_tail.load(std::memory_order_acquire) <
           streamer::replan_capacity;
}

// The routine that takes a player's waiting commands on the main thread
// while no block runs (set by the class): the pump defers to it when a play
// or stop sent while audio was on is still waiting after audio went off, so
// that it is carried out and `sync` need not wait for a block that never
// comes.
using command_taker = void (*)(void *owner, host_symbol *s, int16_t argc, host_atom *argv);
void set_command_taker(command_taker fn);

}  // namespace player
