// The host's audio engine, as the embedding program (cuehost, tests) drives
// it. Everything here is [main thread] unless it says otherwise.
//
// The engine keeps one list of the live signal objects (those of a class
// with a block routine) and runs them block by block: in real time on an
// audio thread of its own (`none`, paced by the clock) or on a JACK server's
// process thread (`jack`), or offline on the main thread (render).
#pragma once

#include <cstdint>
#include <string>

namespace rt {

enum class audio_device { none, jack };

struct audio_settings {
    double rate = 44100;
    int32_t block = 64;
    audio_device device = audio_device::none;
    // jack: connect the ports to the server's playback ports.
    bool connect = true;
};

// The settings for the next start; refused (false, *err set) while audio is
// on, or for a rate outside 1000..768000 Hz or a block outside 1..8192.
bool audio_configure(const audio_settings &s, std::string *err);
audio_settings audio_configuration();

// Starts and stops real-time audio (and the audio state sys_getdspstate
// reports). Starting while on, or stopping while off, does nothing.
bool dsp_start(std::string *err);
void dsp_stop();
bool dsp_running();

// Runs `seconds` of audio offline (whole blocks, rounded up) as fast as it
// can, with the audio state on meanwhile. Refused while real-time audio is on.
bool audio_render(double seconds, std::string *err);

// Records the output bus (target null) or the target's signal outlets to a
// 32-bit float WAVE file from the next block on. A recording already running
// is finished first. The target must be a live signal object.
bool record_start(const std::string &path, void *target, std::string *err);
// Finishes the recording (header completed); nothing when none runs.
void record_stop();
bool recording();

struct audio_status {
    bool on = false;
    double rate = 44100;
    int32_t block = 64;
    audio_device device = audio_device::none;
    int32_t channels = 2;
    int64_t blocks = 0;
    int64_t late = 0;
    int64_t underruns = 0;
    int32_t cycle = 0;  // jack, while on: the server's frames per cycle
};
audio_status audio_state();
// "audio state=off rate=44100 block=64 device=none channels=2 blocks=0 late=0 underruns=0",
// and " cycle=N" after it while audio runs through JACK.
std::string audio_state_line();

// Stops audio and finishes a recording (rt::stop calls it first).
void audio_shutdown();

// The events that block routines posted (audio_event_post), handed to their
// classes' event routines now, oldest first. The engine calls it after each
// render block and whenever the main thread runs its queue (in real time, a
// thread of the engine wakes the main thread for them within a millisecond).
// Nothing is delivered from inside a render block (a routine waiting for its
// reads runs the main queue there): its events come after the block.
void audio_deliver_events();

// Frames the engine has run since the start: sys_getframe.
int64_t audio_frame();

// What audio_message_frame() answers while the main thread handles the
// messages of one line (0 to block - 1; 0 when not set).
void set_message_frame(int32_t frame);

// Called on the main thread before each block of a render, with the block's
// first frame and its size, after the main queue has run: a script's lines
// for that block run there. Null: none.
using render_block_hook = void (*)(int64_t first_frame, int32_t frames);
void set_render_block_hook(render_block_hook fn);

}  // namespace rt

namespace rt::detail {

// Hooks of the object registry. audio_object_made: a signal object's
// creation succeeded. audio_object_leaving: it is about to be destroyed; on
// return no block that may still call it is running. audio_object_forget:
// its record goes (also for a creation that gave up).
void audio_object_made(void *x);
void audio_object_leaving(void *x);
void audio_object_forget(const void *x);

// Whenever the main thread runs its queue: prints the audio thread's faults
// and lets whatever holds memory back from it finish its work.
void audio_main_tick();

}  // namespace rt::detail
