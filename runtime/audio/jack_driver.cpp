// The `jack` device: one client named "cuehost" of a running JACK server,
// with output ports out_1 ... (as many as the output bus has channels). The
// server's process callback is the audio thread.
#include <atomic>
#include <string>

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

// [audio thread]
int process(jack_nframes_t frames, void *) {
    mark_audio_thread(true);
    float *outs[max_ports];
    const int n = g_port_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        outs[i] = static_cast<float *>(jack_port_get_buffer(g_ports[i].load(std::memory_order_relaxed), frames));
    run_block(outs, n, static_cast<int32_t>(frames), nullptr);
    return 0;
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
    if (!add_ports(channels, err) || jack_set_process_callback(g_client, process, nullptr) != 0) {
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
    return true;
}

void jack_widen(int32_t channels) {
    if (g_client) add_ports(channels, nullptr);
}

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
void jack_stop() {}
bool jack_lost() { return false; }

}  // namespace rt::audio_detail

#endif
