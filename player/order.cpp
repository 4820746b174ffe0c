// The players' order and their hints (see order.h).
#include "player/order.h"

#include <atomic>
#include <mutex>

namespace player {

namespace order_detail {
record records[order_records];
std::atomic<int32_t> last{0}, before_last{0};
}  // namespace order_detail

namespace {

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
    order_detail::records[id].bytes.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(g_lock);
    g_free[g_free_count++] = id;
}

}  // namespace player
