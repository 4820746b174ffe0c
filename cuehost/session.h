// The state of one run of cuehost and the reader of its script lines.
#pragma once

#include <atomic>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace cuehost {

using args = std::span<const host_atom>;

struct session {
    // Set by the console sink whenever a line starting "error: " goes out;
    // read by --strict at the end.
    std::atomic<bool> error_seen{false};
    // Set by "quit": the reader stops before the next line.
    bool quit = false;
    // The command being run: each word's value read as a double (0 for a
    // word that is not a number), the command's name first. A command that
    // needs more than a float's digits (render SECONDS) reads its argument
    // here.
    std::vector<double> reals;
};

// Argument i (from 0, after the command's name) read as a double, when it is
// a number word.
bool arg_real(const session &s, args a, size_t i, double &out);

// Runs one command as a script line's command is run (its reals as above),
// without the main queue after it.
void run_words(session &s, const std::vector<host_atom> &words, const std::vector<double> &reals);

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
