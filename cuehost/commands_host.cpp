// Commands that drive the host: objects and messages, audio, the search path,
// the open dialog, the queues, memory and faults, and the script itself.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "cuehost/commands.h"
#include "cuehost/targets.h"
#include "cuehost/text.h"
#include "runtime/runtime.h"

namespace cuehost {

namespace {

void usage(const char *form) { script_error(std::string("bad arguments; usage: ") + form); }

// Folders are kept absolute, so that the search path means the same folder
// whatever the runtime does with the current folder later.
std::string folder_text(const host_atom &a) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(word_text(a), ec);
    if (ec) return word_text(a);
    return p.lexically_normal().string();
}

void cmd_new(session &, args a) {
    if (a.empty() || a[0].a_type != ATOM_SYMBOL) return usage("new CLASS [ARG...]");
    const std::string name = a[0].a_w.w_sym->s_name;
    std::string err;
    host_class *c = rt::find_class(name, &err);
    if (c == nullptr) {
        script_error("unknown class " + name_text(a[0].a_w.w_sym) + (err.empty() ? "" : ": " + err));
        return;
    }
    // A refusal (arguments that do not fit the class, or a creation routine
    // that gives nothing) is reported by the runtime or by the class.
    rt::make_object(c, static_cast<int>(a.size() - 1), a.data() + 1);
}

void cmd_free(session &, args a) {
    if (a.size() != 1) return usage("free TARGET");
    if (void *x = find_target(a[0])) rt::free_object(x);
}

void cmd_path(session &, args a) {
    if (a.size() != 1) return usage("path DIR");
    rt::add_search_folder(folder_text(a[0]));
}

// "cancel" is the one name that cannot be a file's; a file of that name is
// still reached as ./cancel.
void cmd_dialog(session &, args a) {
    if (a.size() != 1) return usage("dialog NAME|cancel");
    if (is_word(a[0], "cancel"))
        rt::queue_dialog_answer(std::nullopt);
    else
        rt::queue_dialog_answer(word_text(a[0]));
}

void cmd_sync(session &, args a) {
    double seconds = 10.0;
    // A day is far beyond any wait a script means; a larger or odd value is
    // a typing mistake.
    if (a.size() > 1 || (a.size() == 1 && (!number_value(a[0], seconds) || !std::isfinite(seconds) ||
                                           seconds <= 0 || seconds > 86400)))
        return usage("sync [SECONDS], 0 < SECONDS <= 86400");
    if (!rt::sync(seconds)) script_error("sync timed out");
}

// Not one of the host's documented commands: it lets a script keep loads
// pending (the file service starts no read while held) and so look at
// clearing, closing and freeing while reads are outstanding. `hold wait N`
// runs the main queue until N reads are waiting at the hold (10 s at most),
// so that a script knows the scheduler thread has started them.
void cmd_hold(session &, args a) {
    if (a.size() == 1 && is_word(a[0], "on")) {
        rt::hold_reads(true);
    } else if (a.size() == 1 && is_word(a[0], "off")) {
        rt::hold_reads(false);
    } else if ((a.size() == 1 || a.size() == 2) && is_word(a[0], "wait")) {
        double n = 1;
        if (a.size() == 2 && (!number_value(a[1], n) || n < 1 || n > 1e6 || n != std::floor(n)))
            return usage("hold on|off|wait [N]");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (rt::held_read_count() < static_cast<int>(n)) {
            if (std::chrono::steady_clock::now() >= deadline) return script_error("hold wait timed out");
            rt::run_main_queue();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        usage("hold on|off|wait [N]");
    }
}

void cmd_mem(session &, args a) {
    if (!a.empty()) return usage("mem");
    const rt::pool_stats g = rt::general_memory();
    const rt::pool_stats t = rt::audio_memory();
    rt::console_line("mem getbytes blocks=" + std::to_string(g.blocks) + " bytes=" + std::to_string(g.bytes) +
                     " t_getbytes blocks=" + std::to_string(t.blocks) + " bytes=" + std::to_string(t.bytes));
}

void cmd_fault(session &, args a) {
    int32_t n = 0;
    if (a.size() == 1 && is_word(a[0], "off")) {
        rt::fault_alloc_off();
        rt::fault_read_off();
    } else if (a.size() == 2 && is_word(a[0], "alloc") && long_value(a[1], n) && n >= 1) {
        rt::fault_alloc(n);
    } else if ((a.size() == 2 || a.size() == 3) && is_word(a[0], "read") && long_value(a[1], n) && n >= 1) {
        int32_t code = HOST_IO_ERR;
        // Only a failure can be injected: 0 would be a read that succeeds,
        // and the host's codes are 16-bit and negative.
        if (a.size() == 3 && (!long_value(a[2], code) || code >= 0 || code < -32768))
            return usage("fault read N [CODE], CODE from -32768 to -1");
        rt::fault_read(n, code);
    } else {
        usage("fault alloc N | fault read N [CODE] | fault off, N >= 1");
    }
}

// Words are printed as plain text: echo shows what the words say, not how a
// document would escape them.
void cmd_echo(session &, args a) {
    std::string line;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) line += ' ';
        line += word_text(a[i]);
    }
    rt::console_line(line);
}

void cmd_quit(session &s, args a) {
    if (!a.empty()) return usage("quit");
    s.quit = true;
}

const command table[] = {
    {"new", cmd_new},       {"free", cmd_free}, {"path", cmd_path},
    {"dialog", cmd_dialog}, {"sync", cmd_sync}, {"mem", cmd_mem},   {"fault", cmd_fault},
    {"echo", cmd_echo},     {"quit", cmd_quit}, {"hold", cmd_hold},
};

}  // namespace

std::span<const command> host_commands() { return table; }

void send_to_target(session &, const host_atom &target, args rest) {
    void *x = find_target(target);
    if (x == nullptr) return;
    // A number after the target is the message itself: "int" with a long,
    // "float" with a float, the number its only argument (and any words
    // after it the rest), as a patch's number box would send it.
    if (!rest.empty() && (rest[0].a_type == ATOM_LONG || rest[0].a_type == ATOM_FLOAT)) {
        rt::send_message(x, gensym(rest[0].a_type == ATOM_LONG ? "int" : "float"), static_cast<int>(rest.size()),
                         rest.data());
        return;
    }
    if (rest.empty() || rest[0].a_type != ATOM_SYMBOL) {
        script_error(target_text(target) + ": a message needs a selector");
        return;
    }
    // An unknown selector or unfitting arguments are reported by the runtime.
    rt::send_message(x, rest[0].a_w.w_sym, static_cast<int>(rest.size() - 1), rest.data() + 1);
}

}  // namespace cuehost
