// The console: post, error and the sink that lines go to.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/memory_failures.h"
#include "runtime/queues.h"
#include "runtime/runtime.h"

namespace {

std::function<void(const std::string &)> g_sink;

// [main thread]
void deliver(const std::string &line) {
    if (g_sink) {
        g_sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The text into out; false when there was no memory for it. Never throws.
// [any thread]
bool format(std::string &out, const char *prefix, const char *fmt, va_list ap) noexcept {
    va_list again;
    va_copy(again, ap);
    bool ok = true;
    try {
        out = prefix;
        char small[256];
        const int n = fmt ? std::vsnprintf(small, sizeof small, fmt, ap) : 0;
        if (n > 0 && static_cast<size_t>(n) < sizeof small) {
            out.append(small, static_cast<size_t>(n));
        } else if (n > 0) {
            std::vector<char> big(static_cast<size_t>(n) + 1);
            std::vsnprintf(big.data(), big.size(), fmt, again);
            out.append(big.data(), static_cast<size_t>(n));
        }
    } catch (...) {
        ok = false;
    }
    va_end(again);
    return ok;
}

}  // namespace

// A line that cannot be made for want of memory is lost; the loss is
// counted and told with a line that needs none. [any thread]
extern "C" void post(const char *fmt, ...) {
    std::string line;
    va_list ap;
    va_start(ap, fmt);
    const bool ok = format(line, "", fmt, ap);
    va_end(ap);
    if (ok) rt::console_line(line);
    else rt::detail::note_memory_failure("a console line");
}

// [any thread]
extern "C" void error(const char *fmt, ...) {
    std::string line;
    va_list ap;
    va_start(ap, fmt);
    const bool ok = format(line, "error: ", fmt, ap);
    va_end(ap);
    if (ok) rt::console_line(line);
    else rt::detail::note_memory_failure("a console line");
}

namespace rt {

void set_console(std::function<void(const std::string &line)> sink) { g_sink = std::move(sink); }

// Off the main thread a line waits in the main queue, so that lines come out
// in the order in which the main thread handles events. Outside a run of the
// runtime there is no queue runner, and the line is shown at once. [any thread]
// A line that cannot be queued or shown is lost, and the loss is told of
// when the telling finds memory (it goes the same way, once: a failure
// noted while one is being told is only counted). [any thread]
void console_line(const std::string &line) {
    try {
        if (!detail::started() || on_main_thread()) {
            deliver(line);
            return;
        }
        detail::post_main(nullptr, [line] { deliver(line); });
    } catch (...) {
        detail::note_memory_failure("a console line");
    }
}

}  // namespace rt
