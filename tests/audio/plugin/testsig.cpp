// "testsig~ [CHANNELS]": a signal class for the engine's tests. Each outlet K
// (from 0) plays a sawtooth that depends only on the frames played so far:
//     sample n = level * ((n % 64) - 32) / 32 / (K + 1)
// so that any rendering of it can be checked sample by sample.
//
// Messages: "int N" sets the level to N percent (from the next block on);
// "wait MS" makes the next block wait for a call scheduled MS from now (in a
// render the host waits; in real time the block is silence and counts as an
// underrun); "stall" makes blocks wait for a call that never comes;
// "alloc", "malloc" and "lock" make the next block allocate
// (with new, or malloc), or take one of the host's locks (through gensym),
// on the audio thread, as a faulty class would.
//
// Events (host/audio.h): "post N" makes the next block post N events
// (kind 1, frame k % frames, a the block's sys_getframe, b = k); "mark"
// notes audio_message_frame() and makes the next block post it (kind 2,
// frame the noted frame, a the block's sys_getframe, b 0); "frame" sends
// "frame F" with sys_getframe() on the main thread. The event routine sends
// "event KIND FRAME A B" out of the message outlet, right of the signals.
//
// "spin MS" makes the next block busy for MS ms of real time on the audio
// thread, as a stuck thread would be; after the spin the routine touches
// nothing of its object (it may have been freed meanwhile) and leaves its
// outlets silent.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "host/audio.h"
#include "host/host.h"

