#include "cuehost/session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cuehost/commands.h"
#include "cuehost/text.h"
#include "runtime/runtime.h"

namespace cuehost {

void install_console(session &s) {
    session *sp = &s;
    // The runtime hands lines made off the main thread over before they reach
    // the sink, but the sink makes no use of that: it may run anywhere.
    // [any thread]
    rt::set_console([sp](const std::string &line) {
        if (line.compare(0, 7, "error: ") == 0) sp->error_seen.store(true, std::memory_order_relaxed);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
    // Outlet messages go through the console too, so that they keep their
    // place among the console lines.
    // [any thread]
    rt::set_outlet_listener([](void *x, host_symbol *sel, const std::vector<host_atom> &atoms) {
        host_atom selector{};
        selector.a_type = ATOM_SYMBOL;
        selector.a_w.w_sym = sel;
        std::string line = "@" + std::to_string(rt::handle_of(x)) + ": " + rt::atom_text(selector);
        if (!atoms.empty()) line += " " + rt::atoms_text(atoms.data(), static_cast<int>(atoms.size()));
        rt::console_line(line);
    });
}

// [any thread]
void script_error(const std::string &what) { rt::console_line("error: cuehost: " + what); }

namespace {

// The deferred calls of a line run after it; one whose queue cannot get
// memory is told of like a command.
void run_main_queue_guarded();

void run_command_unguarded(session &s, const std::vector<host_atom> &words) {
    if (words.empty()) return;
    const host_atom &first = words.front();
    const args rest(words.data() + 1, words.size() - 1);
    // Command names win over list names: a list called "cues" is still
    // reached as @N.
    if (first.a_type == ATOM_SYMBOL && first.a_w.w_sym != nullptr) {
        if (command_fn fn = find_command(first.a_w.w_sym->s_name)) {
            fn(s, rest);
            return;
        }
        const char *text = first.a_w.w_sym->s_name;
        if (text[0] == '@' || first.a_w.w_sym->s_thing != nullptr) {
            send_to_target(s, first, rest);
            return;
        }
    }
    script_error("unknown command " + word_text(first));
}

// A command that runs out of memory stops where it was and says so; the
// commands build what they need before they change anything, so that
// stopping changes nothing. The line needs no memory of its own.
const std::string &out_of_memory_line() {
    static const std::string line = "error: cuehost: out of memory; the command was not carried out";
    return line;
}

void run_main_queue_guarded() {
    try {
        rt::run_main_queue();
    } catch (const std::bad_alloc &) {
        rt::console_line(out_of_memory_line());
    }
}

void run_command(session &s, const std::vector<host_atom> &words) {
    try {
        run_command_unguarded(s, words);
    } catch (const std::bad_alloc &) {
        rt::console_line(out_of_memory_line());
    }
}

}  // namespace

bool arg_real(const session &s, args a, size_t i, double &out) {
    if (i >= a.size()) return false;
    const host_atom &w = a[i];
    if (w.a_type != ATOM_LONG && w.a_type != ATOM_FLOAT) return false;
    // The reals belong to the command being run when its words are these.
    if (s.reals.size() == a.size() + 1) {
        out = s.reals[i + 1];
        return true;
    }
    out = w.a_type == ATOM_LONG ? static_cast<double>(w.a_w.w_long) : static_cast<double>(w.a_w.w_float);
    return true;
}

void run_words(session &s, const std::vector<host_atom> &words, const std::vector<double> &reals) {
    std::vector<double> saved;
    saved.swap(s.reals);
    try {
        s.reals = reals;
    } catch (const std::bad_alloc &) {
        s.reals.clear();
    }
    run_command(s, words);
    s.reals.swap(saved);
}

void run_line(session &s, std::string_view line) {
    // Made before anything can fail.
    (void)out_of_memory_line();
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t\f\v");
    if (first == std::string_view::npos || line[first] == '#') return;

    try {
        std::vector<rt::word> words;
        std::string err;
        if (!rt::read_words(line, words, &err)) {
            script_error(err.empty() ? "cannot read the line" : err);
            return;
        }
        // Each unquoted ';' ends a command, so a trailing one ends the only
        // command of the line and "a ; b" is two commands, as in a document.
        std::vector<host_atom> command;
        std::vector<double> reals;
        command.reserve(words.size());
        reals.reserve(words.size());
        for (const rt::word &w : words) {
            if (w.end_of_line) {
                s.reals.swap(reals);
                if (!s.quit) run_command(s, command);
                s.reals.swap(reals);
                command.clear();
                reals.clear();
                continue;
            }
            command.push_back(w.atom);
            reals.push_back(w.real);
        }
        s.reals.swap(reals);
        if (!s.quit) run_command(s, command);
        s.reals.swap(reals);
    } catch (const std::bad_alloc &) {
        rt::console_line(out_of_memory_line());
    }
    run_main_queue_guarded();
}

// The script is read through its descriptor, so that a read error (a
// folder given as standard input, a failing disk) is told apart from its end.
bool run_stream(session &s, int fd, const char *prompt) {
    std::string pending;
    // Room for the lines of any ordinary script, made before the first line
    // runs: reading one then needs no memory.
    try {
        pending.reserve(3 * 4096);
    } catch (const std::bad_alloc &) {
        rt::console_line("error: cuehost: cannot read the script: out of memory");
        return false;
    }
    char chunk[4096];
    size_t start = 0;
    bool at_end = false;
    while (!s.quit) {
        if (prompt != nullptr) {
            std::fputs(prompt, stdout);
            std::fflush(stdout);
        }
        size_t newline = pending.find('\n', start);
        while (newline == std::string::npos && !at_end) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int code = errno;
                if (prompt != nullptr) std::fputc('\n', stdout);
                script_error(std::string("cannot read the script: ") + std::strerror(code));
                return false;
            }
            if (n == 0) {
                at_end = true;
                break;
            }
            try {
                // What was run is dropped first, so that the room made above
                // holds what is still to run.
                pending.erase(0, start);
                start = 0;
                pending.append(chunk, static_cast<size_t>(n));
            } catch (const std::bad_alloc &) {
                rt::console_line("error: cuehost: cannot read the script: out of memory");
                return false;
            }
            newline = pending.find('\n', start);
        }
        if (newline == std::string::npos) {
            // The last line may lack its newline.
            if (start < pending.size()) run_line(s, std::string_view(pending).substr(start));
            if (prompt != nullptr) {
                std::fputc('\n', stdout);
                std::fflush(stdout);
            }
            return true;
        }
        run_line(s, std::string_view(pending).substr(start, newline - start));
        start = newline + 1;
    }
    return true;
}

command_fn find_command(std::string_view name) {
    for (auto group : {host_commands(), inspect_commands(), document_commands(), audio_commands()})
        for (const command &c : group)
            if (name == c.name) return c.run;
    return nullptr;
}

}  // namespace cuehost
