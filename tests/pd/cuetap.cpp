// cuetap~ LIST CUE CHANNELS: a small signal class for the adapter's tests.
// It finds the cue list LIST by name (a cuedex~ object of the other binary),
// and after "start" plays the preloaded bytes of cue CUE, decoded by the
// cue's file encoding, one signal outlet per channel, then silence. It
// streams nothing from disk: what it plays is exactly the cue's buffer, so
// a render shows whether the adapter's preload, its DSP path and its batch
// waiting give every sample of the region.
//
// "start" takes effect through the scheduler thread (schedule_delay), so in
// batch mode the first blocks after it find the tap still starting: it then
// returns PERFORM_WAIT, and the render starts on time only when the host
// waits. "report" posts how often it waited.
//
// Events (host/audio.h): "mark" notes audio_message_frame() and the next
// block posts it (kind 2, frame: the noted frame, a: the block's
// sys_getframe); "post N" makes the next block post N events (kind 1, frame
// k, b k). The event routine posts "cuetap~: event KIND FRAME A B" and
// sends "event KIND" out of its message outlet, right of the signals.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/records.h"
#include "core/shared_words.h"
#include "host/audio.h"
#include "host/fourcc.h"
#include "host/host.h"

namespace {

struct cuetap {
    host_object header;
    host_symbol *list;
    host_symbol *s_getcues;
    int32_t cue;
    int32_t channels;
    int32_t ticket;     // the start it waits for (main thread writes, before the call is scheduled)
    int32_t playing;    // [audio thread] only
    int32_t frame;      // [audio thread] only
    int32_t waits;      // written on the audio thread, read by "report": atomic_ref
    int32_t marked;     // "mark": the message frame, or -1 (atomic_ref)
    int32_t to_post;    // "post N" (atomic_ref)
    void *out;          // the message outlet
};

host_class *g_class = nullptr;

// Starts are numbered; the scheduled call carries the number, never the
// object, so that it is harmless when the object has gone meanwhile. The
// newest start taken up: release store, acquire load.
int32_t g_issued = 0;                 // main thread
std::atomic<int32_t> g_taken_up{0};

using getcues_fn = cue_record *(*)(void *);

int16_t i16(const uint8_t *p, bool little) { return static_cast<int16_t>(little ? p[0] | p[1] << 8 : p[0] << 8 | p[1]); }

// The classic G.711 expansions, to 16-bit linear.
int16_t ulaw(uint8_t u) {
    u = static_cast<uint8_t>(~u);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) != 0 ? 0x84 - t : t - 0x84);
}
int16_t alaw(uint8_t a) {
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0) t += 8;
    else if (seg == 1) t += 0x108;
    else { t += 0x108; t <<= seg - 1; }
    return static_cast<int16_t>((a & 0x80) != 0 ? t : -t);
}

