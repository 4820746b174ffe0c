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

#ifdef __cplusplus
}  // extern "C"
#endif
