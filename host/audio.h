// What a signal class needs from the host's audio engine, and nothing more:
// signal outlets, a routine called once per block, the engine's rate and
// block size, whether it renders offline, and a way to say how many frames
// had to be filled with silence.
//
// Threads. The block routine runs on the audio thread ([audio thread]): there
// a plug-in never allocates (t_getbytes included), frees, locks, sleeps,
// waits or touches a file. Memory given back to either allocator pair while
// audio is on is held by the host until the audio thread has finished the
// block that was running when it was given back and the block after it, so a
// routine that checks at the start of each block whether what it reads is
// still there never reads freed memory. An asynchronous file closed while
// audio is on is closed the same way. Objects made or freed reach the audio
// thread at block boundaries: a block routine never runs while its object is
// being made or destroyed. Messages are handled on the main thread while
// blocks run, so an object shares state between its message routines and its
// block routine only through words written with release and read with
// acquire, or through single-producer single-consumer queues.
#pragma once

#include <stdint.h>

#include "host.h"

#ifdef __cplusplus
extern "C" {
#endif

// The block routine of a signal class. outs[0..n_outs) are the object's
// signal outlets, left to right, each `frames` 32-bit floats that the routine
// overwrites entirely (the host sums them into the output bus). Returns
// PERFORM_DONE, or, only while sys_getoffline() is nonzero, PERFORM_WAIT
// when data the block needs has not arrived yet: the routine must then have
// changed nothing it keeps, and the host waits for the file service and calls
// it again for the same block. [audio thread]
typedef int32_t (*perform_routine)(void *x, float **outs, int32_t n_outs, int32_t frames);

enum {
    PERFORM_DONE = 0,
    PERFORM_WAIT = 1,
};

// Registers the block routine of the class being registered (call it from
// main, after setup). A class with one is a signal class. [main thread]
void addperform(perform_routine fn);

// Gives the object `count` signal outlets (1 to 64), left of every message
// outlet it makes. Called once, in the creation routine. 0, or -50 for a bad
// count or a second call, or -108 when memory cannot be had. [main thread]
int16_t signal_outlets_new(void *x, int32_t count);

// The engine's sample rate in Hz and frames per block. Fixed while audio is
// on; may change while it is off. [any thread]
double sys_getsr(void);
int32_t sys_getblksize(void);

// Nonzero while the engine renders offline (faster than real time, waiting
// for reads): a block routine may then return PERFORM_WAIT. Zero in real
// time, where a routine must fill every block without waiting. [any thread]
int16_t sys_getoffline(void);

// Tells the host that the object filled `frames` frames of this block with
// silence because its data was not there in time (counted as underruns).
// [audio thread]
void signal_underrun(void *x, int32_t frames);


// ---------------------------------------------------------------- events in block time

// What a block routine reports (a cue's end, an underrun, a position): the
// class's own kind and words, and the frame of the block (0 to frames - 1)
// at which it happened.
typedef struct audio_event {
    int32_t kind;
    int32_t frame;
    int64_t a;
    int64_t b;
} audio_event;

// Receives the class's events on the main thread. [main thread]
typedef void (*event_routine)(void *x, const audio_event *ev);

// Registers the event routine of the class being registered (call it from
// main, beside addperform). [main thread]
void addevent(event_routine fn);

// Queues an event of the object for the block being run. It does not
// allocate, lock or wait: the engine keeps one single-producer queue for its
// audio thread. The host hands each event to the class's event routine on
// the main thread after that block, in the block's logical time: cuehost
// before it handles anything that comes later in logical time (offline:
// before the next script line; in real time: at the main thread's next turn),
// Pure Data at the logical time of the block, before later messages. Events
// of an object freed before delivery are dropped. 0, or -108 when the queue
// is full (the event is lost and the host counts it). [audio thread]
int16_t audio_event_post(void *x, const audio_event *ev);

// ---------------------------------------------------------------- time in frames

// Frames the engine has run since the host started: the first frame of the
// block now running (on the audio thread) or of the next block to run
// (elsewhere). Grows by the block size each block, offline or in real time.
// [any thread]
int64_t sys_getframe(void);

// While the main thread handles a message: the frame of the next block at
// which the message's logical time falls (0 to block size - 1), so that a
// player can start, stop or change on that sample. 0 where the host knows
// no finer time than the block. [main thread]
int32_t audio_message_frame(void);

#ifdef __cplusplus
}  // extern "C"
#endif