// [audio thread] One sample of the file's encoding as a float in [-1, 1).
float decode(const file_entry *f, const uint8_t *p) {
    const bool little = (f->extra_info & SOUND_LITTLE_ENDIAN) != 0;
    if (f->format == fourcc("fl32")) {
        uint32_t bits = little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                               : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    if (f->format == fourcc("fl64")) {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= uint64_t(p[little ? i : 7 - i]) << (8 * i);
        double v;
        std::memcpy(&v, &bits, 8);
        return static_cast<float>(v);
    }
    if (f->format == fourcc("ulaw")) return static_cast<float>(ulaw(p[0]) / 32768.0);
    if (f->format == fourcc("alaw")) return static_cast<float>(alaw(p[0]) / 32768.0);
    // Linear PCM, 1 to 4 bytes.
    const int n = f->sample_size;
    int64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[little ? n - 1 - i : i];
    if ((f->extra_info & SOUND_UNSIGNED) != 0)
        v -= int64_t(1) << (8 * n - 1);
    else if ((v & (int64_t(1) << (8 * n - 1))) != 0)
        v -= int64_t(1) << (8 * n);
    (void)i16;
    return static_cast<float>(static_cast<double>(v) / static_cast<double>(int64_t(1) << (8 * n - 1)));
}

// [audio thread]
int32_t tap_perform(void *xv, float **outs, int32_t n_outs, int32_t frames) {
    auto *x = static_cast<cuetap *>(xv);
    if (const int32_t m = std::atomic_ref<int32_t>(x->marked).exchange(-1, std::memory_order_acq_rel); m >= 0) {
        const audio_event ev{2, m, sys_getframe(), 0};
        audio_event_post(x, &ev);
    }
    for (int32_t k = 0, n = std::atomic_ref<int32_t>(x->to_post).exchange(0, std::memory_order_acq_rel); k < n; ++k) {
        const audio_event ev{1, k % frames, sys_getframe(), k};
        audio_event_post(x, &ev);
    }
    if (g_taken_up.load(std::memory_order_acquire) < x->ticket) {
        if (sys_getoffline() != 0) {
            std::atomic_ref<int32_t>(x->waits).fetch_add(1, std::memory_order_relaxed);
            return PERFORM_WAIT;
        }
    }
    for (int32_t c = 0; c < n_outs; ++c) std::memset(outs[c], 0, sizeof(float) * static_cast<size_t>(frames));
    if (x->playing == 0) return PERFORM_DONE;
    void *list = x->list->s_thing;
    auto getcues = list != nullptr ? reinterpret_cast<getcues_fn>(zgetfn(list, x->s_getcues)) : nullptr;
    cue_record *c = getcues != nullptr ? getcues(list) : nullptr;
    while (c != nullptr && c->number != x->cue) c = c->next;
    if (c == nullptr || cue_ready(c) == 0 || c->file == nullptr) {
        signal_underrun(x, frames);
        return PERFORM_DONE;
    }
    const file_entry *f = c->file;
    const int32_t frame_size = f->sample_size * f->channels;
    if (frame_size <= 0) return PERFORM_DONE;
    const int32_t have = c->count / frame_size;
    const auto *bytes = reinterpret_cast<const uint8_t *>(c->buffer);
    for (int32_t i = 0; i < frames && x->frame < have; ++i, ++x->frame)
        for (int32_t ch = 0; ch < n_outs && ch < f->channels; ++ch)
            outs[ch][i] = decode(f, bytes + static_cast<int64_t>(x->frame) * frame_size + ch * f->sample_size);
    return PERFORM_DONE;
}

// [scheduler thread] (handed to the main thread by some hosts)
void tap_started(void *, host_symbol *, int16_t argc, host_atom *argv) {
    if (argc < 1 || argv == nullptr || argv[0].a_type != ATOM_LONG) return;
    int32_t seen = g_taken_up.load(std::memory_order_relaxed);
    while (seen < argv[0].a_w.w_long &&
           !g_taken_up.compare_exchange_weak(seen, argv[0].a_w.w_long, std::memory_order_release))
        ;
}

void tap_start(void *xv) {
    auto *x = static_cast<cuetap *>(xv);
    // The block routine runs on this same thread in the hosts the tap is
    // for (Pure Data), between messages.
    x->playing = 1;
    x->frame = 0;
    x->ticket = ++g_issued;
    host_atom a{};
    a.a_type = ATOM_LONG;
    a.a_w.w_long = x->ticket;
    // Long enough that a batch render reaches its next block before the
    // start arrives, whatever the load: the block must be seen to wait.
    schedule_delay(nullptr, tap_started, 150.0, nullptr, 1, &a);
}

void tap_report(void *xv) {
    auto *x = static_cast<cuetap *>(xv);
    post("cuetap~: waited %s", std::atomic_ref<int32_t>(x->waits).load(std::memory_order_relaxed) > 0 ? "yes" : "no");
}

void tap_mark(void *xv) {
    std::atomic_ref<int32_t>(static_cast<cuetap *>(xv)->marked).store(audio_message_frame(), std::memory_order_release);
}

void tap_post(void *xv, int32_t n) {
    std::atomic_ref<int32_t>(static_cast<cuetap *>(xv)->to_post).store(n, std::memory_order_release);
}

// [main thread]
void tap_event(void *xv, const audio_event *ev) {
    post("cuetap~: event %ld %ld %lld %lld", static_cast<long>(ev->kind), static_cast<long>(ev->frame),
         static_cast<long long>(ev->a), static_cast<long long>(ev->b));
    host_atom a{};
    a.a_type = ATOM_LONG;
    a.a_w.w_long = ev->kind;
    outlet_anything(static_cast<cuetap *>(xv)->out, gensym("event"), 1, &a);
}

void *tap_new(host_symbol *list, int32_t cue, int32_t channels) {
    if (channels <= 0) channels = 1;
    auto *x = static_cast<cuetap *>(newobject(g_class));
    if (x == nullptr) return nullptr;
    if (signal_outlets_new(x, channels) != 0) {
        error("cuetap~: bad channel count %ld", static_cast<long>(channels));
        return nullptr;
    }
    x->list = list;
    x->s_getcues = gensym("getcues");
    x->cue = cue;
    x->channels = channels;
    x->marked = -1;
    x->out = outlet_new(x, nullptr);
    return x;
}

template <typename Fn>
method as_method(Fn *fn) { return reinterpret_cast<method>(fn); }

}  // namespace

__attribute__((visibility("default"))) int main() {
    setup(&g_class, as_method(tap_new), nullptr, static_cast<int32_t>(sizeof(cuetap)), nullptr, ARG_SYMBOL,
          ARG_LONG, ARG_OPT_LONG, ARG_END);
    addperform(tap_perform);
    addmess(as_method(tap_start), "start", ARG_END);
    addmess(as_method(tap_report), "report", ARG_END);
    addmess(as_method(tap_mark), "mark", ARG_END);
    addmess(as_method(tap_post), "post", ARG_LONG, ARG_END);
    addevent(tap_event);
    return 0;
}
