// cueplay~ NAME [CHANNELS]: plays the cues of the cue list bound to NAME.
//
// The player reaches a list as any player may: the object bound to the name
// at the moment a play is asked for, its "getcues" private method (looked up
// by name), and the records' layout (core/records.h, read_cue,
// list_changes). Each message becomes one command for the audio side
// (commands.h); everything after that happens in the rooms the block
// routine calls (voice.h) and in the pump (stream.cpp).
#include "player/cueplay.h"

#include <cmath>
#include <cstring>
#include <new>

#include "host/audio.h"
#include "player/envelope.h"
#include "player/kernels.h"
#include "player/order.h"

namespace player {
namespace {

host_class *g_class = nullptr;

using getcues_method = cue_record *(*)(void *x);

// A number atom's value.
bool number_of(const host_atom &a, double &v) {
    if (a.a_type == ATOM_LONG) v = a.a_w.w_long;
    else if (a.a_type == ATOM_FLOAT) v = a.a_w.w_float;
    else return false;
    return std::isfinite(v);
}

// The frame within the next block at which the message falls: where a
// command takes effect (the host's audio_message_frame(): in Pure Data from
// the message's logical time, in cuehost from an `at FRAMES` line).
int32_t message_frame() { return audio_message_frame(); }

void cueplay_event(void *x, const audio_event *ev);
bool read_numbers(cueplay *x, const char *what, int16_t argc, host_atom *argv, int16_t most, double *out,
                  const char *usage);

// The voice is laid out by cache lines (voice.h, play.h), so it starts on
// one: getbytes promises no more than a pointer's alignment, so the block
// has a line to spare and the voice goes at the first line's start in it.
constexpr int32_t voice_block = static_cast<int32_t>(sizeof(voice) + alignof(voice));
void *on_a_line(void *block) {
    const auto at = reinterpret_cast<uintptr_t>(block);
    return reinterpret_cast<void *>((at + alignof(voice) - 1) & ~static_cast<uintptr_t>(alignof(voice) - 1));
}

// cueplay~ NAME [CHANNELS]
void *cueplay_new(host_symbol *, int16_t argc, host_atom *argv) {
    if (argc < 1 || argv == nullptr || argv[0].a_type != ATOM_SYMBOL || argv[0].a_w.w_sym == nullptr ||
        argv[0].a_w.w_sym->s_name[0] == 0) {
        error("cueplay~: give the name of a cue list (cueplay~ NAME [CHANNELS])");
        return nullptr;
    }
    host_symbol *name = argv[0].a_w.w_sym;
    int32_t channels = 2;
    if (argc >= 2) {
        double c = 0;
        if (!number_of(argv[1], c) || c != std::floor(c) || c < 1 || c > 64) {
            if (argv[1].a_type == ATOM_LONG)
                error("cueplay~: %ld channels: give 1 to 64", static_cast<long>(argv[1].a_w.w_long));
            else
                error("cueplay~: channels: give a whole number from 1 to 64");
            return nullptr;
        }
        channels = static_cast<int32_t>(c);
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
    void *mem = getbytes(voice_block);
    const int32_t floats = gather_frames * channels;
    const int32_t mix_floats = chunk_frames * channels;
    float *scratch = reinterpret_cast<float *>(t_getbytes(floats * static_cast<int32_t>(sizeof(float))));
    float *mix = reinterpret_cast<float *>(t_getbytes(mix_floats * static_cast<int32_t>(sizeof(float))));
    streamer *s = streamer_new(x);
    if (mem == nullptr || scratch == nullptr || mix == nullptr || s == nullptr) {
        error("cueplay~: out of memory");
        if (mem != nullptr) freebytes(mem, voice_block);
        if (scratch != nullptr) t_freebytes(scratch, floats * static_cast<int32_t>(sizeof(float)));
        if (mix != nullptr) t_freebytes(mix, mix_floats * static_cast<int32_t>(sizeof(float)));
        streamer_release(s);
        return nullptr;
    }
    auto *v = new (on_a_line(mem)) voice;
    v->block = mem;
    v->streams[0] = s;
    v->scratch = scratch;
    v->mix = mix;
    v->channels = channels;
    v->order = order_take();
    x->v = v;
    return x;
}

void cueplay_free(cueplay *x) {
    voice *v = x->v;
    if (v == nullptr) return;
    x->v = nullptr;
    order_give(v->order);
    streamer_release(v->streams[0]);
    streamer_release(v->streams[1]);
    t_freebytes(v->scratch, gather_frames * v->channels * static_cast<int32_t>(sizeof(float)));
    t_freebytes(v->mix, chunk_frames * v->channels * static_cast<int32_t>(sizeof(float)));
    void *block = v->block;
    v->~voice();
    freebytes(block, voice_block);
}

// True while no block runs and none can until this message is handled:
// audio is off and no render is under way.
bool no_block_runs() { return sys_getdspstate() == 0 && sys_getoffline() == 0; }

// Queues the command for the audio side (taken at once while no block
// runs). False, after a console error, when the queue is full.
bool send_command(cueplay *x, command &c, const char *what) {
    voice &v = *x->v;
    c.frame = message_frame();
    if (!v.queue.push(c)) {
        error("cueplay~: %s: more messages than one block takes; \"%s\" dropped", x->name->s_name, what);
        return false;
    }
    if (no_block_runs()) voice_take_now(x, v, cueplay_event);
    return true;
}

// A play or a stop: a new play number, which the pump of streamer `index`
// follows.
bool send_transport(cueplay *x, command &c, const read_plan &plan_in, const char *what, int32_t index) {
    voice &v = *x->v;
    c.gen = v.next_gen + 1;
    c.stream = index;
    read_plan plan = plan_in;
    plan.gen = c.gen;
    // The pump is pointed first, so that reads start at once; should the
    // command be refused, the plan of the play under way is lost, and it
    // streams no more (the queue holds 32 commands a block, so only a flood
    // of messages within one block reaches this).
    streamer_set_plan(v.streams[index], plan);
    if (!send_command(x, c, what)) return false;
    v.next_gen = c.gen;
    v.last_stream = index;
    return true;
}

void stop_playing(cueplay *x, double ms) {
    command c;
    c.kind = CMD_STOP;
    c.a = ms;
    voice &v = *x->v;
    // A fade longer than the declick time may outlast what is read ahead:
    // the stop then goes to the other streamer (made here as for a
    // crossfade), so that the play it fades keeps its streamer and plan and
    // is read for as long as its fade sounds (the fade's end bounds those
    // reads, as under a crossfade). The play under way stays the newest on
    // its streamer, so a play sent during the fade takes the stop's one.
    // Otherwise (a declick, nothing playing, or no memory for a second
    // streamer) the reads of the play under way end with the stop and its
    // fade plays from what is read ahead.
    double rate = sys_getsr();
    if (!(rate > 0)) rate = 44100;
    const bool long_fade = v.playing_number != 0 && ms_frames(ms, rate, true) > declick_frames(rate);
    if (long_fade && v.streams[1] == nullptr) {
        set_second_stream(v, streamer_new(x));
        if (v.streams[1] == nullptr)
            error("cueplay~: %s: no memory for the stop's reads; its fade sounds on what is read ahead", x->name->s_name);
    }
    if (long_fade && v.streams[1] != nullptr) {
        const int32_t keep = v.last_stream;
        if (send_transport(x, c, read_plan{}, "stop", 1 - keep)) v.last_stream = keep;
        return;
    }
    send_transport(x, c, read_plan{}, "stop", v.last_stream);
}

// Plays cue `number`: from its first frame, or, for a seek, from seek_ms
// after the region's start (the play begins), crossfaded over the declick
// time.
void start_play(cueplay *x, int32_t number, bool seek, double seek_ms) {
    const char *name = x->name->s_name;
    if (number < 0) {
        error("cueplay~: %s: no cue %ld", name, static_cast<long>(number));
        return;
    }
    void *list = x->name->s_thing;
    auto getcues = list != nullptr ? reinterpret_cast<getcues_method>(zgetfn(list, gensym("getcues"))) : nullptr;
    if (getcues == nullptr) {
        error("cueplay~: no cue list named \"%s\"", name);
        return;
    }
    // The change count before the cue is looked up and read: any change
    // after this moves it.
    const uint32_t changes = list_changes(static_cast<cuedex *>(list));
    cue_record *cue = nullptr;
    if (number == 1) {
        cue = &static_cast<cuedex *>(list)->first_cue;
    } else {
        for (cue_record *q = getcues(list); q != nullptr; q = next_cue(q))
            if (q->number == number) {
                cue = q;
                break;
            }
        if (cue == nullptr) {
            error("cueplay~: %s: no cue %ld", name, static_cast<long>(number));
            return;
        }
    }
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
    // The speed is taken from the engine's rate when the play starts; the
    // rate now only says whether it will be held.
    double rate = sys_getsr();
    if (!(rate > 0)) rate = 44100;
    const double rate_speed = cv.factor * f->sample_rate;
    const double speed = rate_speed / rate;
    if (!std::isfinite(speed) || speed == 0) {
        error("cueplay~: %s: cue %ld: speed %g cannot be played", name, static_cast<long>(number), speed);
        return;
    }
    if (std::fabs(speed) > max_speed)
        post("cueplay~: %s: cue %ld: speed %g held to %g", name, static_cast<long>(number), speed,
             speed > 0 ? max_speed : -max_speed);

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
    play_request &p = c.request;
    p.list_name = x->name;
    p.list = list;
    p.list_id = static_cast<host_object *>(list)->o_id;
    p.changes = changes;
    p.cue = cue;
    p.buffer = cv.buffer;
    p.sequence = cv.sequence;
    p.number = number;
    p.enc = enc;
    p.file_channels = f->channels;
    p.sample_size = f->sample_size;
    p.frame_size = static_cast<int32_t>(fs);
    p.rate_speed = rate_speed;
    p.file_rate = f->sample_rate;
    p.kernel = x->v->kernel;
    p.xfade_ms = x->v->xfade_ms;
    p.fade_in_ms = x->v->fade_in_ms;
    p.fade_out_ms = x->v->fade_out_ms;
    source_order &o = p.order;
    if (speed > 0) {
        o.direction = 1;
        o.lo = start;
        o.hi = has_end ? (end_frame > start ? end_frame : start) : frames;
        o.start = o.lo;
        // The preloaded buffer: its first count bytes are the cue's first frames.
        const int64_t buffered = cv.buffer != nullptr && cv.count > 0 ? cv.count / fs : 0;
        p.head.data = cv.buffer;
        p.head.frames = buffered < o.hi - o.lo ? buffered : o.hi - o.lo;
        p.head.step = 1;
    } else {
        // Backwards from the anchor (the end when the cue was given one,
        // else its start) down to the cue's start, or to the start of the
        // sound data for a cue without an end.
        o.direction = -1;
        o.hi = end_frame;
        o.lo = given_end ? (start < end_frame ? start : end_frame) : 0;
        o.start = o.hi - 1;
        // The back buffer holds the back_count bytes of the file that end at
        // the anchor: its last whole frames, those inside the region.
        int64_t back = cv.back_buffer != nullptr && cv.back_count > 0 ? cv.back_count / fs : 0;
        if (back > o.hi - o.lo) back = o.hi - o.lo;
        p.head.data = back > 0 ? cv.back_buffer + (cv.back_count - back * fs) : nullptr;
        p.head.frames = back;
        p.head.step = -1;
    }
    // A loop: over [START_MS, END_MS) counted from where the play begins
    // (the region's start forward, its end backward), END_MS 0 the region's
    // far end; the preloaded frames are used for the first pass only (a
    // pass is read again each time round, by read index).
    if (x->v->loop) {
        const double fr = f->sample_rate;
        const int64_t span = o.hi - o.lo;
        auto ms_to = [&](double ms) {
            const double v = ms * fr / 1000.0;
            return v <= 0 ? int64_t{0} : v >= static_cast<double>(span) ? span : static_cast<int64_t>(v + 0.5);
        };
        const int64_t a = ms_to(x->v->loop_start_ms);
        const int64_t b = x->v->loop_end_ms > 0 ? ms_to(x->v->loop_end_ms) : span;
        if (b > a) {
            o.loop = true;
            o.loop_lo = o.direction > 0 ? o.lo + a : o.hi - b;
            o.loop_hi = o.direction > 0 ? o.lo + b : o.hi - a;
            const int64_t first_pass = o.direction > 0 ? o.loop_hi - o.start : o.start - o.loop_lo + 1;
            if (p.head.frames > first_pass) {
                if (o.direction < 0) p.head.data += (p.head.frames - first_pass) * fs;
                p.head.frames = first_pass;
            }
        } else {
            post("cueplay~: %s: cue %ld: the loop is empty; the cue plays once", name, static_cast<long>(number));
        }
    }
    if (seek) {
        const int64_t span = o.hi - o.lo;
        const double v = seek_ms * f->sample_rate / 1000.0;
        if (!(v < static_cast<double>(span))) {
            error("cueplay~: %s: seek %g: cue %ld lasts %g ms", name, seek_ms, static_cast<long>(number),
                  static_cast<double>(span) * 1000.0 / f->sample_rate);
            return;
        }
        const int64_t off = v > 0 ? static_cast<int64_t>(v) : 0;
        o.start = o.direction > 0 ? o.lo + off : o.hi - 1 - off;
        if (off < p.head.frames) {
            if (o.direction > 0) p.head.data += off * fs;
            p.head.frames -= off;
        } else {
            p.head.frames = 0;
            p.head.data = nullptr;
        }
        p.xfade_ms = -1;
        p.declick_in = true;
        p.fade_in_ms = 0;
    }
    read_plan plan;
    plan.active = true;
    plan.file = f->async_file;
    plan.data_offset = f->data_offset;
    plan.frame_size = static_cast<int32_t>(fs);
    plan.order = o;
    plan.next_r = p.head.frames;
    plan.next_f = o.start;
    if (p.head.frames > 0) order_run(o, o.start, p.head.frames, &plan.next_f);
    if (order_length(o) <= p.head.frames) plan.next_f = -1;
    plan.rate = std::fabs(speed);
    // The play meets its first frame at the message's frame of the next
    // block: the file service serves first the reads needed soonest.
    plan.anchor_frame = sys_getframe() + message_frame();
    plan.anchor_r = 0;
    // The streamer: the one the play under way does not use, once the
    // player has two (voice.h); the second is made when a play is first
    // sent with a crossfade over one that may still sound.
    voice &v = *x->v;
    if (v.streams[1] == nullptr && v.playing_number != 0 && p.xfade_ms > 0) {
        set_second_stream(v, streamer_new(x));
        if (v.streams[1] == nullptr)
            error("cueplay~: %s: no memory for the crossfade's reads; the play it replaces sounds on what is read "
                  "ahead for it", name);
    }
    const int32_t index = v.streams[1] != nullptr ? 1 - v.last_stream : 0;
    if (send_transport(x, c, plan, seek ? "seek" : "play", index)) {
        x->v->playing_number = number;
        x->v->playing_gen = c.gen;
    }
}

void cueplay_int(cueplay *x, int32_t number) {
    if (x->v == nullptr) return;
    if (number == 0) {
        stop_playing(x, 0);
        return;
    }
    start_play(x, number, false, 0);
}

// seek MS: the cue playing goes on from MS after its region's start.
void cueplay_seek(cueplay *x, host_symbol *, int16_t argc, host_atom *argv) {
    if (x->v == nullptr) return;
    double ms[1] = {0};
    if (argc != 1 || !read_numbers(x, "seek", argc, argv, 1, ms, "seek MS, MS 0 or more")) {
        if (argc != 1) error("cueplay~: %s: seek: give seek MS, MS 0 or more", x->name->s_name);
        return;
    }
    if (x->v->playing_number == 0) {
        error("cueplay~: %s: seek: no cue is playing", x->name->s_name);
        return;
    }
    start_play(x, x->v->playing_number, true, ms[0]);
}

// Reads "MS" arguments: count numbers, all optional; false after an error.
bool read_numbers(cueplay *x, const char *what, int16_t argc, host_atom *argv, int16_t most, double *out,
                  const char *usage) {
    if (argc > most || (argc > 0 && argv == nullptr)) {
        error("cueplay~: %s: %s: give %s", x->name->s_name, what, usage);
        return false;
    }
    for (int16_t i = 0; i < argc; ++i)
        if (!number_of(argv[i], out[i]) || out[i] < 0) {
            error("cueplay~: %s: %s: give %s", x->name->s_name, what, usage);
            return false;
        }
    return true;
}

// stop [MS]
void cueplay_stop(cueplay *x, host_symbol *, int16_t argc, host_atom *argv) {
    if (x->v == nullptr) return;
    double ms[1] = {0};
    if (!read_numbers(x, "stop", argc, argv, 1, ms, "stop [MS], MS 0 or more")) return;
    stop_playing(x, ms[0]);
}

// gain G [MS]
void cueplay_gain(cueplay *x, host_symbol *, int16_t argc, host_atom *argv) {
    if (x->v == nullptr) return;
    double g[2] = {1, 0};
    if (argc < 1 || !read_numbers(x, "gain", argc, argv, 2, g, "gain G [MS], G and MS 0 or more")) {
        if (argc < 1) error("cueplay~: %s: gain: give gain G [MS], G and MS 0 or more", x->name->s_name);
        return;
    }
    if (g[0] > 1000) {
        error("cueplay~: %s: gain %g: give at most 1000", x->name->s_name, g[0]);
        return;
    }
    command c;
    c.kind = CMD_GAIN;
    c.a = g[0];
    c.b = g[1];
    send_command(x, c, "gain");
}

// xfade MS
void cueplay_xfade(cueplay *x, host_symbol *, int16_t argc, host_atom *argv) {
    if (x->v == nullptr) return;
    double ms[1] = {0};
    if (argc != 1 || !read_numbers(x, "xfade", argc, argv, 1, ms, "xfade MS, MS 0 or more")) {
        if (argc != 1) error("cueplay~: %s: xfade: give xfade MS, MS 0 or more", x->name->s_name);
        return;
    }
    x->v->xfade_ms = ms[0];
}

// fade IN_MS OUT_MS: the fades of later plays.
void cueplay_fade(cueplay *x, host_symbol *, int16_t argc, host_atom *argv) {
    if (x->v == nullptr) return;
    double ms[2] = {0, 0};
    if (argc != 2 || !read_numbers(x, "fade", argc, argv, 2, ms, "fade IN_MS OUT_MS, both 0 or more")) {
        if (argc != 2) error("cueplay~: %s: fade: give fade IN_MS OUT_MS, both 0 or more", x->name->s_name);
        return;
    }
    x->v->fade_in_ms = ms[0];
    x->v->fade_out_ms = ms[1];
}

// loop 0|1 [START_MS [END_MS]]
void cueplay_loop(cueplay *x, host_symbol *, int16_t argc, host_atom *argv) {
    if (x->v == nullptr) return;
    double v[3] = {0, 0, 0};
    const char *usage = "loop 0|1 [START_MS [END_MS]], END_MS above START_MS or 0";
    bool ok = argc >= 1 && argc <= 3 && argv != nullptr;
    for (int16_t i = 0; ok && i < argc; ++i) ok = number_of(argv[i], v[i]) && v[i] >= 0;
    if (ok) ok = (v[0] == 0 || v[0] == 1) && !(argc >= 3 && v[2] != 0 && v[2] <= v[1]);
    if (!ok) {
        error("cueplay~: %s: loop: give %s", x->name->s_name, usage);
        return;
    }
    voice &vc = *x->v;
    vc.loop = v[0] == 1;
    if (argc >= 2) vc.loop_start_ms = v[1];
    else if (vc.loop) vc.loop_start_ms = 0;
    if (argc >= 3) vc.loop_end_ms = v[2];
    else if (vc.loop) vc.loop_end_ms = 0;
    command c;
    c.kind = CMD_LOOP;
    c.a = vc.loop ? 1 : 0;
    c.b = vc.loop_start_ms;
    c.c = vc.loop_end_ms;
    send_command(x, c, "loop");
}

// speed F [MS]: the cue playing at its own speed times F, reached over MS.
void cueplay_speed(cueplay *x, host_symbol *, int16_t argc, host_atom *argv) {
    if (x->v == nullptr) return;
    double v[2] = {1, 0};
    if (argc < 1 || !read_numbers(x, "speed", argc, argv, 2, v, "speed F [MS], F above 0, MS 0 or more") ||
        !(v[0] > 0)) {
        if (argc < 1 || (argc <= 2 && v[0] == 0))
            error("cueplay~: %s: speed: give speed F [MS], F above 0, MS 0 or more", x->name->s_name);
        return;
    }
    if (v[0] > max_speed * 1000) v[0] = max_speed * 1000;
    command c;
    c.kind = CMD_SPEED;
    c.a = v[0];
    c.b = v[1];
    send_command(x, c, "speed");
}

void cueplay_where(cueplay *x) {
    if (x->v == nullptr) return;
    command c;
    c.kind = CMD_WHERE;
    send_command(x, c, "where");
}

// report MS: position reports every MS while a cue plays (0: none).
void cueplay_report(cueplay *x, host_symbol *, int16_t argc, host_atom *argv) {
    if (x->v == nullptr) return;
    double ms[1] = {0};
    if (argc != 1 || !read_numbers(x, "report", argc, argv, 1, ms, "report MS, MS 0 (none) or more")) {
        if (argc != 1) error("cueplay~: %s: report: give report MS, MS 0 (none) or more", x->name->s_name);
        return;
    }
    command c;
    c.kind = CMD_REPORT;
    c.a = ms[0];
    send_command(x, c, "report");
}

void cueplay_pause(cueplay *x) {
    if (x->v == nullptr) return;
    command c;
    c.kind = CMD_PAUSE;
    send_command(x, c, "pause");
}

void cueplay_resume(cueplay *x) {
    if (x->v == nullptr) return;
    command c;
    c.kind = CMD_RESUME;
    send_command(x, c, "resume");
}

// interp best | interp fast: the kernel of the next play at a speed other
// than 1 (a cue under way plays on with its own): `best`, the band-limited
// sinc (the default), or `fast`, the 4-point Lagrange for mass playback.
void cueplay_interp(cueplay *x, host_symbol *which) {
    if (x->v == nullptr) return;
    const char *w = which != nullptr ? which->s_name : "";
    if (std::strcmp(w, "best") == 0) x->v->kernel = kernel_id::best;
    else if (std::strcmp(w, "fast") == 0) x->v->kernel = kernel_id::fast;
    else if (w[0] == 0) error("cueplay~: %s: interp: give interp best or interp fast", x->name->s_name);
    else error("cueplay~: %s: interp %s: give interp best or interp fast", x->name->s_name, w);
}

// set NAME: the list of the next play; a cue under way plays on.
void cueplay_set(cueplay *x, host_symbol *name) {
    if (name == nullptr || name->s_name[0] == 0) {
        error("cueplay~: %s: set: give the name of a cue list (set NAME)", x->name->s_name);
        return;
    }
    x->name = name;
}

// [audio thread]
int32_t cueplay_perform(void *x, float **outs, int32_t n_outs, int32_t frames) {
    auto *p = static_cast<cueplay *>(x);
    if (p->v == nullptr) {
        for (int32_t ch = 0; ch < n_outs; ++ch)
            for (int32_t k = 0; k < frames; ++k) outs[ch][k] = 0.0f;
        return PERFORM_DONE;
    }
    return voice_perform(x, *p->v, outs, n_outs, frames);
}

// The block routine's reports, on the main thread in the logical time of
// the block that posted them: "done N", "underrun N FRAMES", "vanished N",
// and a read that failed as a console error. [main thread]
void cueplay_event(void *x, const audio_event *ev) {
    auto *p = static_cast<cueplay *>(x);
    const int32_t number = static_cast<int32_t>(ev->a);
    if ((ev->kind == REPORT_DONE || ev->kind == REPORT_VANISHED) && p->v != nullptr &&
        static_cast<uint32_t>(ev->b) == p->v->playing_gen)
        p->v->playing_number = 0;
    if (ev->kind == REPORT_READ_ERROR) {
        error("cueplay~: cue %ld: a read failed; the cue ends there", static_cast<long>(number));
        return;
    }
    if (p->outlet == nullptr) return;
    if (ev->kind == REPORT_POSITION) {
        host_atom a[2];
        a[0].a_type = ATOM_LONG;
        a[0].a_w.w_long = number;
        a[1].a_type = ATOM_FLOAT;
        a[1].a_w.w_float = static_cast<float>(static_cast<double>(ev->b) / 1000.0);
        outlet_anything(p->outlet, gensym("position"), 2, a);
        return;
    }
    host_atom a[2];
    a[0].a_type = ATOM_LONG;
    a[0].a_w.w_long = number;
    a[1].a_type = ATOM_LONG;
    a[1].a_w.w_long = ev->kind == REPORT_UNDERRUN ? static_cast<int32_t>(ev->b) : 0;
    const char *sel = ev->kind == REPORT_DONE ? "done" : ev->kind == REPORT_UNDERRUN ? "underrun" : "vanished";
    outlet_anything(p->outlet, gensym(sel), static_cast<int16_t>(ev->kind == REPORT_UNDERRUN ? 2 : 1), a);
}

// The pump's call for commands that wait while no block runs, on the main
// thread.
void take_waiting(void *x, host_symbol *, int16_t, host_atom *) {
    auto *p = static_cast<cueplay *>(x);
    if (p->v != nullptr && no_block_runs()) voice_take_now(x, *p->v, cueplay_event);
}

void cueplay_assist(cueplay *x, void *, int32_t kind, int32_t index, char *text) {
    if (text == nullptr) return;
    const char *t = nullptr;
    if (kind == 1) t = "int: play cue N (1: the current file), 0 or stop [MS]: stop; set NAME, gain G [MS], "
                       "xfade MS, fade IN_MS OUT_MS, seek MS, speed F [MS], where, report MS, loop 0|1 [START_MS [END_MS]], pause, resume, "
                       "interp best|fast";
    else if (kind == 2 && index < x->channels) t = "signal";
    else if (kind == 2) t = "done N, underrun N FRAMES, vanished N, position N MS";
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
    make_kernels();
    setup(&g_class, as_method(cueplay_new), as_method(cueplay_free), static_cast<int32_t>(sizeof(cueplay)),
          nullptr, ARG_LIST, ARG_END);
    if (g_class == nullptr) return 1;
    addmess(as_method(cueplay_int), "int", ARG_LONG, ARG_END);
    addmess(as_method(cueplay_stop), "stop", ARG_LIST, ARG_END);
    addmess(as_method(cueplay_set), "set", ARG_SYMBOL, ARG_END);
    addmess(as_method(cueplay_interp), "interp", ARG_SYMBOL, ARG_END);
    addmess(as_method(cueplay_gain), "gain", ARG_LIST, ARG_END);
    addmess(as_method(cueplay_xfade), "xfade", ARG_LIST, ARG_END);
    addmess(as_method(cueplay_loop), "loop", ARG_LIST, ARG_END);
    addmess(as_method(cueplay_fade), "fade", ARG_LIST, ARG_END);
    addmess(as_method(cueplay_seek), "seek", ARG_LIST, ARG_END);
    addmess(as_method(cueplay_where), "where", ARG_END);
    addmess(as_method(cueplay_speed), "speed", ARG_LIST, ARG_END);
    addmess(as_method(cueplay_report), "report", ARG_LIST, ARG_END);
    addmess(as_method(cueplay_pause), "pause", ARG_END);
    addmess(as_method(cueplay_resume), "resume", ARG_END);
    addmess(as_method(cueplay_assist), "assist", ARG_PRIVATE, ARG_END);
    addperform(cueplay_perform);
    addevent(cueplay_event);
    set_command_taker(take_waiting);
    return 0;
}

}  // namespace player
