// The order the players' blocks run in, learned as they run, so that each
// block asks the cache for the frames that the player two after it is about
// to decode.
//
// A play's next frames lie in a slot that a read wrote, on another core, a
// second or more before. With a thousand players every line a block touched
// has left the core's own caches by the time the player's next block runs,
// the frames its last block asked for included: they come back from the
// shared cache or from memory as the decode wants them, most of a stream's
// time at 1024 streams. Asked for as the block two before the player's
// begins, they come while that block and the next run. So every block
// leaves, as it ends, where its next block's frames begin (a `record`), and
// the block that runs two before reads it.
//
// The order is learned from the blocks themselves: each block notes itself
// in the record of the one that ran two before it, on whatever thread and in
// whatever host, so an edited patch or a player made or freed is followed
// from its next block on. Only hints: a stale record, or one a freed player
// left, makes the cache fetch lines nobody reads (a prefetch never faults,
// whatever the address), never a wrong result. Every word is an atomic read
// and written relaxed: the blocks of two engines at once only mix hints.
#pragma once

#include <cstdint>

namespace player {

// Players with a record (16 bytes each): beyond it a player runs without
// hints, and the others keep theirs.
inline constexpr int32_t order_records = 8192;

// [main thread] A record for a new player, or -1 when all are taken.
int32_t order_take();
// [main thread] The record given back, its hint dropped.
void order_give(int32_t id);

// [audio thread] Player `id` (from order_take; -1: none) begins its block:
// noted as the one two after the player that began two blocks before, and
// the frames of the player two after it asked for.
void order_begin(int32_t id);
// [audio thread] Where its next block's frames begin (null: nothing to
// ask for), and how many bytes, left for the player two before it.
void order_leave(int32_t id, const char *frames, int32_t bytes);

}  // namespace player
