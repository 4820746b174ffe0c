// How far the audio thread has come, for whatever must hold memory or files
// back from it: the engine counts the blocks it begins and finishes, and a
// block given back while audio runs is freed only once the audio thread has
// finished the block that was running then and the one after it.
//
// The rule, for a block given back at a moment when audio_running() is true:
// read b = audio_blocks_begun() after the block was given back (both with
// sequentially consistent order); the block may be freed once
// audio_blocks_finished() >= b + 1, or once audio is no longer running.
#pragma once

#include <cstdint>

namespace rt {

// [any thread]
bool audio_running();
uint64_t audio_blocks_begun();
uint64_t audio_blocks_finished();

// The engine's side. audio_set_running(true) before the audio thread runs
// its first block, audio_set_running(false) after its last one has finished
// and the thread is gone. [main thread]
void audio_set_running(bool running);
// [audio thread]
void audio_block_begin();
void audio_block_end();

// Called by whoever holds blocks back (the memory pool, the file closer) so
// that held work is finished when it can be: the engine calls it on the main
// thread after blocks finish and after audio stops. Each listener runs on the
// main thread, never on the audio thread. [main thread]
using reclaim_routine = void (*)();
void audio_add_reclaimer(reclaim_routine fn);
void audio_run_reclaimers();

// The audio thread marks itself, so that services can refuse what it must
// never do. report_audio_fault counts a fault (an allocation, a blocking
// lock, a file call on the audio thread) without allocating; the main thread
// prints the faults as "error: host: " lines (take_audio_faults). [any thread]
bool on_audio_thread();
void mark_audio_thread(bool on);  // [audio thread], at its start and end
void report_audio_fault(const char *what);
int64_t audio_fault_count();
// The text of each fault counted since the last call (at most a few), for
// the main thread to print. [main thread]
int take_audio_faults(const char **texts, int max);

}  // namespace rt
