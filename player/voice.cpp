// The voice room (see voice.h): the block routine, and what each command
// does in each state of the current play.
//
//   command  idle            running            ending/vanishing     pausing/paused
//   play N   starts N        N starts at once; the play it replaces fades out beside it
//                            over the crossfade time (`xfade MS`, by default the declick
//                            time; `xfade 0`: it ends at once, a cut); a third play
//                            arriving meanwhile ends the fading one at once
//   stop     nothing         fades out (MS, or  goes on ending       paused: ends at once;
//                            the declick), then                      pausing: fades on
//                            says done                               from where it is
//   gain     moves the player's gain in any state (from the gain now, over MS)
//   pause    nothing         fades out over     nothing              nothing
//                            the declick, holds
//   resume   nothing         nothing            nothing              fades back in from
//                                                                    where it was held
//   loop 0   nothing         a looping play (or one fading out) lets the pass under
//                            way end and goes on to the region's end (read from there
//                            once the loop is let go), then says done
//   loop 1   nothing         the play under way (not looping) loops from where it meets
//                            the loop's end (past it: from the region's end); later
//                            plays loop too
//   speed F  the current play (running, paused, ending) goes on at its cue's speed times F,
//            gliding over MS; later plays start at their cue's own speed; idle: nothing.
//            A backward play stays backward (F is above 0)
//   where    reports `position N MS` of the current play at the command's frame (nothing
//            when idle; a paused play's held position)
//   report   every MS, from a play's first frame on, the same, while a play is active
//   seek MS  (a play of the same cue from MS, crossfaded over the declick time with the
//            play it replaces, in whatever state that one was; cueplay.cpp)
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

// [audio thread] Whether the current play can change its order now: not
// while it has not reached where its last change takes effect, nor while the
// pump has eight changes to take, nor twice in one block.
bool can_change(const voice_audio &a, const streamer *s, const block_effects &fx) {
    const play &cur = a.plays[a.cur];
    return !fx.replan && replan_room(s) && !(play_active(cur) && play_change_pending(cur));
}

