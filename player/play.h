// The play room: one play of one cue, as one transport state machine with
// one position model.
//
// Position. A play's position is a read index (stream.h): the count of
// source frames it has met in its own order, so forward, backward and round
// a loop are the same to it. At speed +-1 it is a whole number, `ipos`, and
// frames are copied and converted; at any other speed the position of the
// k-th output from the last anchor is origin + k x speed (formed from the
// anchor each time, never summed, so that no error builds up over a long
// cue) and the resampler (resampler.h, chosen in kernels.h) weighs the
// frames around it.
//
// States:
//   idle      no play; silence.
//   running   frames flow; the play's fade ramp (envelope.h) may be moving
//             (a fade back in after an underrun, a resume).
//   ending    running while the fade ramp goes to 0 (a stop, a crossfade
//             out); at 0 the play ends and says `end_kind`.
//   pausing   running while the ramp goes to 0; at 0 the play is paused.
//   paused    the position is held; silence.
//   vanishing the cue is gone: nothing of it may be read; the outlets fall
//             from their last samples to silence over the declick time, then
//             the play ends and says `vanished` (or `done`, when it was
//             being stopped).
// What each command does in each state is in voice.cpp.
//
// Threads: [audio thread] (and the main thread while no block runs).
#pragma once

#include <cstdint>

#include "player/commands.h"
#include "player/envelope.h"
#include "player/resampler.h"
#include "player/stream.h"

