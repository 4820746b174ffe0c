// The console: post, error and the sink that lines go to.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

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

// [any thread]
std::string format(const char *fmt, va_list ap) {
    if (!fmt) return {};
    char small[256];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return {};
    }
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(again);
        return std::string(small, static_cast<size_t>(n));
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, again);
    va_end(again);
    return std::string(big.data(), static_cast<size_t>(n));
}

}  // namespace

// [any thread]
extern "C" void post(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = format(fmt, ap);
    va_end(ap);
    rt::console_line(line);
}

// [any thread]
extern "C" void error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = "error: " + format(fmt, ap);
    va_end(ap);
    rt::console_line(line);
}

namespace rt {

void set_console(std::function<void(const std::string &line)> sink) { g_sink = std::move(sink); }

// Off the main thread a line waits in the main queue, so that lines come out
// in the order in which the main thread handles events. Outside a run of the
// runtime there is no queue runner, and the line is shown at once. [any thread]
void console_line(const std::string &line) {
    if (!detail::started() || on_main_thread()) {
        deliver(line);
        return;
    }
    detail::post_main(nullptr, [line] { deliver(line); });
}

}  // namespace rt
