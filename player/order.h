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

#include <atomic>
#include <cstdint>

#include "player/prefetch.h"

namespace player {

// Players with a record (16 bytes each): beyond it a player runs without
// hints, and the others keep theirs.
inline constexpr int32_t order_records = 8192;

// [main thread] A record for a new player, or -1 when all are taken.
int32_t order_take();
// [main thread] The record given back, its hint dropped.
void order_give(int32_t id);

namespace order_detail {

// A player's: the player two after it when it last ran, and where its next
// block's frames begin.
struct record {
    std::atomic<const char *> frames{nullptr};
    std::atomic<int32_t> bytes{0};
    std::atomic<int32_t> ahead{0};  // that player's id plus one; 0: none
};
extern record records[order_records];
// The ids plus one of the players that began the last two blocks, the
// newest first (0: none).
extern std::atomic<int32_t> last, before_last;

}  // namespace order_detail

// [audio thread] Player `id` (from order_take; -1: none) begins its block:
// noted as the one two after the player that began two blocks before, and
// the frames of the player two after it asked for. Inline, as the next:
// each runs once a block of every player.
inline void order_begin(int32_t id) {
    using namespace order_detail;
    if (id < 0 || id >= order_records) return;
    const int32_t two_before = before_last.load(std::memory_order_relaxed) - 1;
    before_last.store(last.load(std::memory_order_relaxed), std::memory_order_relaxed);
    last.store(id + 1, std::memory_order_relaxed);
    if (two_before >= 0 && two_before < order_records && two_before != id)
        records[two_before].ahead.store(id + 1, std::memory_order_relaxed);
    const int32_t next = records[id].ahead.load(std::memory_order_relaxed) - 1;
    if (next < 0 || next >= order_records || next == id) return;
    const record &r = records[next];
    const char *q = r.frames.load(std::memory_order_relaxed);
    const int32_t bytes = r.bytes.load(std::memory_order_relaxed);
    if (q == nullptr || bytes <= 0 || bytes > 4096) return;
    prefetch_span(q, bytes);
}

// [audio thread] Where its next block's frames begin (null: nothing to
// ask for), and how many bytes, left for the player two before it.
inline void order_leave(int32_t id, const char *frames, int32_t bytes) {
    if (id < 0 || id >= order_records) return;
    order_detail::record &r = order_detail::records[id];
    r.frames.store(frames, std::memory_order_relaxed);
    r.bytes.store(frames != nullptr ? bytes : 0, std::memory_order_relaxed);
}

}  // namespace player