namespace player {

// The highest speed a play runs at: the read-ahead (stream.h) is sized for it.
inline constexpr double max_speed = 4.0;

// Output frames interpolated from one gathered window of source frames.
inline constexpr int32_t chunk_frames = 64;
// Taps a kernel may have on either side at max_speed: the window's margin
// (the band-limited sinc's at speed 4, kernels.cpp checks it).
inline constexpr int32_t max_taps = 192;
// Source frames one chunk can need: its span at the highest speed and the
// kernel's taps on either side.
inline constexpr int32_t gather_frames = static_cast<int32_t>(chunk_frames * max_speed) + 2 * max_taps + 2;

enum : int32_t {
    PLAY_IDLE = 0,
    PLAY_RUNNING = 1,
    PLAY_ENDING = 2,
    PLAY_PAUSING = 3,
    PLAY_PAUSED = 4,
    PLAY_VANISHING = 5,
};

// A report: what happened, at which frame of the block.
struct report {
    int32_t kind;
    int32_t frame;
    int32_t number;
    int64_t value;  // frames for an underrun, microseconds for a position
};

// Reports a block makes, sent once the block is kept (voice.cpp).
struct block_effects {
    report list[16];
    int32_t n = 0;
    int32_t base = 0;   // the frame of the block the span being made starts at
    int32_t frame = 0;  // the frame of the block the next report is stamped with
    int64_t silent = 0;  // frames filled with silence for want of data
    // A play ended on streamer i (play::stream): the newest such is ended_gen[i].
    bool ended[2] = {false, false};
    uint32_t ended_gen[2] = {0, 0};
    // A play's new order from a read index on, for the pump (post_replan).
    bool replan = false;
    int32_t replan_stream = 0;  // the streamer of that play
    uint32_t replan_gen = 0, replan_epoch = 0;
    int64_t replan_r = 0, replan_f = 0;
    bool replan_loop = false;
    int64_t replan_lo = 0, replan_hi = 0;
    // Every play of the voice was found, as the block began, to have its cue
    // and the frames of the whole block there (play_frames_there), and the
    // block takes nothing up: its renders need not look again. Set per
    // block, so a block taken back and run again looks for itself.
    bool frames_known = false;
    void add(int32_t kind, int32_t number, int64_t value) {
        if (n < 16) list[n++] = report{kind, frame, number, value};
    }
};

// Laid out by lines (each 64 bytes; the record starts on one): what a
// plain block reads (one play, unfaded, nothing to take up) in the first
// three and its request's in the sixth, which an exact play's block reads
// alone; an interpolated play's place and kernel in the fourth and fifth;
// then the rest. With hundreds of players each line a block touches comes
// from beyond the core's nearer caches; spread through the record they were
// some eight.
struct alignas(64) play {
    // line 0
    int32_t state = PLAY_IDLE;
    bool rated = false;              // speed and declick taken from the engine's rate
    bool exact = true;
    int32_t stream = 0;              // the player's streamer its reads are on (voice.h)
    int32_t glide_len = 0;
    int32_t out_frames = 0;          // the fade out's frames; 0: none, or under way
    // Where the next block's first run of frames begins, as its last render
    // asked the cache for it (next_bytes 0: none), for the players' order
    // (order.h): next_at on the next line.
    int32_t next_bytes = 0;
    int64_t gap = 0;                 // frames of silence of the underrun under way
    int64_t length = 0;              // read indices before the end (INT64_MAX: a loop)
    int64_t ipos = 0;                // exact: the next read index
    int64_t asked_from = -1;         // exact: the read index from which its last render asked the cache for the next block's frames
    uint32_t changes = 0;            // the list's change count last found good
    int32_t hint = 0;                // the slot its frames were found in last
    // line 1. The run of read indices [run_first, run_end) found last, at
    // run_p (run_first's frame; the others follow at run_step frames apart),
    // good while its streamer has given back no slot since (run_frees) and
    // the play's order is the same (run_epoch): a filled slot changes only
    // once it is given back. (A slot is given back once the play is past it,
    // or its order is left, so the first check holds as a rule already; it
    // keeps the run right whatever gives a slot back.) run_end 0: none.
    const char *run_p = nullptr;
    int64_t run_first = 0, run_end = 0;
    int32_t run_step = 1;
    uint32_t run_frees = 0, run_epoch = 0;
    uint32_t epoch = 0;              // the changes of its order (ord, below)
    const char *next_at = nullptr;
    // lines 1 and 2: the fades, whose words a block reads while they do not
    // move come first in each (envelope.h)
    ramp fade;                       // the play's own fades
    ramp shape;                      // its fade in and fade out (`fade IN_MS OUT_MS`)
    // lines 3 and 4: an interpolated play's place and kernel
    const resampler *kernel = nullptr;
    int32_t taps_before = 0, taps_after = 0;
    double speed = 1.0;              // source frames per output frame, magnitude
    double origin = 0;               // interpolated: the anchor's position
    int64_t outputs = 0;             // interpolated: outputs since the anchor
    int32_t glide_done = 0;
    // line 5 on
    alignas(64) play_request c;
    uint32_t gen = 0;
    int32_t end_kind = REPORT_DONE;  // what an ending play says
    double base_speed = 1.0;         // the cue's own, at the engine's rate
    double factor = 1.0;             // `speed F`: the cue's times F
    double speed_from = 1.0, speed_to = 1.0;  // a glide under way
    // Its order through the file: `ord` from read index ord_r on (ord.start
    // is met there), `prev` from prev_r until ord_r; epoch (above) counts
    // the changes, ends[] where each of the last four ended (slot_key).
    source_order ord, prev;
    int64_t ord_r = 0, prev_r = 0;
    int64_t ends[4] = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
    int32_t declick = min_declick_frames;
    float last[64] = {};             // each outlet's last sample before the fade, for a vanish
};

// [audio thread] Starts the play. Its speed is taken from the engine's rate
// in the first block it renders (a play asked for before audio is on, or
// before a server at another rate takes over, plays at the rate it is
// heard at).
void play_start(play &p, const play_request &request, uint32_t gen);

// [audio thread] Ends the play now, saying `kind` (and the underrun under
// way); REPORT_NONE: saying nothing (the play a seek leaves).
void play_end(play &p, int32_t kind, block_effects &fx);

// [audio thread] Fades the play out over `frames`, then ends it saying
// `kind`. A paused play ends at once.
void play_fade_out(play &p, int32_t frames, int32_t kind, block_effects &fx);

// [audio thread] A looping play lets the pass under way end: it goes on
// from where that pass would have wrapped to the region's end. With `on`, a
// play not looping loops over [loop_lo, loop_hi) (file frames) from where
// it meets loop_hi (or, past it, from the region's end). A change of the
// order that needs reads goes to the pump through fx.
void play_set_loop(play &p, bool on, int64_t loop_lo, int64_t loop_hi, block_effects &fx);

// [audio thread] True while the play has not yet reached the read index
// from which its last change of order takes effect: a further change waits
// until it has (each change is taken in turn, from where the play is then).
bool play_change_pending(const play &p);

// [audio thread] The slots of the play's frames.
inline slot_key play_key(const play &p) { return slot_key{p.gen, p.epoch, p.ends}; }

// [audio thread] `speed F [MS]`: the cue's speed times F (held to the
// player's range), reached over `frames` output frames (0: at once).
void play_set_speed(play &p, double f, int32_t frames);

// [audio thread] Pause and resume, each with the declick fade.
void play_pause(play &p);
void play_resume(play &p);

// [audio thread] True while the play sounds or may sound again.
inline bool play_active(const play &p) { return p.state != PLAY_IDLE; }

// [audio thread] Writes n frames of the play into outs[0..used) (every
// frame overwritten). False, with nothing it keeps changed but the cue
// check, only offline, when frames it needs have not been read yet.
bool play_render(play &p, const streamer *s, float *const *outs, int32_t used, int32_t n, float *window,
                 bool offline, block_effects &fx);

// [audio thread] The plain block, made the short way: a play running
// unfaded at one speed, whose cue is there and whose block lies before its
// end with every frame it reads there (nearly every block of a play). At
// speed 1, when those frames lie in the run it found last, they are
// decoded straight into outs[0..used); at other speeds the kernel weighs
// them into outs as play_render would, without its turns. What it keeps
// changes as play_render would change it. False, with nothing changed but
// the cue check and the run the play found last, for any other play or
// block: play_render makes that one. `window` is as play_render's.
bool play_plain(play &p, const streamer *s, float *const *outs, int32_t used, int32_t n, float *window);

// [audio thread] True when a play_render of the next n frames is known to
// find every frame it reads: the play reads nothing (idle, paused, its cue
// gone), or it keeps one speed and the frames of its next n outputs are all
// there. False when that cannot be told here (a glide, a rate not taken up
// yet, a read that failed), so a caller can only rely on a true.
bool play_frames_there(play &p, const streamer *s, int32_t n);

// [audio thread] Asks the cache for the bytes of the frames the play's next
// n outputs read that are already in a slot or the head (a hint: nothing
// is loaded), so that they are on their way while the block does other
// work first. Its caller passes by an exact play whose last render asked
// for them already (play::asked_from == ipos).
void play_warm(const play &p, const streamer *s, int32_t n);

// [audio thread] Where the play is k outputs from now: microseconds from
// where it begins in its region (round a loop: within the loop). Nothing
// (false) while the play is idle.
bool play_position_us(const play &p, int32_t k, int64_t *us);

// [audio thread] One past the last read index the play may still need: a
// play fading to its end needs only what its fade still plays (INT64_MAX
// for any other).
int64_t play_need_until(const play &p);

// [audio thread] The position of an interpolated play's k-th output from
// now: formed from the anchor each time (see the top of this file).
inline double play_position(const play &p, int64_t k) {
    return p.origin + static_cast<double>(p.outputs + k) * p.speed;
}

// [audio thread] The first read index the play may still need: every slot
// of its play wholly below it can go back. (Here, so that the look at the
// slots every block makes is not a call per play.)
inline int64_t play_keep_from(const play &p) {
    if (p.state == PLAY_IDLE) return INT64_MAX;
    if (!p.rated) return 0;
    if (p.exact) return p.ipos;
    // Positions are never below 0: truncation is floor.
    const int64_t i = static_cast<int64_t>(play_position(p, 0)) - p.taps_before;
    return i > 0 ? i : 0;
}

}  // namespace player
