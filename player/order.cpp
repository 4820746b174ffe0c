// The players' order and their hints (see order.h).
#include "player/order.h"

#include <atomic>
#include <mutex>

namespace player {
namespace {

// A player's: the player two after it when it last ran, and where its next
// block's frames begin.
struct record {
    std::atomic<const char *> frames{nullptr};
    std::atomic<int32_t> bytes{0};
    std::atomic<int32_t> ahead{0};  // that player's id plus one; 0: none
};

record g_records[order_records];
// The ids plus one of the players that began the last two blocks, the
// newest first (0: none).
std::atomic<int32_t> g_last{0}, g_before_last{0};

// Records given back, and how many were ever taken. [main thread]
std::mutex g_lock;
int32_t g_free[order_records];
int32_t g_free_count = 0;
int32_t g_taken = 0;

}  // namespace

// [main thread]
int32_t order_take() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_free_count > 0) return g_free[--g_free_count];
    return g_taken < order_records ? g_taken++ : -1;
}

// [main thread]
void order_give(int32_t id) {
    if (id < 0 || id >= order_records) return;
    g_records[id].bytes.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(g_lock);
    g_free[g_free_count++] = id;
}

// [audio thread]
void order_begin(int32_t id) {
    if (id < 0 || id >= order_records) return;
    const int32_t two_before = g_before_last.load(std::memory_order_relaxed) - 1;
    g_before_last.store(g_last.load(std::memory_order_relaxed), std::memory_order_relaxed);
    g_last.store(id + 1, std::memory_order_relaxed);
    if (two_before >= 0 && two_before < order_records && two_before != id)
        g_records[two_before].ahead.store(id + 1, std::memory_order_relaxed);
    const int32_t next = g_records[id].ahead.load(std::memory_order_relaxed) - 1;
    if (next < 0 || next >= order_records || next == id) return;
    const record &r = g_records[next];
    const char *q = r.frames.load(std::memory_order_relaxed);
    const int32_t bytes = r.bytes.load(std::memory_order_relaxed);
    if (q == nullptr || bytes <= 0 || bytes > 4096) return;
    for (int32_t o = 0; o < bytes; o += 64) __builtin_prefetch(q + o);
    __builtin_prefetch(q + bytes - 1);
}

// [audio thread]
void order_leave(int32_t id, const char *frames, int32_t bytes) {
    if (id < 0 || id >= order_records) return;
    record &r = g_records[id];
    r.frames.store(frames, std::memory_order_relaxed);
    r.bytes.store(frames != nullptr ? bytes : 0, std::memory_order_relaxed);
}

}  // namespace player
