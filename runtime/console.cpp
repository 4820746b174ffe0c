// The console: the sink that lines go to. post and error are the host
// core's (runtime/core/console_calls.cpp).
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

}  // namespace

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
