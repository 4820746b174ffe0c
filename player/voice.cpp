// The voice room (see voice.h): the block routine, and what each command
// does in each state of the current play.
//
//   command  idle            running            ending/vanishing     pausing/paused
//   play N   starts N        N starts at once; the play it replaces ends at once, or, with
//                            `xfade MS` above 0, fades out over MS beside it (a third play
//                            arriving meanwhile ends the fading one at once)
//   stop     nothing         fades out (MS, or  goes on ending       paused: ends at once;
//                            the declick), then                      pausing: fades on
//                            says done                               from where it is
//   gain     moves the player's gain in any state (from the gain now, over MS)
//   pause    nothing         fades out over     nothing              nothing
//                            the declick, holds
//   resume   nothing         nothing            nothing              fades back in from
//                                                                    where it was held
// A play backwards (speed -1 and the like) is the same play met in the other
// order: every command does the same to it. While no block runs (audio off,
// between two renders say), a command is taken at once and keeps its fade
// for the next block that runs, so a render after it sounds as it would
// have, and `sync` has nothing to wait for; a stop of a play that has not
// sounded yet ends it then and there (it says done at once).
#include "player/voice.h"

#include <cstring>

#include "host/audio.h"

namespace player {
namespace {

void zero(float *const *outs, int32_t n_outs, int32_t from, int32_t n) {
    if (from >= n) return;
    for (int32_t ch = 0; ch < n_outs; ++ch)
        std::memset(outs[ch] + from, 0, sizeof(float) * static_cast<size_t>(n - from));
}

// [audio thread] One command, at its frame. `now`: no block runs.
void take(voice_audio &a, const command &c, double rate, block_effects &fx, bool now) {
    play &cur = a.plays[a.cur];
    switch (c.kind) {
    case CMD_PLAY: {
        a.taken_gen = c.gen;
        play &other = a.plays[1 - a.cur];
        play_end(other, REPORT_DONE, fx);
        const int32_t xf = ms_frames(c.spec.xfade_ms, rate, false);
        if (play_active(cur) && xf > 0) {
            play_fade_out(cur, xf, REPORT_DONE, fx);
            a.cur = 1 - a.cur;
        } else {
            play_end(cur, REPORT_DONE, fx);
        }
        play_start(a.plays[a.cur], c.spec, c.gen);
        break;
    }
    case CMD_STOP:
        a.taken_gen = c.gen;
        if (now && !cur.rated) {
            play_end(cur, REPORT_DONE, fx);
        } else if (cur.state != PLAY_ENDING) {
            play_fade_out(cur, ms_frames(c.a, rate, true), REPORT_DONE, fx);
        }
        break;
    case CMD_GAIN:
        a.gain.go(static_cast<float>(c.a), ms_frames(c.b, rate, true));
        break;
    case CMD_PAUSE:
        play_pause(cur);
        break;
    case CMD_RESUME:
        play_resume(cur);
        break;
    default:
        break;
    }
}

// [audio thread] Frames [at, at + n) of the block: the current play into the
// outlets, the fading one added to them, the gain over all.
bool render_span(voice &v, float **outs, int32_t n_outs, int32_t at, int32_t n, bool offline, block_effects &fx) {
    voice_audio &a = v.audio;
    play &cur = a.plays[a.cur];
    play &old = a.plays[1 - a.cur];
    float *o[64];
    for (int32_t ch = 0; ch < n_outs; ++ch) o[ch] = outs[ch] + at;
    int32_t used = 0;
    if (play_active(cur)) {
        used = cur.c.file_channels < n_outs ? cur.c.file_channels : n_outs;
        // A stereo or mono play gathers on the stack, which the players
        // before it have just used, instead of into its own cold buffer.
        float near[gather_frames * 2];
        if (!play_render(cur, v.stream, o, used, n, used <= 2 ? near : v.scratch, offline, fx)) return false;
    }
    zero(o + used, n_outs - used, 0, n);
    if (play_active(old)) {
        const int32_t u = old.c.file_channels < n_outs ? old.c.file_channels : n_outs;
        float near[gather_frames * 2];
        float *m[64];
        for (int32_t ch = 0; ch < u; ++ch) m[ch] = v.mix + ch * chunk_frames;
        for (int32_t k0 = 0; k0 < n; k0 += chunk_frames) {
            const int32_t len = n - k0 < chunk_frames ? n - k0 : chunk_frames;
            if (!play_render(old, v.stream, m, u, len, u <= 2 ? near : v.scratch, offline, fx)) return false;
            for (int32_t ch = 0; ch < u; ++ch)
                for (int32_t k = 0; k < len; ++k) o[ch][k0 + k] += m[ch][k];
        }
    }
    a.gain.apply(o, n_outs, n);
    return true;
}

// [audio thread] The block is kept: what it did reaches the pump and the
// host, and the slots no play needs go back.
void commit(void *x, voice &v, const block_effects &fx, event_routine deliver) {
    streamer *s = v.stream;
    const voice_audio &a = v.audio;
    if (s->audio_gen.load(std::memory_order_relaxed) != a.taken_gen)
        s->audio_gen.store(a.taken_gen, std::memory_order_release);
    if (fx.ended) s->audio_done_gen.store(fx.ended_gen, std::memory_order_release);
    for (int32_t i = 0; i < fx.n; ++i) {
        const report &r = fx.list[i];
        if (deliver == nullptr) {
            post_report(s, r.kind, r.frame, r.number, r.value);
        } else {
            const audio_event ev{r.kind, 0, r.number, r.value};
            deliver(x, &ev);
        }
    }
    if (deliver == nullptr && fx.silent > 0) signal_underrun(x, static_cast<int32_t>(fx.silent));
    const int64_t keep0 = play_keep_from(a.plays[0]), keep1 = play_keep_from(a.plays[1]);
    for (slot &sl : s->slots) {
        if (slot_state(sl) != SLOT_FILLED) continue;
        // Reads start as soon as a play is asked for: a slot of a play this
        // side has not taken up yet is kept.
        if (gen_before(a.taken_gen, sl.gen)) continue;
        const int64_t end = sl.first + sl.frames;
        bool done = true;
        if (play_active(a.plays[0]) && a.plays[0].gen == sl.gen) done = end <= keep0;
        if (play_active(a.plays[1]) && a.plays[1].gen == sl.gen) done = done && end <= keep1;
        if (done) set_slot_state(sl, SLOT_FREE);
    }
}

}  // namespace

// [audio thread]
int32_t voice_perform(void *x, voice &v, float **outs, int32_t n_outs, int32_t frames) {
    if (v.stream == nullptr || frames <= 0) {
        zero(outs, n_outs, 0, frames);
        return PERFORM_DONE;
    }
    voice_audio &a = v.audio;
    const bool offline = sys_getoffline() != 0;
    const uint32_t waiting = v.queue.waiting();
    const bool idle = waiting == 0 && !play_active(a.plays[0]) && !play_active(a.plays[1]);
    if (idle) {
        zero(outs, n_outs, 0, frames);
        block_effects fx;
        commit(x, v, fx, nullptr);
        return PERFORM_DONE;
    }
    if (offline) v.saved = a;
    const double rate = waiting != 0 ? sys_getsr() : 0;
    block_effects fx;
    uint32_t taken = 0;
    auto frame_of = [&](uint32_t i) {
        const int32_t f = v.queue.peek(i).frame;
        return f < 0 ? 0 : f >= frames ? frames - 1 : f;
    };
    for (int32_t at = 0; at < frames;) {
        fx.base = at;
        fx.frame = at;
        while (taken < waiting && frame_of(taken) <= at) take(a, v.queue.peek(taken++), rate, fx, false);
        const int32_t next = taken < waiting ? frame_of(taken) : frames;
        if (!render_span(v, outs, n_outs, at, next - at, offline, fx)) {
            a = v.saved;
            return PERFORM_WAIT;
        }
        at = next;
    }
    v.queue.pop(taken);
    commit(x, v, fx, nullptr);
    return PERFORM_DONE;
}

// [main thread]
void voice_take_now(void *x, voice &v, event_routine deliver) {
    if (v.stream == nullptr) return;
    const uint32_t waiting = v.queue.waiting();
    if (waiting == 0) return;
    block_effects fx;
    double rate = sys_getsr();
    for (uint32_t i = 0; i < waiting; ++i) take(v.audio, v.queue.peek(i), rate, fx, true);
    v.queue.pop(waiting);
    commit(x, v, fx, deliver);
}

}  // namespace player
