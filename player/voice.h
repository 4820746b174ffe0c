// The voice room: what one player plays. It owns the player's two plays
// (the current one, and the one it replaced while that fades out under a
// crossfade), the player's gain, the command queue from the main thread
// (commands.h) and the block routine, which only calls the rooms in order:
// take the block's commands at their frames, render each play (play.h) from
// the stream (stream.h), mix, apply the gain (envelope.h), and then, once
// the block is kept, send its reports and give back the slots no play needs.
//
// Threads: the main thread owns `queue`'s producer side and the fields
// marked main; the audio thread owns `audio` (and the consumer side). While
// no block runs (audio off and no render under way) the main thread takes
// the commands itself (voice_take_now), so that a stop or a play sent then
// is carried out at once.
#pragma once

#include <cstdint>

#include "host/audio.h"
#include "player/commands.h"
#include "player/envelope.h"
#include "player/play.h"
#include "player/stream.h"

namespace player {

struct voice_audio {
    play plays[2];        // plays[cur] is the current one
    int32_t cur = 0;
    uint32_t taken_gen = 0;  // the newest play (or stop) taken up
    ramp gain;            // the player's gain
    // The slots are looked at again once a play passes release_at (the
    // nearest end of a slot it holds), when something changed, and every
    // 16th block (for slots filled meanwhile that no play needs).
    // A loop command that waits for the current play to reach where its
    // last change of order takes effect (the newest waiting one wins; a
    // play or stop drops it).
    bool loop_waits = false;
    command loop_cmd;
    int64_t release_at = 0;
    uint32_t scan_in = 0;
    int64_t report_period = 0;  // output frames between position reports (0: none)
    int64_t report_left = 0;    // frames to the next one
};

struct voice {
    streamer *stream = nullptr;
    command_queue queue;
    // main
    uint32_t next_gen = 0;
    double xfade_ms = -1;       // of later plays (below 0: the declick time)
    kernel_id kernel = default_kernel;
    double fade_in_ms = 0, fade_out_ms = 0;  // of later plays
    int32_t playing_number = 0;   // the cue of the newest play, until it says done or vanished
    uint32_t playing_gen = 0;
    bool loop = false;            // later plays loop over [loop_start_ms, loop_end_ms)
    double loop_start_ms = 0;     // from the region's start
    double loop_end_ms = 0;       // 0: the region's end
    // audio
    voice_audio audio;
    voice_audio saved;    // offline: the state before the block, for a wait
    float *scratch = nullptr;   // gather_frames x channels floats: a wide play's window
    float *mix = nullptr;       // chunk_frames x channels floats: the fading play's frames
    int32_t channels = 0;
};

// [audio thread] Plays the block: outs[0..n_outs) get `frames` samples each.
// PERFORM_WAIT (offline only) when frames it needs have not been read yet;
// then nothing it keeps has changed.
int32_t voice_perform(void *x, voice &v, float **outs, int32_t n_outs, int32_t frames);

// [main thread] While no block runs: takes every waiting command now (see
// voice.cpp); what that reports goes straight to `deliver`.
void voice_take_now(void *x, voice &v, event_routine deliver);

}  // namespace player