namespace {

// What a scheduled call sets: shared by the object and its calls in flight,
// since a scheduled call runs even after its object is freed. The last of
// them frees it.
struct wait_state {
    std::atomic<int32_t> ready{0};
    std::atomic<int32_t> refs{1};
};

// [any thread]
void release(wait_state *w) {
    if (w->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete w;
}

struct testsig {
    host_object header;
    int32_t channels;
    int64_t played;  // [audio thread] only
    std::atomic<int32_t> level;
    std::atomic<int32_t> armed;  // 1: the next block waits for `ready`
    std::atomic<int32_t> fault;  // 1: allocate, 2: lock
    wait_state *wait;  // set at creation, released at destruction
    void *out;         // the message outlet
    std::atomic<int32_t> to_post;  // "post N": events for the next block
    std::atomic<int32_t> marked;   // "mark": the message frame, or -1
    std::atomic<int32_t> spin_ms;  // "spin MS"
};

host_class *g_class = nullptr;

void *testsig_new(int32_t channels) {
    if (channels == 0) channels = 1;
    if (channels < 1 || channels > 64) {
        error("testsig~: 1 to 64 channels");
        return nullptr;
    }
    auto *x = static_cast<testsig *>(newobject(g_class));
    if (!x) return nullptr;
    if (signal_outlets_new(x, channels) != 0) {
        error("testsig~: no outlets");
        return nullptr;
    }
    x->channels = channels;
    x->level.store(100, std::memory_order_relaxed);
    x->wait = new wait_state;
    x->out = outlet_new(x, nullptr);
    x->marked.store(-1, std::memory_order_relaxed);
    return x;
}

void testsig_free(testsig *x) { release(x->wait); }

void testsig_int(testsig *x, int32_t n) { x->level.store(n, std::memory_order_release); }

// [scheduler thread]
void testsig_tick(void *p, host_symbol *, int16_t, host_atom *) {
    auto *w = static_cast<wait_state *>(p);
    w->ready.store(1, std::memory_order_release);
    release(w);
}

// A second wait while a call is pending ends with whichever call comes
// first: enough for the tests, which never overlap their waits.
void testsig_wait(testsig *x, int32_t ms) {
    x->wait->ready.store(0, std::memory_order_release);
    x->wait->refs.fetch_add(1, std::memory_order_acq_rel);
    x->armed.store(1, std::memory_order_release);
    schedule_delay(x->wait, testsig_tick, ms, nullptr, 0, nullptr);
}

// Waits for a call that never comes: offline the host must give the block
// up; in real time every block underruns. "wait" ends it.
void testsig_stall(testsig *x) {
    x->wait->ready.store(0, std::memory_order_release);
    x->armed.store(1, std::memory_order_release);
}

void testsig_post(testsig *x, int32_t n) { x->to_post.store(n, std::memory_order_release); }
void testsig_spin(testsig *x, int32_t ms) { x->spin_ms.store(ms, std::memory_order_release); }
void testsig_mark(testsig *x) { x->marked.store(audio_message_frame(), std::memory_order_release); }

void testsig_frame(testsig *x) {
    host_atom a;
    a.a_type = ATOM_LONG;
    a.a_w.w_long = static_cast<int32_t>(sys_getframe());
    outlet_anything(x->out, gensym("frame"), 1, &a);
}

// [main thread]
void testsig_event(void *p, const audio_event *ev) {
    auto *x = static_cast<testsig *>(p);
    host_atom a[4];
    const int64_t words[4] = {ev->kind, ev->frame, ev->a, ev->b};
    for (int i = 0; i < 4; ++i) {
        a[i].a_type = ATOM_LONG;
        a[i].a_w.w_long = static_cast<int32_t>(words[i]);
    }
    outlet_anything(x->out, gensym("event"), 4, a);
}

void testsig_alloc(testsig *x) { x->fault.store(1, std::memory_order_release); }
void testsig_lock(testsig *x) { x->fault.store(2, std::memory_order_release); }
void testsig_malloc(testsig *x) { x->fault.store(3, std::memory_order_release); }

// [audio thread]
int32_t testsig_perform(void *p, float **outs, int32_t n_outs, int32_t frames) {
    auto *x = static_cast<testsig *>(p);
    if (const int32_t ms = x->spin_ms.exchange(0, std::memory_order_acq_rel); ms > 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
        }
        return PERFORM_DONE;
    }
    if (x->armed.load(std::memory_order_acquire)) {
        if (!x->wait->ready.load(std::memory_order_acquire)) {
            if (sys_getoffline()) return PERFORM_WAIT;
            signal_underrun(x, frames);
            return PERFORM_DONE;  // silence: the host cleared the outlets
        }
        x->armed.store(0, std::memory_order_relaxed);
    }
    switch (x->fault.exchange(0, std::memory_order_acq_rel)) {
    case 1: {
        volatile char *junk = new char[32];
        junk[0] = 1;
        delete[] junk;
        break;
    }
    case 2:
        gensym("testsig~");
        break;
    case 3: {
        volatile char *junk = static_cast<char *>(std::malloc(32));
        if (junk) junk[0] = 1;
        std::free(const_cast<char *>(junk));
        break;
    }
    default:
        break;
    }
    for (int32_t k = 0, n = x->to_post.exchange(0, std::memory_order_acq_rel); k < n; ++k) {
        const audio_event ev{1, k % frames, sys_getframe(), k};
        audio_event_post(x, &ev);
    }
    if (const int32_t m = x->marked.exchange(-1, std::memory_order_acq_rel); m >= 0) {
        const audio_event ev{2, m, sys_getframe(), 0};
        audio_event_post(x, &ev);
    }
    const float level = static_cast<float>(x->level.load(std::memory_order_acquire)) / 100.0f;
    for (int32_t k = 0; k < n_outs; ++k) {
        const float scale = level / static_cast<float>(k + 1);
        for (int32_t f = 0; f < frames; ++f) {
            const int64_t n = x->played + f;
            outs[k][f] = scale * static_cast<float>((n % 64) - 32) / 32.0f;
        }
    }
    x->played += frames;
    return PERFORM_DONE;
}

}  // namespace

__attribute__((visibility("default"))) int main() {
    setup(&g_class, reinterpret_cast<method>(testsig_new), reinterpret_cast<method>(testsig_free), sizeof(testsig), nullptr, ARG_OPT_LONG, ARG_END);
    addmess(reinterpret_cast<method>(testsig_int), "int", ARG_LONG, ARG_END);
    addmess(reinterpret_cast<method>(testsig_wait), "wait", ARG_LONG, ARG_END);
    addmess(reinterpret_cast<method>(testsig_alloc), "alloc", ARG_END);
    addmess(reinterpret_cast<method>(testsig_lock), "lock", ARG_END);
    addmess(reinterpret_cast<method>(testsig_stall), "stall", ARG_END);
    addmess(reinterpret_cast<method>(testsig_malloc), "malloc", ARG_END);
    addmess(reinterpret_cast<method>(testsig_post), "post", ARG_LONG, ARG_END);
    addmess(reinterpret_cast<method>(testsig_mark), "mark", ARG_END);
    addmess(reinterpret_cast<method>(testsig_spin), "spin", ARG_LONG, ARG_END);
    addmess(reinterpret_cast<method>(testsig_frame), "frame", ARG_END);
    addperform(testsig_perform);
    addevent(testsig_event);
    return 0;
}
