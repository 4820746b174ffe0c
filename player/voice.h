// The voice room: what one player plays. It owns the player's plays (the
// current one, the one it replaced while that fades out under a crossfade,
// and, for the declick time, one a third play pushed out of the crossfade),
// the player's gain, the command queue from the main thread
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

#include <atomic>
#include <cstdint>

#include "host/audio.h"
#include "player/commands.h"
#include "player/envelope.h"
#include "player/play.h"
#include "player/stream.h"

namespace player {

// Places for plays: the current one, the one fading out over the crossfade,
// and one falling over the declick time (voice.cpp's table).
inline constexpr int32_t play_places = 3;

// The words every block reads come first, in as few lines as they fit:
// with hundreds of players a block finds its player's state beyond the
// core's nearer caches, and each line it touches is a wait.
struct alignas(64) voice_audio {
    int32_t cur = 0;
    // No play but plays[cur] sounds. Stored by every block that may have
    // changed the plays (and by voice_take_now); the next block reads it
    // here rather than the other plays' own lines, one each.
    bool alone = true;
    // A loop command that waits for the current play to reach where its
    // last change of order takes effect (the newest waiting one wins; a
    // play or stop drops it): loop_cmd, below.
    bool loop_waits = false;
    uint32_t scan_in = 0;
    int64_t report_period = 0;  // output frames between position reports (0: none)
    int64_t report_left = 0;    // frames to the next one
    // The slots are looked at again once a play passes release_at (the
    // nearest end of a slot it holds), when something changed, and every
    // 16th block (for slots filled meanwhile that no play needs).
    int64_t release_at = 0;
    ramp gain;            // the player's gain
    uint32_t taken_gen[2] = {0, 0};  // the newest play (or stop) taken up on each streamer
    uint64_t need_sent[2] = {~uint64_t{0}, ~uint64_t{0}};  // streamer::audio_need as last stored
    play plays[play_places];  // plays[cur] is the current one
    command loop_cmd;
};

// Streamers. A play's reads come from one streamer, whose pump follows the
// newest play sent to it. A play that fades out beside the one that
// replaced it needs its reads for as long as it sounds (a crossfade of 10 s
// sounds for 10 s), so a player that crossfades has a second streamer, made
// on the main thread when a play is first sent with a crossfade over
// another, and sends each play to the streamer the play under way does not
// use: the fading play keeps its own slots and read plan, the new one gets
// its own. Chosen over one pool of slots shared by two read plans: each play
// keeps the full read-ahead of a play alone (four slots), no play can hold
// slots the other needs, and the streamer's room is unchanged; the price is
// a second 256 KiB only on players that crossfade (1024 players that never
// do keep 256 KiB each, 256 MiB; every one crossfading, 512 MiB). Without a
// second streamer (none could be made) both plays share the one, as a
// crossfade over the declick time does, and the fading play lives on what
// was read for it.
struct voice {
    // [0] made with the player; [1] when first needed, perhaps while audio
    // runs: the main thread stores it with release (set_second_stream), the
    // audio thread loads it with acquire (stream_at).
    streamer *streams[2] = {nullptr, nullptr};
    // Beside the streamers and the queue's ends, in the first line, which
    // every block reads (see voice_audio).
    float *scratch = nullptr;   // gather_frames x channels floats: a wide play's window
    float *mix = nullptr;       // chunk_frames x channels floats: the fading play's frames
    int32_t channels = 0;
    int32_t order = -1;         // its record in the players' order (order.h); -1: none
    int32_t last_stream = 0;                    // main: the streamer of the newest play sent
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
    void *block = nullptr;  // what getbytes gave, the voice placed in it on a line's start (cueplay.cpp)
};

// [any thread] Streamer i of the player (null while it has none).
inline streamer *stream_at(const voice &v, int32_t i) {
    return std::atomic_ref<streamer *>(const_cast<streamer *&>(v.streams[i & 1])).load(std::memory_order_acquire);
}

// [main thread] The player's second streamer, made.
inline void set_second_stream(voice &v, streamer *s) {
    std::atomic_ref<streamer *>(v.streams[1]).store(s, std::memory_order_release);
}

// [audio thread] Plays the block: outs[0..n_outs) get `frames` samples each.
// PERFORM_WAIT (offline only) when frames it needs have not been read yet;
// then nothing it keeps has changed.
int32_t voice_perform(void *x, voice &v, float **outs, int32_t n_outs, int32_t frames);

// [main thread] While no block runs: takes every waiting command now (see
// voice.cpp); what that reports goes straight to `deliver`.
void voice_take_now(void *x, voice &v, event_routine deliver);

}  // namespace player