// [audio thread] One command, at its frame. `now`: no block runs.
void take(voice_audio &a, const command &c, double rate, block_effects &fx, bool now, const streamer *s) {
    play &cur = a.plays[a.cur];
    if (c.kind == CMD_PLAY || c.kind == CMD_STOP) a.loop_waits = false;
    switch (c.kind) {
    case CMD_PLAY: {
        a.taken_gen = c.gen;
        play &other = a.plays[1 - a.cur];
        play_end(other, REPORT_DONE, fx);
        const int32_t xf = c.request.xfade_ms < 0 ? declick_frames(rate) : ms_frames(c.request.xfade_ms, rate, false);
        // The play a seek leaves goes on silently: its cue goes on too.
        const int32_t kind = c.request.declick_in ? REPORT_NONE : REPORT_DONE;
        if (play_active(cur) && xf > 0) {
            play_fade_out(cur, xf, kind, fx);
            a.cur = 1 - a.cur;
        } else {
            play_end(cur, kind, fx);
        }
        play_start(a.plays[a.cur], c.request, c.gen);
        a.report_left = 0;  // the first position report on the play's first frame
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
    case CMD_SPEED:
        play_set_speed(cur, c.a, ms_frames(c.b, rate, false));
        break;
    case CMD_WHERE: {
        int64_t us = 0;
        if (play_position_us(cur, 0, &us)) fx.add(REPORT_POSITION, cur.c.number, us);
        break;
    }
    case CMD_REPORT:
        a.report_period = c.a > 0 ? ms_frames(c.a, rate, false) : 0;
        if (a.report_period < 1 && c.a > 0) a.report_period = 1;
        a.report_left = a.report_period;
        break;
    case CMD_LOOP:
        if (!can_change(a, s, fx)) {
            if (&c != &a.loop_cmd) a.loop_cmd = c;
            a.loop_waits = true;
            break;
        }
        a.loop_waits = false;
        if (c.a == 0) {
            play_set_loop(cur, false, 0, 0, fx);
        } else if (play_active(cur) && cur.c.file_rate > 0) {
            // The loop's frames in the play's region, counted from where
            // the play begins, as for a play that starts looping.
            const source_order &o = cur.c.order;
            const int64_t span = o.hi - o.lo;
            auto to = [&](double ms) {
                const double v = ms * cur.c.file_rate / 1000.0;
                return v <= 0 ? int64_t{0} : v >= static_cast<double>(span) ? span : static_cast<int64_t>(v + 0.5);
            };
            const int64_t lo = to(c.b), hi = c.c > 0 ? to(c.c) : span;
            if (hi > lo)
                play_set_loop(cur, true, o.direction > 0 ? o.lo + lo : o.hi - hi, o.direction > 0 ? o.lo + hi : o.hi - lo,
                              fx);
        }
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
    // Position reports that fall in this span, each at its frame, taken
    // before the play moves on.
    if (a.report_period > 0 && play_active(cur)) {
        for (int64_t k = a.report_left; k < n; k += a.report_period) {
            int64_t us = 0;
            if (!play_position_us(cur, static_cast<int32_t>(k), &us)) break;
            fx.frame = fx.base + static_cast<int32_t>(k);
            fx.add(REPORT_POSITION, cur.c.number, us);
        }
        fx.frame = fx.base;
        a.report_left = a.report_left < n ? a.report_period - 1 - (n - 1 - a.report_left) % a.report_period
                                          : a.report_left - n;
    }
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

int64_t release_slots(const voice_audio &a, streamer *s);

// [audio thread] The block is kept: what it did reaches the pump and the
// host, and the slots no play needs go back.
void commit(void *x, voice &v, const block_effects &fx, event_routine deliver, bool changed) {
    streamer *s = v.stream;
    voice_audio &a = v.audio;
    if (s->audio_gen.load(std::memory_order_relaxed) != a.taken_gen)
        s->audio_gen.store(a.taken_gen, std::memory_order_release);
    if (fx.ended) s->audio_done_gen.store(fx.ended_gen, std::memory_order_release);
    if (fx.replan) post_replan(s, fx.replan_gen, fx.replan_epoch, fx.replan_r, fx.replan_f, fx.replan_loop, fx.replan_lo,
                                  fx.replan_hi);
    for (int32_t i = 0; i < fx.n; ++i) {
        const report &r = fx.list[i];
        if (deliver == nullptr) {
            post_report(s, r.kind, r.frame, r.number, r.value);
        } else {
            const audio_event ev{r.kind, 0, r.number, r.value};  // while no block runs: at once
            deliver(x, &ev);
        }
    }
    if (deliver == nullptr && fx.silent > 0) signal_underrun(x, static_cast<int32_t>(fx.silent));
    const int64_t keep0 = play_keep_from(a.plays[0]), keep1 = play_keep_from(a.plays[1]);
    const bool due = a.scan_in == 0 || changed || fx.ended || fx.replan ||
                     (play_active(a.plays[0]) && keep0 >= a.release_at) ||
                     (play_active(a.plays[1]) && keep1 >= a.release_at);
    if (!due) {
        --a.scan_in;
        return;
    }
    a.scan_in = 15;
    a.release_at = release_slots(a, s);
}

// [audio thread] Gives back the filled slots no play needs: those of plays
// that ended, those a play is past, those of an order it left, and those
// beyond what a play fading to its end still plays (so that the play that
// replaced it gets slots for its reads). The nearest end of a slot kept.
// It changes nothing the block keeps, so a block that waits offline runs
// it too: the reads it waits for may need the slots.
int64_t release_slots(const voice_audio &a, streamer *s) {
    const int64_t keep0 = play_keep_from(a.plays[0]), keep1 = play_keep_from(a.plays[1]);
    const int64_t need0 = play_need_until(a.plays[0]), need1 = play_need_until(a.plays[1]);
    int64_t next = INT64_MAX;
    for (slot &sl : s->slots) {
        if (slot_state(sl) != SLOT_FILLED) continue;
        // Reads start as soon as a play is asked for: a slot of a play this
        // side has not taken up yet is kept.
        if (gen_before(a.taken_gen, sl.gen)) continue;
        const int64_t end = sl.first + sl.frames;
        bool done = true;
        // A slot of a play's own frames goes once the play is past it; one
        // of an order the play left (stale) at once.
        const play &p0 = a.plays[0], &p1 = a.plays[1];
        if (play_active(p0) && p0.gen == sl.gen)
            done = end <= keep0 || sl.first >= need0 || !play_key(p0).holds(sl);
        if (play_active(p1) && p1.gen == sl.gen)
            done = done && (end <= keep1 || sl.first >= need1 || !play_key(p1).holds(sl));
        if (done) set_slot_state(sl, SLOT_FREE);
        else if (end < next) next = end;
    }
    return next;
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
    uint32_t waiting = v.queue.waiting();
    const bool idle = waiting == 0 && !play_active(a.plays[0]) && !play_active(a.plays[1]);
    if (idle) {
        zero(outs, n_outs, 0, frames);
        block_effects fx;
        commit(x, v, fx, nullptr, false);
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
        if (a.loop_waits && can_change(a, v.stream, fx)) take(a, a.loop_cmd, rate, fx, false, v.stream);
        while (taken < waiting && frame_of(taken) <= at) take(a, v.queue.peek(taken++), rate, fx, false, v.stream);
        const int32_t next = taken < waiting ? frame_of(taken) : frames;
        if (!render_span(v, outs, n_outs, at, next - at, offline, fx)) {
            a = v.saved;
            release_slots(a, v.stream);
            return PERFORM_WAIT;
        }
        at = next;
    }
    v.queue.pop(taken);
    commit(x, v, fx, nullptr, taken != 0);
    return PERFORM_DONE;
}

// [main thread]
void voice_take_now(void *x, voice &v, event_routine deliver) {
    if (v.stream == nullptr) return;
    const uint32_t waiting = v.queue.waiting();
    if (waiting == 0) return;
    block_effects fx;
    double rate = sys_getsr();
    for (uint32_t i = 0; i < waiting; ++i) take(v.audio, v.queue.peek(i), rate, fx, true, v.stream);
    v.queue.pop(waiting);
    commit(x, v, fx, deliver, true);
}

}  // namespace player
