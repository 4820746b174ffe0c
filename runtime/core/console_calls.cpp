// post and error, the same in both hosts: each forms its line (an error's
// begins with "error: ") and hands it to the host's rt::console_line.
// Never throws: a line that cannot be made for want of memory is lost, and
// the loss is counted and told with a line that needs none.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "host/host.h"
#include "runtime/memory_failures.h"
#include "runtime/runtime.h"

namespace {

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

// The line, handed on; without memory for it, the loss is counted and
// told with a line that needs none. [any thread]
void hand_on(const char *prefix, const char *fmt, va_list ap) noexcept {
    std::string line;
    if (format(line, prefix, fmt, ap)) {
        try {
            rt::console_line(line);
            return;
        } catch (...) {
        }
    }
    rt::detail::note_memory_failure("a console line");
}

}  // namespace

// [any thread]
extern "C" void post(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    hand_on("", fmt, ap);
    va_end(ap);
}

// [any thread]
extern "C" void error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    hand_on("error: ", fmt, ap);
    va_end(ap);
}
