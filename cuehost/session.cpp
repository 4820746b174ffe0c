#include "cuehost/session.h"

#include <cstdio>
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

void run_command(session &s, const std::vector<host_atom> &words) {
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

}  // namespace

void run_line(session &s, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t\f\v");
    if (first == std::string_view::npos || line[first] == '#') return;

    std::vector<rt::word> words;
    std::string err;
    if (!rt::read_words(line, words, &err)) {
        script_error(err.empty() ? "cannot read the line" : err);
        return;
    }
    // Each unquoted ';' ends a command, so a trailing one ends the only
    // command of the line and "a ; b" is two commands, as in a document.
    std::vector<host_atom> command;
    for (const rt::word &w : words) {
        if (w.end_of_line) {
            if (!s.quit) run_command(s, command);
            command.clear();
            continue;
        }
        command.push_back(w.atom);
    }
    if (!s.quit) run_command(s, command);
    rt::run_main_queue();
}

void run_stream(session &s, std::istream &in, const char *prompt) {
    std::string line;
    while (!s.quit) {
        if (prompt != nullptr) {
            std::fputs(prompt, stdout);
            std::fflush(stdout);
        }
        if (!std::getline(in, line)) {
            if (prompt != nullptr) {
                std::fputc('\n', stdout);
                std::fflush(stdout);
            }
            break;
        }
        run_line(s, line);
    }
}

command_fn find_command(std::string_view name) {
    for (auto group : {host_commands(), inspect_commands(), document_commands(), audio_commands()})
        for (const command &c : group)
            if (name == c.name) return c.run;
    return nullptr;
}

}  // namespace cuehost
