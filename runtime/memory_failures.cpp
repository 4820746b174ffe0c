#include "runtime/memory_failures.h"

#include <atomic>
#include <mutex>
#include <string>

#include "runtime/runtime.h"

namespace rt::detail {
namespace {

std::atomic<int64_t> g_failures{0};

// The line is built in a buffer made before anything can fail, so that
// telling of a failure needs no memory on the main thread. Off it the line
// is queued, which needs memory; when that fails the line is lost and only
// the count keeps it.
struct line_buffer {
    std::mutex lock;
    std::string text;
    line_buffer() {
        try {
            text.reserve(256);
        } catch (...) {
        }
    }
};

line_buffer &buffer() {
    static line_buffer b;
    return b;
}

// Made at start-up, before any script line runs.
[[maybe_unused]] const bool g_made = (buffer(), true);

}  // namespace

// [any thread]
void note_memory_failure(const char *what) noexcept {
    g_failures.fetch_add(1, std::memory_order_relaxed);
    line_buffer &b = buffer();
    // A failure noted while the line of another is being shown is counted
    // and not shown: waiting here could wait on ourselves.
    std::unique_lock<std::mutex> guard(b.lock, std::try_to_lock);
    if (!guard.owns_lock()) return;
    try {
        b.text.assign("error: out of memory for ");
        b.text.append(what, std::char_traits<char>::length(what) < 200 ? std::char_traits<char>::length(what) : 200);
        rt::console_line(b.text);
    } catch (...) {
    }
}

// [any thread]
int64_t memory_failure_count() noexcept { return g_failures.load(std::memory_order_relaxed); }

}  // namespace rt::detail
