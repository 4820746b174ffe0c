// The state of one run of cuehost and the reader of its script lines.
#pragma once

#include <atomic>
#include <istream>
#include <span>
#include <string>
#include <string_view>

#include "host/host.h"

namespace cuehost {

using args = std::span<const host_atom>;

struct session {
    // Set by the console sink whenever a line starting "error: " goes out;
    // read by --strict at the end.
    std::atomic<bool> error_seen{false};
    // Set by "quit": the reader stops before the next line.
    bool quit = false;
};

// Routes every console line and every outlet message through one sink that
// writes standard output line by line and notes error lines.
void install_console(session &s);

// "error: cuehost: " and what is wrong, as a console line. [any thread]
void script_error(const std::string &what);

// Runs one script line: skips blanks and comments, splits the words, runs
// each command of the line, then the main queue.
void run_line(session &s, std::string_view line);

// Runs lines read from the descriptor until its end or "quit"; with a
// prompt shows it before each line. False, after an error line, when the
// next line could not be read.
bool run_stream(session &s, int fd, const char *prompt);

}  // namespace cuehost
