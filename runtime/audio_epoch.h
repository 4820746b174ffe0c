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

}  // namespace rt
