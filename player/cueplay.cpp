// cueplay~ NAME [CHANNELS]: plays the cues of the cue list bound to NAME.
//
// The player reaches a list as any player may: the object bound to the name
// at the moment a play is asked for, its "getcues" private method (looked up
// by name), and the records' layout (core/records.h, read_cue). Everything
// after that happens on the audio thread (perform.cpp) and in the pump
// (stream.cpp).
#include "player/cueplay.h"

#include <cmath>
#include <new>

#include "host/audio.h"
#include "player/perform.h"

namespace player {
namespace {

host_class *g_class = nullptr;

using getcues_method = cue_record *(*)(void *x);

void *cueplay_new(host_symbol *name, int32_t channels) {
    if (channels == 0) channels = 2;
    if (channels < 1 || channels > 64) {
        error("cueplay~: %ld channels: give 1 to 64", static_cast<long>(channels));
        return nullptr;
    }
    auto *x = static_cast<cueplay *>(newobject(g_class));
    if (x == nullptr) return nullptr;
    x->name = name;
    x->channels = channels;
    if (signal_outlets_new(x, channels) != 0) {
        error("cueplay~: no memory for its outlets");
        return nullptr;
    }
    x->outlet = outlet_new(x, nullptr);
    void *mem = getbytes(static_cast<int32_t>(sizeof(voice)));
    const int32_t floats = gather_frames * channels;
    float *scratch = reinterpret_cast<float *>(t_getbytes(floats * static_cast<int32_t>(sizeof(float))));
    streamer *s = streamer_new(x);
    if (mem == nullptr || scratch == nullptr || s == nullptr) {
        error("cueplay~: out of memory");
        if (mem != nullptr) freebytes(mem, static_cast<int32_t>(sizeof(voice)));
        if (scratch != nullptr) t_freebytes(scratch, floats * static_cast<int32_t>(sizeof(float)));
        streamer_release(s);
        return nullptr;
    }
    auto *v = new (mem) voice;
    v->stream = s;
    v->scratch = scratch;
    v->scratch_floats = floats;
    x->v = v;
    return x;
}

void cueplay_free(cueplay *x) {
    voice *v = x->v;
    if (v == nullptr) return;
    x->v = nullptr;
    streamer_release(v->stream);
    t_freebytes(v->scratch, v->scratch_floats * static_cast<int32_t>(sizeof(float)));
    v->~voice();
    freebytes(v, static_cast<int32_t>(sizeof(voice)));
}

// Hands the command to the audio side and points the pump at it.
void send_command(cueplay *x, command c, const read_plan &plan_in) {
    voice &v = *x->v;
    c.gen = ++v.next_gen;
    v.box.slots[v.box.back] = c;
    v.box.back = v.box.middle.exchange(v.box.back | 4u, std::memory_order_acq_rel) & 3u;
    read_plan plan = plan_in;
    plan.gen = c.gen;
    streamer_set_plan(v.stream, plan);
}

void stop_playing(cueplay *x) {
    command c;
    c.kind = CMD_STOP;
    send_command(x, c, read_plan{});
}

// The cue the list bound to the name holds under the number, or null after
// a console error.
cue_record *find_cue(cueplay *x, int32_t number, void **list_out) {
    const char *name = x->name != nullptr ? x->name->s_name : "";
    void *list = x->name != nullptr ? x->name->s_thing : nullptr;
    auto getcues = list != nullptr ? reinterpret_cast<getcues_method>(zgetfn(list, gensym("getcues"))) : nullptr;
    if (getcues == nullptr) {
        error("cueplay~: no cue list named \"%s\"", name);
        return nullptr;
    }
    *list_out = list;
    if (number == 1) return &static_cast<cuedex *>(list)->first_cue;
    for (cue_record *q = getcues(list); q != nullptr; q = next_cue(q))
        if (q->number == number) return q;
    error("cueplay~: %s: no cue %ld", name, static_cast<long>(number));
    return nullptr;
}

void cueplay_int(cueplay *x, int32_t number) {
    if (x->v == nullptr) return;
    if (number == 0) {
        stop_playing(x);
        return;
    }
    const char *name = x->name != nullptr ? x->name->s_name : "";
    if (number < 0) {
        error("cueplay~: %s: no cue %ld", name, static_cast<long>(number));
        return;
    }
    void *list = nullptr;
    cue_record *cue = find_cue(x, number, &list);
    if (cue == nullptr) return;
    cue_view cv;
    const file_entry *f = nullptr;
    if (read_cue(cue, &cv)) f = cv.file;
    if (f == nullptr || f->is_open == 0 || f->async_file == nullptr) {
        error("cueplay~: %s: cue %ld is not ready", name, static_cast<long>(number));
        return;
    }
    const encoding enc = encoding_of(f->format, f->extra_info, f->sample_size);
    const int64_t fs = static_cast<int64_t>(f->channels) * f->sample_size;
    if (enc == encoding::none || f->channels < 1 || fs <= 0 || fs > slot_bytes) {
        error("cueplay~: %s: cue %ld: its file's encoding cannot be played", name, static_cast<long>(number));
        return;
    }
    double rate = sys_getsr();
    if (!(rate > 0)) rate = 44100;
    double speed = cv.factor * f->sample_rate / rate;
    if (!std::isfinite(speed) || speed == 0) {
        error("cueplay~: %s: cue %ld: speed %g cannot be played", name, static_cast<long>(number), speed);
        return;
    }
    if (std::fabs(speed) > max_speed) {
        post("cueplay~: %s: cue %ld: speed %g held to %g", name, static_cast<long>(number), speed,
             speed > 0 ? max_speed : -max_speed);
        speed = speed > 0 ? max_speed : -max_speed;
    }

    // The region. An end exists when the cue was given one (end_ms not 0)
    // and its end_position is not the data size that a cue without an end
    // keeps; frames are whole frames of the sound data, never past it.
    const int64_t frames = f->frames > 0 ? f->frames : 0;
    auto clampf = [&](int64_t v) { return v < 0 ? 0 : v > frames ? frames : v; };
    const int64_t start = clampf(cv.start_offset / fs);
    const bool given_end = cv.end_ms != 0.0f;
    const bool has_end = given_end && cv.end_position != f->data_size;
    const int64_t end_frame =
        given_end ? clampf((static_cast<int64_t>(cv.end_position) - f->data_offset) / fs) : start;

    command c;
    c.kind = CMD_PLAY;
    c.list_name = x->name;
    c.list = list;
    c.list_id = static_cast<host_object *>(list)->o_id;
    c.cue = cue;
    c.buffer = cv.buffer;
    c.sequence = cv.sequence;
    c.number = number;
    c.enc = enc;
    c.file_channels = f->channels;
    c.sample_size = f->sample_size;
    c.frame_size = static_cast<int32_t>(fs);
    c.speed = speed;
    c.exact = speed == 1.0 || speed == -1.0;
    read_plan plan;
    plan.active = true;
    plan.file = f->async_file;
    plan.data_offset = f->data_offset;
    plan.frame_size = static_cast<int32_t>(fs);
    if (speed > 0) {
        c.direction = 1;
        c.lo = start;
        c.hi = has_end ? (end_frame > start ? end_frame : start) : frames;
        // The preloaded buffer: its first count bytes are the cue's first frames.
        const int64_t buffered = cv.buffer != nullptr && cv.count > 0 ? cv.count / fs : 0;
        c.head = cv.buffer;
        c.head_lo = c.lo;
        c.head_hi = c.lo + (buffered < c.hi - c.lo ? buffered : c.hi - c.lo);
        plan.direction = 1;
        plan.next = c.head_hi;
        plan.limit = c.hi;
    } else {
        // Backwards from the anchor (the end when the cue was given one,
        // else its start) down to the cue's start, or to the start of the
        // sound data for a cue without an end.
        c.direction = -1;
        c.hi = end_frame;
        c.lo = given_end ? (start < end_frame ? start : end_frame) : 0;
        // The back buffer holds the back_count bytes of the file that end at
        // the anchor: its last whole frames, those inside the region.
        int64_t back = cv.back_buffer != nullptr && cv.back_count > 0 ? cv.back_count / fs : 0;
        if (back > c.hi - c.lo) back = c.hi - c.lo;
        c.head_lo = c.hi - back;
        c.head_hi = c.hi;
        c.head = back > 0 ? cv.back_buffer + (cv.back_count - back * fs) : nullptr;
        plan.direction = -1;
        plan.next = c.head_lo;
        plan.limit = c.lo;
    }
    send_command(x, c, plan);
}

void cueplay_stop(cueplay *x) {
    if (x->v != nullptr) stop_playing(x);
}

// set NAME: the list of the next play; a cue under way plays on.
void cueplay_set(cueplay *x, host_symbol *name) { x->name = name; }

// [audio thread]
int32_t cueplay_perform(void *x, float **outs, int32_t n_outs, int32_t frames) {
    auto *p = static_cast<cueplay *>(x);
    if (p->v == nullptr) {
        for (int32_t ch = 0; ch < n_outs; ++ch)
            for (int32_t k = 0; k < frames; ++k) outs[ch][k] = 0.0f;
        return PERFORM_DONE;
    }
    return perform_voice(x, *p->v, outs, n_outs, frames);
}

// The block routine's reports, on the main thread in the logical time of
// the block that posted them: "done N", "underrun N FRAMES", "vanished N",
// and a read that failed as a console error. [main thread]
void cueplay_event(void *x, const audio_event *ev) {
    auto *p = static_cast<cueplay *>(x);
    const int32_t number = static_cast<int32_t>(ev->a);
    if (ev->kind == REPORT_READ_ERROR) {
        error("cueplay~: cue %ld: a read failed; the cue ends there", static_cast<long>(number));
        return;
    }
    if (p->outlet == nullptr) return;
    host_atom a[2];
    a[0].a_type = ATOM_LONG;
    a[0].a_w.w_long = number;
    a[1].a_type = ATOM_LONG;
    a[1].a_w.w_long = static_cast<int32_t>(ev->b);
    const char *sel = ev->kind == REPORT_DONE ? "done" : ev->kind == REPORT_UNDERRUN ? "underrun" : "vanished";
    outlet_anything(p->outlet, gensym(sel), static_cast<int16_t>(ev->kind == REPORT_UNDERRUN ? 2 : 1), a);
}

void cueplay_assist(cueplay *x, void *, int32_t kind, int32_t index, char *text) {
    if (text == nullptr) return;
    const char *t = nullptr;
    if (kind == 1) t = "int: play cue N (1: the current file), 0 or stop: stop; set NAME";
    else if (kind == 2 && index < x->channels) t = "signal";
    else if (kind == 2) t = "done N, underrun N FRAMES, vanished N";
    if (t == nullptr) return;
    int i = 0;
    for (; t[i] != 0 && i < 255; ++i) text[i] = t[i];
    text[i] = 0;
}

template <typename F>
method as_method(F f) {
    return reinterpret_cast<method>(f);
}

}  // namespace

int cueplay_setup() {
    setup(&g_class, as_method(cueplay_new), as_method(cueplay_free), static_cast<int32_t>(sizeof(cueplay)),
          nullptr, ARG_SYMBOL, ARG_OPT_LONG, ARG_END);
    if (g_class == nullptr) return 1;
    addmess(as_method(cueplay_int), "int", ARG_LONG, ARG_END);
    addmess(as_method(cueplay_stop), "stop", ARG_END);
    addmess(as_method(cueplay_set), "set", ARG_SYMBOL, ARG_END);
    addmess(as_method(cueplay_assist), "assist", ARG_PRIVATE, ARG_END);
    addperform(cueplay_perform);
    addevent(cueplay_event);
    return 0;
}

}  // namespace player
