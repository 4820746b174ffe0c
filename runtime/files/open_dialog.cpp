// The open dialog: answers queued by the embedding program (scripts, tests),
// else a line read from a terminal, else a cancel. [main thread]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <string>

#include "host/files.h"
#include "host/host.h"
#include "runtime/memory_failures.h"
#include "runtime/runtime.h"

namespace {

std::deque<std::optional<std::string>> &answers() {
    static std::deque<std::optional<std::string>> a;
    return a;
}

// What a cancelled dialog returns: the classic "user cancelled" code, so
// that a cancel is never mistaken for one of the file errors.
constexpr int16_t cancelled = -128;

std::optional<std::string> next_answer() {
    if (!answers().empty()) {
        std::optional<std::string> a = std::move(answers().front());
        answers().pop_front();
        return a;
    }
    if (::isatty(STDIN_FILENO) == 0) return std::nullopt;
    std::fputs("open: ", stdout);
    std::fflush(stdout);
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // An empty line is the user closing the dialog.
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace

void rt::queue_dialog_answer(std::optional<std::string> name) { answers().push_back(std::move(name)); }

namespace {

int16_t ask(char *name, int32_t *path, uint32_t *type, const uint32_t *types, int32_t count) {
    const std::optional<std::string> answer = next_answer();
    if (!answer) return cancelled;
    if (answer->size() >= HOST_DIALOG_BUFFER) {
        error("dialog: name too long: %.127s...", answer->c_str());
        return cancelled;
    }
    char found[HOST_NAME_BUFFER] = {};
    std::memcpy(found, answer->data(), answer->size());
    int32_t found_path = 0;
    uint32_t found_type = 0;
    if (answer->empty() ||
        locatefile_extended(found, &found_path, &found_type, types, count) != HOST_NO_ERR) {
        error("dialog: can't find file %s", answer->c_str());
        return cancelled;
    }
    std::memcpy(name, found, answer->size() + 1);
    *path = found_path;
    *type = found_type;
    return HOST_NO_ERR;
}

}  // namespace

// Without memory for the answer the dialog is cancelled.
int16_t open_dialog(char *name, int32_t *path, uint32_t *type, const uint32_t *types, int32_t count) {
    if (name == nullptr || path == nullptr || type == nullptr) return HOST_PARAM_ERR;
    try {
        return ask(name, path, type, types, count);
    } catch (...) {
        rt::detail::note_memory_failure("the open dialog");
        return cancelled;
    }
}
