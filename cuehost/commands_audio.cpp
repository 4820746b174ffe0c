// Commands that drive the audio engine: dsp, render, record, audio, and
// wait, which lets real time pass.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <string>

#include "cuehost/commands.h"
#include "cuehost/targets.h"
#include "cuehost/text.h"
#include "runtime/audio/engine.h"
#include "runtime/runtime.h"

namespace cuehost {

namespace {

void usage(const char *form) { script_error(std::string("bad arguments; usage: ") + form); }

void cmd_dsp(session &, args a) {
    std::string err;
    if (a.size() == 1 && is_word(a[0], "on")) {
        if (!rt::dsp_start(&err)) script_error("dsp on: " + err);
    } else if (a.size() == 1 && is_word(a[0], "off")) {
        rt::dsp_stop();
    } else {
        usage("dsp on|off");
    }
}

void cmd_render(session &, args a) {
    double seconds = 0;
    if (a.size() != 1 || !number_value(a[0], seconds) || !std::isfinite(seconds) || seconds < 0 || seconds > 86400)
        return usage("render SECONDS, 0 <= SECONDS <= 86400");
    std::string err;
    if (!rt::audio_render(seconds, &err)) script_error("render: " + err);
}

// A file named "off" is still recorded to as ./off.
void cmd_record(session &, args a) {
    if (a.size() == 1 && is_word(a[0], "off")) {
        rt::record_stop();
        return;
    }
    if (a.empty() || a.size() > 2) return usage("record FILE [TARGET] | record off");
    void *target = nullptr;
    if (a.size() == 2 && (target = find_target(a[1])) == nullptr) return;
    std::string err;
    if (!rt::record_start(word_text(a[0]), target, &err)) script_error("record: " + err);
}

// Real time passes while the main thread goes on with its queue, as between
// lines: what the audio thread and the file service send back is handled.
void cmd_wait(session &, args a) {
    double seconds = 0;
    if (a.size() != 1 || !number_value(a[0], seconds) || !std::isfinite(seconds) || seconds < 0 || seconds > 86400)
        return usage("wait SECONDS, 0 <= SECONDS <= 86400");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                  std::chrono::duration<double>(seconds));
    for (;;) {
        rt::run_main_queue();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(1)));
    }
}

void cmd_audio(session &, args a) {
    if (!a.empty()) return usage("audio");
    rt::console_line(rt::audio_state_line());
}

const command table[] = {
    {"dsp", cmd_dsp},
    {"render", cmd_render},
    {"record", cmd_record},
    {"audio", cmd_audio},
    {"wait", cmd_wait},
};

}  // namespace

std::span<const command> audio_commands() { return table; }

}  // namespace cuehost
