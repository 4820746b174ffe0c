// Inside the engine: the published list of signal objects, the block that
// runs them, and the drivers that call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/audio.h"

namespace rt::audio_detail {

// One signal object as the audio side sees it. Its outlet vectors are the
// list's own (in its arena, shared by every entry, see build_graph), so a
// list is complete by itself.
struct entry {
    void *x = nullptr;
    perform_routine fn = nullptr;  // null: skip (left the list mid-render)
    int32_t n_outs = 0;
    float **outs = nullptr;
};

// An immutable snapshot, made on the main thread and published through one
// atomic pointer; the audio side reads it for a whole block. It is destroyed
// only once no block that may have loaded it is running.
struct graph {
    int32_t block = 0;
    int32_t channels = 2;  // of the output bus
    std::vector<entry> entries;
    std::vector<float *> out_ptrs;  // the outlet vectors every entry writes, one per bus channel
    std::vector<float *> bus;
    std::vector<float> arena;
};

// What a block does when a routine asks to wait (offline only): wait()
// returns true to call the routine again, false to call it once more as in
// real time (it then fills the block as it can).
struct offline_waiter {
    virtual bool wait() = 0;
    virtual void give_up() = 0;  // the next call is made as in real time
    virtual void resume() = 0;   // back to offline calls
};

// Runs one block: every routine, the bus summed, copied to the device's
// channels (null: none), the recording fed. waiter null: real time.
// [audio thread]
void run_block(float *const *device, int32_t device_channels, int32_t frames, offline_waiter *waiter);

// The engine's counters. [any thread]
extern std::atomic<int64_t> g_blocks;
extern std::atomic<int64_t> g_late;
extern std::atomic<int64_t> g_underruns;
extern std::atomic<int16_t> g_offline;

// The width the output bus has now. [main thread]
int32_t bus_channels();

// Drivers. Each runs run_block from its own real-time thread. [main thread]
bool clock_start(double rate, int32_t block, std::string *err);
void clock_stop();

bool jack_available();
// Opens the client "cuehost" with `channels` ports and activates it; the
// server's rate and block size come back in *rate and *block.
bool jack_start(int32_t channels, double *rate, int32_t *block, std::string *err);
// Starts the process callback: from then on it is the audio thread.
bool jack_activate(std::string *err);
// Adds ports up to `channels` while the client runs.
void jack_widen(int32_t channels);
// Whether ports are connected to the server's playback ports (the default).
void jack_set_connect(bool connect);
// The server's frames per cycle now (0 without a client). [any thread]
int32_t jack_cycle();
void jack_stop();
// The server shut the client down: the engine stops as if by dsp off.
bool jack_lost();

}  // namespace rt::audio_detail
