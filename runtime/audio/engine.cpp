// The engine: the list of signal objects and its publication to the audio
// side, the block, real-time start and stop, recording, the counters, and
// the host calls of host/audio.h that objects make.
//
// Publication. The main thread owns the list; each change (an object made or
// about to be destroyed, a start) builds a new snapshot and swaps it into one
// atomic pointer. The audio side loads that pointer once per block, after it
// has counted the block as begun, so a snapshot swapped out can only still
// be in use by the block counted then: the main thread reads the count of
// blocks begun after the swap and, before an object leaves, waits until that
// many blocks have finished. The audio side never waits for the main thread.
#include "runtime/core/offline_wait.h"
#include "runtime/audio/engine.h"
#include "runtime/memory_failures.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/audio.h"
#include "runtime/audio/engine_internal.h"
#include "runtime/audio/event_ring.h"
#include "runtime/audio/wave_recorder.h"
#include "runtime/audio_epoch.h"
#include "runtime/class_table.h"
#include "runtime/queues.h"
#include "runtime/runtime.h"

namespace rt::audio_detail {

std::atomic<int64_t> g_blocks{0};
std::atomic<int64_t> g_late{0};
std::atomic<int64_t> g_underruns{0};
std::atomic<int16_t> g_offline{0};

namespace {

// The events of the block routines, and the frame clock: the first frame of
// the block running, or of the next one (the audio thread adds each block's
// frames once it has run).
rt::events::event_ring g_events;
std::atomic<int64_t> g_frame{0};
int32_t g_message_frame = 0;          // [main thread]
rt::render_block_hook g_render_hook = nullptr;
bool g_delivering = false;            // [main thread] a delivery is under way

// A recording as the audio side sees it: the bus (to_target false) or one
// object's outlets, whose pointer is cleared when the object leaves.
struct live_recording {
    wave_recorder rec;
    bool to_target = false;
    std::atomic<void *> target{nullptr};
};

audio_settings g_settings;
// What sys_getsr and sys_getblksize read from any thread: g_settings as it
// was last set.
std::atomic<double> g_rate_now{44100};
std::atomic<int32_t> g_block_now{64};

void set_settings(const audio_settings &s) {
    g_settings = s;
    g_rate_now.store(s.rate, std::memory_order_release);
    g_block_now.store(s.block, std::memory_order_release);
}

// [main thread] state
std::unordered_map<const void *, int32_t> g_signal_outs;  // from signal_outlets_new
std::vector<void *> g_members;                            // signal objects, in creation order
bool g_realtime = false;                                  // dsp on
bool g_in_render_block = false;                           // render is inside a block
bool g_rendering = false;                                 // a render runs (its lines run between blocks)
struct retired_graph {
    graph *g;
    uint64_t begun;
};
std::vector<retired_graph> g_retired;
std::unique_ptr<live_recording> g_record_owner;

std::atomic<graph *> g_graph{nullptr};
std::atomic<live_recording *> g_recording{nullptr};

int32_t engine_block() { return g_settings.block; }

int32_t width_of(const void *x) {
    auto it = g_signal_outs.find(x);
    return it == g_signal_outs.end() ? 0 : it->second;
}

// The list of the objects to run, or null when there is no memory for it.
// Every entry writes into the same outlet vectors (one per bus channel),
// which the block adds into the bus as soon as the routine returns: the
// vectors stay in the first-level cache from the routine's writes to the
// sum, where an arena of a vector per outlet (2 x 256 bytes per object)
// would be read back from further away once hundreds of objects run.
graph *build_graph() noexcept try {
    auto owner = std::make_unique<graph>();
    graph *g = owner.get();
    g->block = engine_block();
    for (void *x : g_members) g->channels = std::max(g->channels, width_of(x));
    const size_t frames = static_cast<size_t>(g->block);
    g->arena.assign(frames * static_cast<size_t>(2 * g->channels), 0.0f);
    g->bus.resize(static_cast<size_t>(g->channels));
    g->out_ptrs.resize(static_cast<size_t>(g->channels));
    for (int32_t c = 0; c < g->channels; ++c) {
        g->bus[c] = g->arena.data() + frames * static_cast<size_t>(c);
        g->out_ptrs[c] = g->arena.data() + frames * static_cast<size_t>(g->channels + c);
    }
    g->entries.reserve(g_members.size());
    for (void *x : g_members) {
        entry e;
        e.x = x;
        e.fn = static_cast<host_object *>(x)->o_class->perform;
        e.n_outs = width_of(x);
        e.outs = e.n_outs > 0 ? g->out_ptrs.data() : nullptr;
        g->entries.push_back(e);
    }
    return owner.release();
} catch (...) {
    return nullptr;
}

// An entry's routine, which the main thread may clear while a block runs
// (an object leaving when no new list could be made). [audio thread]
inline perform_routine entry_fn(const entry &e) {
    return std::atomic_ref<perform_routine>(const_cast<entry &>(e).fn).load(std::memory_order_acquire);
}

// Set when the last list could not be made: the main thread tries again.
bool g_stale = false;
// Set when objects came or went while audio was off: the list is made once,
// when audio starts (a render, dsp on), not once per object, which made a
// script of N players build N lists of up to N entries. [main thread]
bool g_deferred = false;

// A snapshot may be destroyed once the blocks that could have loaded it have
// finished, or audio has stopped.
void free_retired() {
    const bool running = audio_running();
    const uint64_t finished = audio_blocks_finished();
    auto keep = std::remove_if(g_retired.begin(), g_retired.end(), [&](const retired_graph &r) {
        if (running && finished < r.begun) return false;
        delete r.g;
        return true;
    });
    g_retired.erase(keep, g_retired.end());
}

// How long the main thread waits for a block in progress. A block's work
// takes microseconds to milliseconds; one that runs for seconds means the
// audio thread is stuck (a routine that never returns, a JACK server that
// stopped its client mid-cycle without shutting it down).
constexpr auto block_wait_bound = std::chrono::seconds(2);

// Waits, on the main thread, until the audio side has finished block number
// `begun` (or audio has stopped): after it nothing that block loaded is used.
// False when it gave up after block_wait_bound (said on the console): the
// caller then keeps what the block may still use (a list is never deleted)
// and goes on.
bool wait_for_block(uint64_t begun) {
    const auto limit = std::chrono::steady_clock::now() + block_wait_bound;
    while (audio_running() && audio_blocks_finished() < begun && !g_in_render_block) {
        if (jack_lost()) return true;
        if (std::chrono::steady_clock::now() >= limit) {
            error("host: audio: a block has not finished for 2 seconds (the audio thread or the JACK server is "
                  "stuck); the engine goes on without waiting for it");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Builds and publishes the list; returns the count of blocks begun after the
// swap, which the old list's users are bounded by.
// Without memory for a new list the old one stays (g_stale is set and the
// main thread's tick tries again), so publishing never fails its caller; an
// object that leaves meanwhile is taken out of the old list in place.
uint64_t publish() noexcept {
    graph *g = build_graph();
    if (!g) {
        g_stale = true;
        rt::detail::note_memory_failure("the audio engine's list of objects");
        return audio_blocks_begun();
    }
    g_stale = false;
    g_deferred = false;
    if (g_realtime && g_settings.device == audio_device::jack) jack_widen(g->channels);
    graph *old = g_graph.exchange(g, std::memory_order_seq_cst);
    const uint64_t begun = audio_blocks_begun();
    if (old) {
        try {
            g_retired.push_back({old, begun});
        } catch (...) {
            // No room to keep it for later: wait here (the main thread) until
            // no block can still be using it. A block that never ends keeps it.
            if (wait_for_block(begun)) delete old;
        }
    }
    free_retired();
    return begun;
}

// In real time the audio thread cannot wake the main thread (that takes a
// lock), so the courier, a thread of its own while audio is on, looks for
// events every millisecond and queues their delivery on the main thread:
// that millisecond and the main thread's turn are the host's latency.
struct courier_state {
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<bool> queued{false};
};
courier_state g_courier;

// [courier thread]
void courier_loop() {
    std::unique_lock<std::mutex> lk(g_courier.lock);
    while (!g_courier.stopping) {
        g_courier.wake.wait_for(lk, std::chrono::milliseconds(1));
        if (g_courier.stopping) break;
        if (!g_events.waiting() || g_courier.queued.exchange(true, std::memory_order_acq_rel)) continue;
        const bool posted = rt::detail::post_main(nullptr, [] {
            g_courier.queued.store(false, std::memory_order_release);
            rt::audio_deliver_events();
        });
        // No memory for the item: tried again in a millisecond.
        if (!posted) g_courier.queued.store(false, std::memory_order_release);
    }
}

void courier_start() noexcept {
    {
        std::lock_guard<std::mutex> guard(g_courier.lock);
        g_courier.stopping = false;
    }
    try {
        g_courier.thread = std::thread(courier_loop);
    } catch (...) {
        // Without it the events still come whenever the main thread runs
        // its queue (between lines, in wait).
        error("host: audio: cannot start the thread that hands events over; they come at the next line");
    }
}

void courier_stop() {
    {
        std::lock_guard<std::mutex> guard(g_courier.lock);
        g_courier.stopping = true;
    }
    g_courier.wake.notify_all();
    if (g_courier.thread.joinable()) g_courier.thread.join();
}

void print_faults() {
    const char *texts[16];
    const int n = take_audio_faults(texts, 16);
    for (int i = 0; i < n; ++i) error("host: %s", texts[i]);
}

void report_recording() {
    live_recording *r = g_record_owner.get();
    if (!r) return;
    if (const int64_t d = r->rec.take_dropped())
        error("host: record: %lld frames dropped, the disk did not keep up", static_cast<long long>(d));
}

// The bus's inner loops, written so that the compiler may keep them in
// vector registers: the arena never gives two vectors the same floats.
// [audio thread]
__attribute__((always_inline)) inline void mix_add_clear(float *__restrict dst, float *__restrict src, int32_t frames) {
#pragma GCC unroll 8
    for (int32_t f = 0; f < frames; ++f) {
        dst[f] += src[f];
        src[f] = 0.0f;
    }
}

// An object's outlets added into the bus, right after its routine wrote
// them, and left at zero: every object's routine finds its outlets zeroed
// (they are the same vectors for all), the list's arena starting so. That
// is the pass the sum makes anyway; zeroing them in one of its own before
// each routine cost two calls of memset per object. With AVX2 where the
// processor has it: the loads are as wide as the routine's own stores (a
// player's are), which they follow closely, so each takes its data from the
// store in flight rather than waiting for it to reach the cache.
// [audio thread]
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void mix_outlets(float *const *bus, float *const *outs, int32_t n_outs, int32_t frames) {
    // Blocks of 64 frames, the usual size, with a count known here: each
    // outlet's pass is straight-line code, with no loop to run or remainder
    // to test for (a third of the instructions of the pass in any size).
    if (frames == 64) {
        for (int32_t k = 0; k < n_outs; ++k) mix_add_clear(bus[k], outs[k], 64);
        return;
    }
    for (int32_t k = 0; k < n_outs; ++k) mix_add_clear(bus[k], outs[k], frames);
}

}  // namespace

int32_t bus_channels() {
    int32_t c = 2;
    for (void *x : g_members) c = std::max(c, width_of(x));
    return c;
}

// [audio thread]
void run_block(float *const *device, int32_t device_channels, int32_t frames, offline_waiter *waiter) {
    audio_block_begin();
    graph *g = g_graph.load(std::memory_order_seq_cst);
    live_recording *rec = g_recording.load(std::memory_order_seq_cst);
    const size_t bytes = static_cast<size_t>(frames) * sizeof(float);
    if (g && g->block == frames) {
        // A recording of one object's outlets takes them as its routine
        // leaves them (the next routine writes the same vectors).
        const void *target = rec && rec->to_target ? rec->target.load(std::memory_order_acquire) : nullptr;
        bool target_pushed = false;
        for (int32_t c = 0; c < g->channels; ++c) std::memset(g->bus[c], 0, bytes);
        for (entry &e : g->entries) {
            perform_routine fn = entry_fn(e);
            if (!fn) continue;
            // The outlets are zero here (mix_outlets).
            int32_t r = fn(e.x, e.outs, e.n_outs, frames);
            // Real time never waits: a routine that asks to is taken as done.
            while (r == PERFORM_WAIT && waiter && (fn = entry_fn(e)) != nullptr) {
                if (waiter->wait()) {
                    if ((fn = entry_fn(e)) != nullptr) r = fn(e.x, e.outs, e.n_outs, frames);
                } else {
                    waiter->give_up();
                    if ((fn = entry_fn(e)) != nullptr) fn(e.x, e.outs, e.n_outs, frames);
                    waiter->resume();
                    break;
                }
            }
            // An object that left while its routine waited is not heard.
            if (!entry_fn(e)) {
                for (int32_t k = 0; k < e.n_outs; ++k) std::memset(e.outs[k], 0, bytes);
                continue;
            }
            if (target && e.x == target && !target_pushed) {
                rec->rec.push(e.outs, e.n_outs, frames);
                target_pushed = true;
            }
            mix_outlets(g->bus.data(), e.outs, e.n_outs, frames);
        }
        for (int32_t c = 0; c < device_channels; ++c) {
            if (c < g->channels) std::memcpy(device[c], g->bus[c], bytes);
            else std::memset(device[c], 0, bytes);
        }
        if (rec) {
            if (!rec->to_target) rec->rec.push(g->bus.data(), g->channels, frames);
            else if (!target_pushed) rec->rec.push(nullptr, 0, frames);
        }
    } else {
        // No list yet, or a device whose block size is not the engine's.
        for (int32_t c = 0; c < device_channels; ++c) std::memset(device[c], 0, bytes);
    }
    g_blocks.fetch_add(1, std::memory_order_relaxed);
    g_frame.fetch_add(frames, std::memory_order_release);
    audio_block_end();
}

}  // namespace rt::audio_detail

using namespace rt::audio_detail;

// ---------------------------------------------------------------- host/audio.h

extern "C" int16_t signal_outlets_new(void *x, int32_t count) {
    if (!x || count < 1 || count > 64) return -50;
    try {
        if (!g_signal_outs.emplace(x, count).second) return -50;
    } catch (...) {
        return -108;
    }
    return 0;
}

// [any thread]
extern "C" double sys_getsr(void) { return g_rate_now.load(std::memory_order_acquire); }
// [any thread]
extern "C" int32_t sys_getblksize(void) { return g_block_now.load(std::memory_order_acquire); }
// [any thread]
extern "C" int16_t sys_getoffline(void) { return g_offline.load(std::memory_order_acquire); }

// [audio thread]
extern "C" void signal_underrun(void * /*x: counted for the engine as a whole*/, int32_t frames) {
    if (frames > 0) g_underruns.fetch_add(frames, std::memory_order_relaxed);
}

// [audio thread]
extern "C" int16_t audio_event_post(void *x, const audio_event *ev) {
    if (x == nullptr || ev == nullptr) return -50;
    return g_events.push(x, *ev) ? 0 : -108;
}

// [any thread]
extern "C" int64_t sys_getframe(void) { return g_frame.load(std::memory_order_acquire); }

// [main thread]
extern "C" int32_t audio_message_frame(void) { return rt::on_main_thread() ? g_message_frame : 0; }

// ---------------------------------------------------------------- registry hooks

namespace rt::detail {

void audio_object_made(void *x) {
    if (!static_cast<host_object *>(x)->o_class->perform) return;
    try {
        g_members.push_back(x);
    } catch (...) {
        rt::detail::note_memory_failure("the audio engine's list of objects");
        return;
    }
    if (!audio_running()) {
        g_deferred = true;
        return;
    }
    publish();
}

void audio_object_leaving(void *x) {
    auto it = std::find(g_members.begin(), g_members.end(), x);
    if (it == g_members.end()) return;
    g_members.erase(it);
    if (live_recording *r = g_recording.load(std::memory_order_relaxed))
        if (r->target.load(std::memory_order_relaxed) == x) r->target.store(nullptr, std::memory_order_release);
    // Inside a render block the block runs on this very thread, waiting in a
    // routine of another object: the current list is changed in place so
    // that the rest of the block passes this object by.
    // A list passes the object by from its next entry on.
    auto pass_by_in = [x](graph *g) {
        for (entry &e : g->entries)
            if (e.x == x) std::atomic_ref<perform_routine>(e.fn).store(nullptr, std::memory_order_release);
    };
    auto pass_by = [&] {
        if (graph *g = g_graph.load(std::memory_order_relaxed)) pass_by_in(g);
    };
    if (g_in_render_block) pass_by();
    if (!audio_running()) {
        // No block runs: the list is made anew when audio starts; until
        // then (and should that fail for memory) the old one passes it by.
        pass_by();
        g_deferred = true;
        g_events.drop(x);
        return;
    }
    const uint64_t begun = publish();
    // No new list could be made: the old one passes this object by from now.
    if (g_stale) pass_by();
    if (!wait_for_block(g_stale ? audio_blocks_begun() : begun)) {
        // A block that is stuck holds a list from before, which names the
        // object: should it go on, it passes the object by from the entry
        // it meets next (the object is freed as this returns). Those lists
        // are kept while such a block may hold them (free_retired).
        for (retired_graph &r : g_retired) pass_by_in(r.g);
        pass_by();
    }
    // No block that runs it is left: what it posted and was not delivered
    // goes with it.
    g_events.drop(x);
}

void audio_object_forget(const void *x) { g_signal_outs.erase(x); }

void audio_main_tick() {
    rt::audio_deliver_events();
    if (g_stale) publish();
    print_faults();
    report_recording();
    free_retired();
    if (g_realtime && jack_lost()) {
        error("host: audio: the JACK server shut the client down");
        rt::dsp_stop();
    }
    if (audio_running()) audio_run_reclaimers();
}

}  // namespace rt::detail

// ---------------------------------------------------------------- embedding

namespace rt {

bool audio_configure(const audio_settings &s, std::string *err) {
    if (g_realtime) {
        *err = "audio is on";
        return false;
    }
    if (!(s.rate >= 1000 && s.rate <= 768000)) {
        *err = "the rate must be from 1000 to 768000 Hz";
        return false;
    }
    if (s.block < 1 || s.block > 8192) {
        *err = "the block must be from 1 to 8192 frames";
        return false;
    }
    if (s.device == audio_device::jack && !jack_available()) {
        *err = "this build has no JACK support";
        return false;
    }
    set_settings(s);
    if (!g_graph.load() || g_graph.load()->block != s.block) publish();
    return true;
}

audio_settings audio_configuration() { return g_settings; }

void audio_deliver_events() {
    if (g_in_render_block || g_delivering) return;
    g_delivering = true;
    rt::events::deliver_all(g_events);
    g_delivering = false;
}

int64_t audio_frame() { return g_frame.load(std::memory_order_acquire); }

void set_message_frame(int32_t frame) { g_message_frame = frame < 0 ? 0 : frame; }

void set_render_block_hook(render_block_hook fn) { g_render_hook = fn; }

bool dsp_running() { return g_realtime; }

bool dsp_start(std::string *err) {
    if (g_realtime) return true;
    if (g_rendering) {
        *err = "a render is running";
        return false;
    }
    if (g_settings.device == audio_device::jack) {
        double rate = 0;
        int32_t block = 0;
        jack_set_connect(g_settings.connect);
        if (!jack_start(bus_channels(), &rate, &block, err)) return false;
        // The server's rate and block size are the engine's from now on.
        if (rate < 1000 || rate > 768000 || block < 1 || block > 8192) {
            jack_stop();
            *err = "the JACK server runs at a rate or block size this engine does not take";
            return false;
        }
        audio_settings now = g_settings;
        now.rate = rate;
        now.block = block;
        set_settings(now);
        // A recording holds one rate: one that has frames at another rate
        // ends here; an empty one takes the server's.
        if (g_record_owner && g_record_owner->rec.rate() != static_cast<uint32_t>(std::lround(rate))) {
            if (g_record_owner->rec.frames_written() == 0) {
                g_record_owner->rec.set_rate(rate);
            } else {
                error("host: record: the JACK server now runs at %.10g Hz, not at the recording's %lu Hz: %s is closed",
                     rate, static_cast<unsigned long>(g_record_owner->rec.rate()), g_record_owner->rec.path().c_str());
                record_stop();
            }
        }
    }
    g_realtime = true;
    publish();
    audio_set_running(true);
    set_dsp(true);
    bool started = g_settings.device == audio_device::jack ? jack_activate(err)
                                                           : clock_start(g_settings.rate, g_settings.block, err);
    if (!started) {
        if (g_settings.device == audio_device::jack) jack_stop();
        set_dsp(false);
        audio_set_running(false);
        g_realtime = false;
        free_retired();
        return false;
    }
    courier_start();
    return true;
}

void dsp_stop() {
    if (!g_realtime) return;
    if (g_settings.device == audio_device::jack) jack_stop();
    else clock_stop();
    courier_stop();
    audio_set_running(false);
    set_dsp(false);
    g_realtime = false;
    free_retired();
    audio_run_reclaimers();
    print_faults();
    report_recording();
    audio_deliver_events();
}

bool record_start(const std::string &path, void *target, std::string *err) {
    int32_t channels = bus_channels();
    if (target) {
        if (std::find(g_members.begin(), g_members.end(), target) == g_members.end() || width_of(target) < 1) {
            *err = "the target has no signal outlets";
            return false;
        }
        channels = width_of(target);
    }
    record_stop();
    auto r = std::make_unique<live_recording>();
    r->to_target = target != nullptr;
    r->target.store(target, std::memory_order_relaxed);
    if (!r->rec.open(path, channels, g_settings.rate, err)) return false;
    g_record_owner = std::move(r);
    g_recording.store(g_record_owner.get(), std::memory_order_seq_cst);
    return true;
}

void record_stop() {
    if (!g_record_owner) return;
    g_recording.store(nullptr, std::memory_order_seq_cst);
    const bool past = wait_for_block(audio_blocks_begun());
    report_recording();
    std::string err;
    if (!g_record_owner->rec.finish(&err)) error("host: record: %s", err.c_str());
    // A stuck block may still push into it: then it is kept for good.
    if (past) g_record_owner.reset();
    else (void)g_record_owner.release();
}

bool recording() { return g_record_owner != nullptr; }

audio_status audio_state() {
    audio_status s;
    s.on = g_realtime;
    s.rate = g_settings.rate;
    s.block = g_settings.block;
    s.device = g_settings.device;
    s.channels = bus_channels();
    s.blocks = g_blocks.load(std::memory_order_relaxed);
    s.late = g_late.load(std::memory_order_relaxed);
    s.underruns = g_underruns.load(std::memory_order_relaxed);
    if (s.on && s.device == audio_device::jack) s.cycle = jack_cycle();
    return s;
}

std::string audio_state_line() {
    const audio_status s = audio_state();
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.10g", s.rate);
    return std::string("audio state=") + (s.on ? "on" : "off") + " rate=" + rate +
           " block=" + std::to_string(s.block) + " device=" + (s.device == audio_device::jack ? "jack" : "none") +
           " channels=" + std::to_string(s.channels) + " blocks=" + std::to_string(s.blocks) +
           " late=" + std::to_string(s.late) + " underruns=" + std::to_string(s.underruns) +
           (s.cycle > 0 ? " cycle=" + std::to_string(s.cycle) : std::string());
}

void audio_shutdown() {
    dsp_stop();
    record_stop();
    detail::audio_main_tick();
}

}  // namespace rt

// ---------------------------------------------------------------- render

namespace rt::audio_detail {
namespace {

// Waiting for reads offline: the main thread runs its queue (installs,
// reports) and lets the file service work, until the pending work is done.
// Reads held at the hold can never arrive while the render runs, and a
// routine that asks to wait with nothing pending would wait forever: such a
// block is given up and called as in real time, where the routine fills what
// it has and counts the rest as an underrun. That keeps `hold on` renders
// deterministic too.
struct render_waiter final : offline_waiter {
    rt::core::offline_wait rule;  // the host core's, Pure Data's too
    bool fresh = true;            // no wait yet in this block: the rule starts at its first

    bool wait() override {
        mark_audio_thread(false);
        // The clock is read when a block first waits, not for every block.
        if (fresh) {
            rule.restart();
            fresh = false;
        }
        // A short slice: the routine is asked again soon after its data lands,
        // even while other work (a player's next reads) keeps the host busy.
        const bool idle = rt::sync(0.001);
        bool again = true;
        if (rt::held_read_count() > 0) {
            again = false;
        } else if (const auto verdict = rule.after_round(idle); verdict != rt::core::offline_wait::again) {
            if (verdict == rt::core::offline_wait::too_long)
                error("host: render: a block waited %lld seconds for its reads; it is played as in real time",
                      static_cast<long long>(rt::core::offline_wait::longest.count()));
            again = false;
        }
        mark_audio_thread(true);
        return again;
    }
    void give_up() override { g_offline.store(0, std::memory_order_release); }
    void resume() override { g_offline.store(1, std::memory_order_release); }
};

}  // namespace
}  // namespace rt::audio_detail

namespace rt {

bool audio_render(double seconds, std::string *err) {
    if (g_realtime) {
        *err = "audio is on; render runs only with audio off";
        return false;
    }
    if (g_rendering) {
        *err = "a render is running already";
        return false;
    }
    if (!(seconds >= 0 && seconds <= 86400)) {
        *err = "SECONDS must be from 0 to 86400";
        return false;
    }
    // Whole blocks, rounded up, reckoned in double: k blocks' worth of
    // seconds written with a double's digits comes back within a few parts
    // in 10^15 of k, and runs k blocks, not k + 1.
    const double exact = seconds * g_settings.rate / g_settings.block;
    const double nearest = std::round(exact);
    const int64_t blocks = std::fabs(exact - nearest) <= 1e-9 * std::max(1.0, nearest)
                               ? static_cast<int64_t>(nearest)
                               : static_cast<int64_t>(std::ceil(exact));
    if (g_deferred || !g_graph.load() || g_graph.load()->block != g_settings.block) publish();
    audio_set_running(true);
    set_dsp(true);
    g_offline.store(1, std::memory_order_release);
    g_rendering = true;
    render_waiter waiter;
    std::vector<float> ignored;
    for (int64_t b = 0; b < blocks; ++b) {
        // What the last block's routines deferred (reads to ask for, reports)
        // runs before the next block, as between blocks in real time.
        rt::run_main_queue();
        if (g_render_hook) g_render_hook(g_frame.load(std::memory_order_relaxed), g_settings.block);
        waiter.fresh = true;
        g_in_render_block = true;
        mark_audio_thread(true);
        run_block(nullptr, 0, g_settings.block, &waiter);
        mark_audio_thread(false);
        g_in_render_block = false;
        // The block's events, in its logical time: before anything later runs.
        audio_deliver_events();
        free_retired();
        if (g_record_owner) g_record_owner->rec.drain(true);
    }
    g_offline.store(0, std::memory_order_release);
    g_rendering = false;
    set_dsp(false);
    audio_set_running(false);
    free_retired();
    audio_run_reclaimers();
    rt::run_main_queue();
    return true;
}

}  // namespace rt
