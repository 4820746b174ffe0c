// The commands room: what the main thread asks of a player's audio side.
// Each message becomes one command, stamped with its frame within the next
// block (audio_message_frame), and travels in a single-producer,
// single-consumer queue: the main thread pushes, the audio thread takes the
// commands in order at their frames, so a pause and a seek sent in one block
// both happen, each on its own sample. The audio thread never reaches back.
//
// Threads: push is [main thread]; peek and pop are [audio thread] (or the
// main thread while no block runs, see voice.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/records.h"
#include "player/decode.h"
#include "player/kernels.h"
#include "player/stream.h"

namespace player {

enum : int32_t {
    CMD_PLAY = 1,
    CMD_STOP = 2,    // a: fade frames (0: the declick time)
    CMD_GAIN = 3,    // a: gain, b: frames of the move
    CMD_PAUSE = 4,
    CMD_RESUME = 5,
    CMD_LOOP = 6,    // a: 0 (let the pass under way end) or 1, b and c: the loop's ms
    CMD_WHERE = 7,   // reports the position now
    CMD_REPORT = 8,  // a: the period of position reports in ms (0: none)
    CMD_SPEED = 9,   // a: the factor F, b: ms of the glide
};

// Everything a play needs, taken on the main thread when it is asked for.
struct play_request {
    // What the cue was when the play was asked for, to see it vanish.
    host_symbol *list_name = nullptr;
    void *list = nullptr;
    int32_t list_id = 0;
    uint32_t changes = 0;               // the list's change count then
    cue_record *cue = nullptr;
    char *buffer = nullptr;             // its install then: buffer and sequence word
    uint32_t sequence = 0;
    int32_t number = 0;
    // The sound.
    encoding enc = encoding::none;
    int32_t file_channels = 0;
    int32_t sample_size = 0;
    int32_t frame_size = 0;
    source_order order;                 // the file frames in the play's order
    head_frames head;                   // its first frames, preloaded
    // Source frames per output frame before the engine's rate: the cue's
    // factor times the file's rate (with its sign); the speed is this over
    // the engine's rate when the play starts.
    double rate_speed = 0;
    double file_rate = 0;               // for positions in ms
    kernel_id kernel = default_kernel;
    double xfade_ms = -1;               // the crossfade of the play it replaces (0: none, a cut; below 0: the declick time)
    bool declick_in = false;            // fades in over the declick time (a seek)
    double fade_in_ms = 0;              // from its first frame (0: none)
    double fade_out_ms = 0;             // ending on its last frame (0: none)
};

struct command {
    int32_t kind = 0;
    int32_t frame = 0;  // within the next block
    uint32_t gen = 0;   // CMD_PLAY and CMD_STOP: the play number the pump follows
    int32_t stream = 0; // CMD_PLAY and CMD_STOP: the player's streamer (voice.h) whose pump follows it
    double a = 0, b = 0, c = 0;
    play_request request;     // CMD_PLAY
};

inline constexpr uint32_t command_capacity = 32;

struct command_queue {
    // First, so that they share the owner's first line (voice.h): every
    // block reads them, the commands themselves seldom.
    std::atomic<uint32_t> head{0};  // written by the producer
    std::atomic<uint32_t> tail{0};  // written by the consumer
    command slots[command_capacity];

    // [main thread] False when the queue is full (nothing is queued).
    bool push(const command &c) {
        const uint32_t h = head.load(std::memory_order_relaxed);
        if (h - tail.load(std::memory_order_acquire) >= command_capacity) return false;
        slots[h % command_capacity] = c;
        head.store(h + 1, std::memory_order_release);
        return true;
    }
    // [audio thread] The commands waiting: [tail, tail + waiting()).
    uint32_t waiting() const {
        return head.load(std::memory_order_acquire) - tail.load(std::memory_order_relaxed);
    }
    const command &peek(uint32_t i) const { return slots[(tail.load(std::memory_order_relaxed) + i) % command_capacity]; }
    // [audio thread] Gives the first n back to the producer.
    void pop(uint32_t n) {
        if (n != 0) tail.store(tail.load(std::memory_order_relaxed) + n, std::memory_order_release);
    }
};

}  // namespace player
