// The `jack` device: one client named "cuehost" of a running JACK server,
// with output ports out_1 ... (as many as the output bus has channels),
// connected to the server's playback ports unless asked not to. The
// server's process callback is the audio thread.
//
// The engine's block is the server's cycle size when audio starts, and stays
// so while it runs: the server may change its cycle size at any time
// (jack_bufsize), and the engine then runs its own blocks inside each cycle
// of any size, keeping what is left of a block for the next cycle. A cycle
// of the engine's size with nothing left over is run straight into the
// ports. No gap, no added latency while the sizes agree.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/audio/engine_internal.h"
#include "runtime/audio_epoch.h"

#ifdef CUERT_HAVE_JACK
#include <jack/jack.h>

namespace rt::audio_detail {
namespace {

constexpr int max_ports = 64;  // the widest object has 64 outlets

jack_client_t *g_client = nullptr;
std::atomic<jack_port_t *> g_ports[max_ports];
std::atomic<int> g_port_count{0};
std::atomic<bool> g_lost{false};
std::atomic<int32_t> g_cycle{0};  // the server's frames per cycle now
bool g_connect = true;            // connect the ports to the playback ports

// The engine's block, and one block of every port kept for the cycles that
// end inside a block: made on the main thread before the client runs, then
// the audio thread's alone.
int32_t g_block = 0;
std::vector<float> g_carry_arena;
float *g_carry[max_ports];
int32_t g_carry_at = 0;   // the first frame of the kept block not yet sent
int32_t g_carry_end = 0;  // the frames the kept block holds

// [audio thread]
int process(jack_nframes_t nframes, void *) {
    mark_audio_thread(true);
    const int32_t frames = static_cast<int32_t>(nframes);
    g_cycle.store(frames, std::memory_order_relaxed);
    float *outs[max_ports];
    const int n = g_port_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        outs[i] = static_cast<float *>(jack_port_get_buffer(g_ports[i].load(std::memory_order_relaxed), nframes));
    if (frames == g_block && g_carry_at == g_carry_end) {
        run_block(outs, n, frames, nullptr);
        return 0;
    }
    for (int32_t done = 0; done < frames;) {
        if (g_carry_at == g_carry_end) {
            run_block(g_carry, n, g_block, nullptr);
            g_carry_at = 0;
            g_carry_end = g_block;
        }
        const int32_t k = std::min(frames - done, g_carry_end - g_carry_at);
        for (int i = 0; i < n; ++i)
            std::memcpy(outs[i] + done, g_carry[i] + g_carry_at, static_cast<size_t>(k) * sizeof(float));
        done += k;
        g_carry_at += k;
    }
    return 0;
}

// The server's new cycle size, before the cycle that has it. [any thread] (the server's)
int buffer_size(jack_nframes_t frames, void *) {
    g_cycle.store(static_cast<int32_t>(frames), std::memory_order_relaxed);
    return 0;
}

// Port i to the server's physical playback port i, while there are.
// [main thread]
void connect_ports(int from, int to) {
    if (!g_connect || !g_client) return;
    const char **playback = jack_get_ports(g_client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    if (!playback) return;
    for (int i = from; i < to && playback[i] != nullptr; ++i)
        jack_connect(g_client, jack_port_name(g_ports[i].load(std::memory_order_relaxed)), playback[i]);
    jack_free(playback);
}

// [any thread] (the server's)
void shutdown(void *) { g_lost.store(true, std::memory_order_release); }

// A cycle the server could not complete in time is a late block.
// [any thread] (the server's)
int xrun(void *) {
    g_late.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Error lines must not fill the console with the library's own chatter (it
// prints when no server runs); the engine says what failed itself.
void quiet(const char *) {}

bool add_ports(int channels, std::string *err) {
    for (int i = g_port_count.load(std::memory_order_relaxed); i < channels && i < max_ports; ++i) {
        const std::string name = "out_" + std::to_string(i + 1);
        jack_port_t *p = jack_port_register(g_client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!p) {
            if (err) *err = "cannot register the port " + name;
            return false;
        }
        g_ports[i].store(p, std::memory_order_relaxed);
        g_port_count.store(i + 1, std::memory_order_release);
    }
    return true;
}

}  // namespace

bool jack_available() { return true; }

bool jack_start(int32_t channels, double *rate, int32_t *block, std::string *err) {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    g_lost.store(false, std::memory_order_release);
    g_port_count.store(0, std::memory_order_release);
    jack_status_t status{};
    g_client = jack_client_open("cuehost", static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    if (!g_client) {
        *err = (status & JackNameNotUnique) ? "a JACK client named cuehost is already running"
                                            : "cannot connect to a JACK server";
        return false;
    }
    *rate = static_cast<double>(jack_get_sample_rate(g_client));
    *block = static_cast<int32_t>(jack_get_buffer_size(g_client));
    g_block = *block;
    g_cycle.store(g_block, std::memory_order_relaxed);
    g_carry_at = g_carry_end = 0;
    try {
        g_carry_arena.assign(static_cast<size_t>(max_ports) * static_cast<size_t>(std::max(g_block, 1)), 0.0f);
    } catch (...) {
        *err = "out of memory for the ports' buffers";
        jack_client_close(g_client);
        g_client = nullptr;
        return false;
    }
    for (int i = 0; i < max_ports; ++i) g_carry[i] = g_carry_arena.data() + static_cast<size_t>(i) * g_block;
    if (!add_ports(channels, err) || jack_set_process_callback(g_client, process, nullptr) != 0 ||
        jack_set_buffer_size_callback(g_client, buffer_size, nullptr) != 0) {
        if (err->empty()) *err = "cannot set the process callback";
        jack_stop();
        return false;
    }
    jack_on_shutdown(g_client, shutdown, nullptr);
    jack_set_xrun_callback(g_client, xrun, nullptr);
    return true;
}

bool jack_activate(std::string *err) {
    if (::jack_activate(g_client) != 0) {
        *err = "the JACK server refused to activate the client";
        return false;
    }
    // Ports can be connected only once the client is active.
    connect_ports(0, g_port_count.load(std::memory_order_relaxed));
    return true;
}

void jack_widen(int32_t channels) {
    if (!g_client) return;
    const int before = g_port_count.load(std::memory_order_relaxed);
    add_ports(channels, nullptr);
    connect_ports(before, g_port_count.load(std::memory_order_relaxed));
}

void jack_set_connect(bool connect) { g_connect = connect; }

int32_t jack_cycle() { return g_client ? g_cycle.load(std::memory_order_relaxed) : 0; }

void jack_stop() {
    if (!g_client) return;
    if (!g_lost.load(std::memory_order_acquire)) jack_deactivate(g_client);
    jack_client_close(g_client);
    g_client = nullptr;
    g_port_count.store(0, std::memory_order_release);
}

bool jack_lost() { return g_client && g_lost.load(std::memory_order_acquire); }

}  // namespace rt::audio_detail

#else  // no JACK in this build

namespace rt::audio_detail {

bool jack_available() { return false; }
bool jack_start(int32_t, double *, int32_t *, std::string *err) {
    *err = "this build has no JACK support";
    return false;
}
bool jack_activate(std::string *err) {
    *err = "this build has no JACK support";
    return false;
}
void jack_widen(int32_t) {}
void jack_set_connect(bool) {}
int32_t jack_cycle() { return 0; }
void jack_stop() {}
bool jack_lost() { return false; }

}  // namespace rt::audio_detail

#endif
