// Commands that drive the audio engine: dsp, render, record, audio, and
// wait, which lets real time pass.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <string>
#include <vector>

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

// SECONDS is read with a double's digits (a float's would make k blocks'
// worth of seconds a hair more than k blocks, and run one block too many).
void cmd_render(session &s, args a) {
    double seconds = 0;
    if (a.size() != 1 || !arg_real(s, a, 0, seconds) || !std::isfinite(seconds) || seconds < 0 || seconds > 86400)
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

// at FRAMES COMMAND...: the command runs inside the next render, before the
// block that holds the engine frame FRAMES frames from now (the frame the
// next render starts at, since only a render moves the frame clock while
// audio is off), and what it sends sees that frame's place in the block as
// its message frame (audio_message_frame), so a player can start on that
// very sample. Lines for one block run in the order of their frames, lines
// for one frame in the order they were given; lines a render does not reach
// wait for the next one, and those left at the end of the script never run.
struct at_line {
    int64_t frame;
    uint64_t order;
    std::vector<host_atom> words;
    std::vector<double> reals;
};
std::vector<at_line> g_at_lines;  // sorted by (frame, order)
uint64_t g_at_order = 0;
session *g_at_session = nullptr;

// [main thread] Before each block of a render.
void run_at_lines(int64_t first, int32_t frames) {
    while (!g_at_lines.empty() && g_at_lines.front().frame < first + frames && g_at_session) {
        at_line line = std::move(g_at_lines.front());
        g_at_lines.erase(g_at_lines.begin());
        rt::set_message_frame(static_cast<int32_t>(std::max<int64_t>(0, line.frame - first)));
        run_words(*g_at_session, line.words, line.reals);
        rt::set_message_frame(0);
        rt::run_main_queue();
    }
}

void cmd_at(session &s, args a) {
    int32_t frames = 0;
    if (a.size() < 2 || !long_value(a[0], frames) || frames < 0)
        return usage("at FRAMES COMMAND [ARG...], FRAMES >= 0");
    if (rt::dsp_running()) return script_error("at: audio is on; at lines run inside a render");
    at_line line;
    line.frame = rt::audio_frame() + frames;
    line.order = g_at_order++;
    line.words.assign(a.begin() + 1, a.end());
    for (size_t i = 1; i < a.size(); ++i) {
        double r = 0;
        arg_real(s, a, i, r);
        line.reals.push_back(r);
    }
    auto at = std::upper_bound(g_at_lines.begin(), g_at_lines.end(), line, [](const at_line &x, const at_line &y) {
        return x.frame != y.frame ? x.frame < y.frame : x.order < y.order;
    });
    g_at_lines.insert(at, std::move(line));
    g_at_session = &s;
    rt::set_render_block_hook(run_at_lines);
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
    {"at", cmd_at},
};

}  // namespace

std::span<const command> audio_commands() { return table; }

}  // namespace cuehost
