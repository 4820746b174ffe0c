// What one player plays: the command the main thread hands to the audio
// thread, and the audio thread's own state of the play under way.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/records.h"
#include "player/decode.h"
#include "player/stream.h"

namespace player {

enum : int32_t { CMD_NONE = 0, CMD_PLAY = 1, CMD_STOP = 2 };

// Frames of the short fades: the stop of a cue that is stopped or vanished,
// and the return after an underrun. 64 frames (1.5 ms at 44100 Hz) is short
// enough to stop "within the block" at any block size of 64 or more and long
// enough not to click.
inline constexpr int32_t fade_frames = 64;

// The highest speed a play runs at: the read-ahead (stream.h) is sized for it.
inline constexpr double max_speed = 4.0;

// Output frames interpolated from one gathered run of source frames.
inline constexpr int32_t chunk_frames = 64;
// Source frames one chunk can need: the chunk's span at the highest speed
// and the interpolator's neighbours.
inline constexpr int32_t gather_frames = static_cast<int32_t>(chunk_frames * max_speed) + 8;

struct command {
    uint32_t gen = 0;
    int32_t kind = CMD_NONE;
    // What the cue was when the play was asked for, to see it vanish.
    host_symbol *list_name = nullptr;
    void *list = nullptr;
    int32_t list_id = 0;
    cue_record *cue = nullptr;
    char *buffer = nullptr;
    uint32_t sequence = 0;
    int32_t number = 0;
    // The sound.
    encoding enc = encoding::none;
    int32_t file_channels = 0;
    int32_t sample_size = 0;
    int32_t frame_size = 0;
    int64_t lo = 0, hi = 0;            // the region's frames [lo, hi)
    const char *head = nullptr;         // frame head_lo of the preloaded frames
    int64_t head_lo = 0, head_hi = 0;
    int32_t direction = 1;
    double speed = 1.0;                 // frames of the file per output frame, with its sign
    bool exact = true;                  // speed +-1: copy and convert only
};

// Three commands and a word: the main thread writes its back one and swaps
// it into the middle; the audio thread swaps the middle for its front one
// when the word says it is new. Only the latest command counts: a play
// replaced before any block ran it never starts.
struct mailbox {
    command slots[3];
    std::atomic<uint32_t> middle{1};  // index, | 4 when not yet taken
    uint32_t back = 0;                // the main thread's
    uint32_t front = 2;               // the audio thread's
};

struct play_state {
    command c;
    bool playing = false;
    double origin = 0;      // interpolated: the first output's source position
    int64_t outputs = 0;    // interpolated: outputs made so far
    double pos = 0;         // interpolated: the next output's, origin + outputs x speed
    int64_t ipos = 0;       // exact: the next frame
    int64_t gap = 0;        // frames of silence of the underrun under way
    int32_t fade_in = 0;    // frames of fade-in left
    uint32_t consume = 0;   // the ring index of the oldest slot held
    bool stopping = false;  // fades out and ends within this block
    uint32_t after_gen = 0; // the play the audio side runs once this one has ended
    float last[64] = {};    // each outlet's last sample, for the fade of a vanished cue
};

struct voice {
    streamer *stream = nullptr;
    mailbox box;
    uint32_t next_gen = 0;  // the main thread's
    play_state st;          // the audio thread's
    float *scratch = nullptr;   // gather_frames x channels floats
    int32_t scratch_floats = 0;
};

}  // namespace player
