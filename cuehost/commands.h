// The script's commands, one group per file: the host (commands_host.cpp),
// inspection (commands_inspect.cpp), documents (commands_documents.cpp).
// Each command reports its own faults with script_error and changes nothing
// then.
#pragma once

#include <string_view>

#include "cuehost/session.h"

namespace cuehost {

using command_fn = void (*)(session &s, args a);

struct command {
    const char *name;
    command_fn run;
};

// new, free, path, dialog, sync, mem, fault, echo, quit
std::span<const command> host_commands();
// cues, files, dumpcue, sfinfo, assist
std::span<const command> inspect_commands();
// save, load
std::span<const command> document_commands();

// dsp, render, record, audio, wait
std::span<const command> audio_commands();

// The command of that name, or null.
command_fn find_command(std::string_view name);

// TARGET SELECTOR [ARG...]: the line's first word was not a command.
void send_to_target(session &s, const host_atom &target, args rest);

}  // namespace cuehost
