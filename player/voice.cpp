// The voice room (see voice.h): the block routine, and what each command
// does in each state of the current play.
//
//   command  idle            running            ending/vanishing     pausing/paused
//   play N   starts N        N starts at once; the play it replaces fades out beside it
//                            over the crossfade time (`xfade MS`, by default the declick
//                            time; `xfade 0`: it ends at once, a cut), read on its own
//                            streamer (voice.h) for as long as it sounds; a third play
//                            arriving meanwhile: the older fading one falls over the
//                            declick time from the gain its fade has reached (or ends
//                            its own fade, when less of it is left), the newer fades
//                            over the crossfade time, so nothing steps; a fourth
//                            within that declick time ends the quietest fading one at
//                            once (a step of at most its gain then: three places)
//   stop     nothing         fades out (MS, or  goes on ending       paused: ends at once;
//                            the declick), then                      pausing: fades on
//                            says done; a fade                       from where it is
//                            longer than the declick is read on its own streamer for as
//                            long as it sounds, older fading plays falling over the declick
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

#include <cassert>
#include <cstddef>
#include <cstring>

#include "host/audio.h"
#include "player/order.h"
#include "player/prefetch.h"

namespace player {
namespace {

void zero(float *const *outs, int32_t n_outs, int32_t from, int32_t n) {
    if (from >= n) return;
    for (int32_t ch = 0; ch < n_outs; ++ch)
        std::memset(outs[ch] + from, 0, sizeof(float) * static_cast<size_t>(n - from));
}

// [audio thread] The streamer of a play (the first when the second is missing).
inline streamer *stream_of(const voice &v, const play &p) {
    streamer *s = stream_at(v, p.stream);
    return s != nullptr ? s : v.streams[0];
}

// [audio thread] Whether the current play can change its order now: not
// while it has not reached where its last change takes effect, nor while the
// pump has eight changes to take, nor twice in one block.
bool can_change(const voice &v, const block_effects &fx) {
    const voice_audio &a = v.audio;
    const play &cur = a.plays[a.cur];
    return !fx.replan && replan_room(stream_of(v, cur)) && !(play_active(cur) && play_change_pending(cur));
}

// [audio thread] A new play: the one under way fades out beside it over
// the crossfade time, and any play still fading from before falls over the
// declick time (or the rest of its own fade, when that is shorter), so that
// nothing steps. The new play takes a free place; when all three sound (a
// fourth play within a declick time), the quietest of the fading ones ends
// at once: its step is at most its fade's gain then.
void take_play(voice_audio &a, const command &c, double rate, block_effects &fx) {
    play &cur = a.plays[a.cur];
    const int32_t si = c.stream & 1;
    a.taken_gen[si] = c.gen;
    const int32_t xf = c.request.xfade_ms < 0 ? declick_frames(rate) : ms_frames(c.request.xfade_ms, rate, false);
    // The play a seek leaves goes on silently: its cue goes on too.
    const int32_t kind = c.request.declick_in ? REPORT_NONE : REPORT_DONE;
    for (int32_t i = 0; i < play_places; ++i) {
        play &q = a.plays[i];
        if (i == a.cur || !play_active(q)) continue;
        if (q.state == PLAY_ENDING && q.fade.len - q.fade.done <= q.declick) continue;
        play_fade_out(q, q.declick, q.state == PLAY_ENDING ? q.end_kind : REPORT_DONE, fx);
    }
    int32_t place = a.cur;
    if (play_active(cur) && xf > 0) {
        play_fade_out(cur, xf, kind, fx);
        place = -1;
        for (int32_t i = 0; i < play_places && place < 0; ++i)
            if (i != a.cur && !play_active(a.plays[i])) place = i;
        if (place < 0) {
            for (int32_t i = 0; i < play_places; ++i)
                if (i != a.cur && (place < 0 || a.plays[i].fade.value < a.plays[place].fade.value)) place = i;
            play_end(a.plays[place], a.plays[place].end_kind, fx);
        }
    } else {
        play_end(cur, kind, fx);
    }
    a.cur = place;
    play_start(a.plays[place], c.request, c.gen);
    a.plays[place].stream = si;
    a.report_left = 0;  // the first position report on the play's first frame
}

// [audio thread] One command, at its frame. `now`: no block runs.
void take(voice &v, const command &c, double rate, block_effects &fx, bool now) {
    voice_audio &a = v.audio;
    play &cur = a.plays[a.cur];
    if (c.kind == CMD_PLAY || c.kind == CMD_STOP) a.loop_waits = false;
    switch (c.kind) {
    case CMD_PLAY:
        take_play(a, c, rate, fx);
        break;
    case CMD_STOP:
        a.taken_gen[c.stream & 1] = c.gen;
        // A stop sent on the other streamer (a long fade, cueplay.cpp) ends
        // the reads of the older plays fading there: they fall over the
        // declick time, as under a third play.
        if ((c.stream & 1) != (cur.stream & 1))
            for (int32_t i = 0; i < play_places; ++i) {
                play &q = a.plays[i];
                if (i == a.cur || !play_active(q) || (q.stream & 1) != (c.stream & 1)) continue;
                if (q.state == PLAY_ENDING && q.fade.len - q.fade.done <= q.declick) continue;
                play_fade_out(q, q.declick, q.state == PLAY_ENDING ? q.end_kind : REPORT_DONE, fx);
            }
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
        if (!can_change(v, fx)) {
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
                const double fr = ms * cur.c.file_rate / 1000.0;
                return fr <= 0 ? int64_t{0} : fr >= static_cast<double>(span) ? span : static_cast<int64_t>(fr + 0.5);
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
// outlets, the fading ones added to them, the gain over all.
bool render_span(voice &v, float **outs, int32_t n_outs, int32_t at, int32_t n, bool offline, block_effects &fx) {
    voice_audio &a = v.audio;
    play &cur = a.plays[a.cur];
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
        if (!play_render(cur, stream_of(v, cur), o, used, n, used <= 2 ? near : v.scratch, offline, fx)) return false;
    }
    zero(o + used, n_outs - used, 0, n);
    for (int32_t i = 0; i < play_places; ++i) {
        play &old = a.plays[i];
        if (i == a.cur || !play_active(old)) continue;
        const int32_t u = old.c.file_channels < n_outs ? old.c.file_channels : n_outs;
        float near[gather_frames * 2];
        // A stereo or mono fading play's frames, too, go through the stack,
        // warm from the players before it, instead of its own cold buffer.
        float near_mix[chunk_frames * 2];
        float *m[64];
        for (int32_t ch = 0; ch < u; ++ch) m[ch] = (u <= 2 ? near_mix : v.mix) + ch * chunk_frames;
        for (int32_t k0 = 0; k0 < n; k0 += chunk_frames) {
            const int32_t len = n - k0 < chunk_frames ? n - k0 : chunk_frames;
            if (!play_render(old, stream_of(v, old), m, u, len, u <= 2 ? near : v.scratch, offline, fx)) return false;
            for (int32_t ch = 0; ch < u; ++ch)
                for (int32_t k = 0; k < len; ++k) o[ch][k0 + k] += m[ch][k];
        }
    }
    a.gain.apply(o, n_outs, n);
    return true;
}

int64_t release_slots(const voice_audio &a, streamer *s, int32_t index);
void look_at_slots(voice &v, bool changed);

// [audio thread, or main while no block runs] Whether play i may sound: not
// when the voice knows that only the current one does (voice_audio::alone),
// so that the others' lines are left alone.
inline bool may_sound(const voice_audio &a, int32_t i) { return !a.alone || i == a.cur; }

// [audio thread] The block is kept: what it did reaches the pumps and the
// host, and the slots no play needs go back.
void commit(void *x, voice &v, const block_effects &fx, event_routine deliver, bool changed) {
    voice_audio &a = v.audio;
    bool ended = false;
    for (int32_t i = 0; i < 2; ++i) {
        streamer *s = stream_at(v, i);
        if (s == nullptr) continue;
        if (s->audio_gen.load(std::memory_order_relaxed) != a.taken_gen[i])
            s->audio_gen.store(a.taken_gen[i], std::memory_order_release);
        if (fx.ended[i]) s->audio_done_gen.store(fx.ended_gen[i], std::memory_order_release);
        ended = ended || fx.ended[i];
        // How far the streamer's newest play, when it fades to its end, needs frames.
        uint64_t need = ~uint64_t{0};
        for (int32_t k = 0; k < play_places; ++k) {
            if (!may_sound(a, k)) continue;
            const play &p = a.plays[k];
            if (play_active(p) && (p.stream & 1) == i && p.gen == a.taken_gen[i] && p.state == PLAY_ENDING)
                need = need_word(p.gen, play_need_until(p));
        }
        if (need != a.need_sent[i]) {
            s->audio_need.store(need, std::memory_order_relaxed);
            a.need_sent[i] = need;
        }
    }
    if (fx.replan) {
        streamer *s = stream_at(v, fx.replan_stream) != nullptr ? stream_at(v, fx.replan_stream) : v.streams[0];
        post_replan(s, fx.replan_gen, fx.replan_epoch, fx.replan_r, fx.replan_f, fx.replan_loop, fx.replan_lo,
                    fx.replan_hi);
    }
    for (int32_t i = 0; i < fx.n; ++i) {
        const report &r = fx.list[i];
        if (deliver == nullptr) {
            post_report(v.streams[0], r.kind, r.frame, r.number, r.value);
        } else {
            const audio_event ev{r.kind, 0, r.number, r.value};  // while no block runs: at once
            deliver(x, &ev);
        }
    }
    if (deliver == nullptr && fx.silent > 0) signal_underrun(x, static_cast<int32_t>(fx.silent));
    look_at_slots(v, changed || ended || fx.replan);
}

// [audio thread] The slots no play needs go back, when a look is due: after
// a change (`changed`), once a play passes the nearest end of a slot it
// keeps (release_at), and every 16th block (for slots filled meanwhile that
// no play needs).
void look_at_slots(voice &v, bool changed) {
    voice_audio &a = v.audio;
    bool due = a.scan_in == 0 || changed;
    for (int32_t i = 0; i < play_places && !due; ++i) {
        if (!may_sound(a, i)) continue;
        const play &p = a.plays[i];
        due = play_active(p) && play_keep_from(p) >= a.release_at;
    }
    if (!due) {
        --a.scan_in;
        return;
    }
    a.scan_in = 15;
    a.release_at = INT64_MAX;
    for (int32_t i = 0; i < 2; ++i) {
        streamer *s = stream_at(v, i);
        if (s == nullptr) continue;
        const int64_t next = release_slots(a, s, i);
        if (next < a.release_at) a.release_at = next;
    }
}

// [audio thread] Gives back the filled slots of streamer `index` that no
// play on it needs: those of plays that ended, those a play is past, those
// of an order it left, and those beyond what a play fading to its end
// still plays (so that a play that replaced it on the same streamer gets
// slots for its reads). The nearest end of a slot kept. It changes nothing
// the block keeps, so a block that waits offline runs it too: the reads it
// waits for may need the slots.
int64_t release_slots(const voice_audio &a, streamer *s, int32_t index) {
    int64_t next = INT64_MAX;
    uint32_t freed = 0;
    for (slot &sl : s->slots) {
        if (slot_state(sl) != SLOT_FILLED) continue;
        // Reads start as soon as a play is asked for: a slot of a play this
        // side has not taken up yet is kept.
        if (gen_before(a.taken_gen[index], sl.gen)) continue;
        const int64_t end = sl.first + sl.frames;
        bool done = true;
        // A slot of a play's own frames goes once the play is past it; one
        // of an order the play left (stale) at once.
        for (const play &p : a.plays)
            if (play_active(p) && (p.stream & 1) == index && p.gen == sl.gen)
                done = done && (end <= play_keep_from(p) || sl.first >= play_need_until(p) || !play_key(p).holds(sl));
        if (done) {
            set_slot_state(sl, SLOT_FREE);
            ++freed;
        } else if (end < next) {
            next = end;
        }
    }
    if (freed != 0) s->frees.fetch_add(freed, std::memory_order_release);
    return next;
}

// [audio thread] Whether every play of the voice finds the frames of the
// next n outputs (see play_frames_there).
bool frames_there(voice &v, int32_t n) {
    for (play &p : v.audio.plays)
        if (play_active(p) && !play_frames_there(p, stream_of(v, p), n)) return false;
    return true;
}

// [audio thread] Asks the cache for the lines of the player's state that
// the block reads, all at once, before the block reads any of them (in real
// time: see voice_perform). Between two blocks the audio thread sleeps, and
// a core that sleeps may lose what it had cached: each player's state then
// comes back from the shared cache or from memory, and read in the order the
// block needs it (the queue, then a play's place, its fields, its streamer,
// the streamer's slots) each load waited for the one before, a dozen or two
// waits in a row per player. Asked for together the waits overlap, about
// three in a row: the voice's own lines, each place's state and the
// streamers' lines at once, then the fields of the places that sound (an
// idle place's are not asked for: most players have one play). Only hints:
// nothing is loaded.
void warm_state(const voice &v, int32_t frames) {
    auto lines = [](const void *from, size_t bytes) {
        prefetch_span(static_cast<const char *>(from), static_cast<int64_t>(bytes));
    };
    __builtin_prefetch(&v.queue.head);
    const voice_audio &a = v.audio;
    for (const play &p : a.plays) __builtin_prefetch(&p.state);
    lines(&a.cur, offsetof(voice_audio, plays));
    for (int32_t i = 0; i < 2; ++i) {
        const streamer *s = stream_at(v, i);
        if (s == nullptr) continue;
        lines(&s->slots, sizeof s->slots);
        lines(&s->audio_gen, offsetof(streamer, audio_need) + sizeof s->audio_need - offsetof(streamer, audio_gen));
        lines(&s->replan_head, sizeof s->replan_head + sizeof s->replan_tail + sizeof s->plan_gen);
    }
    // A sounding play's fields up to its outlets' last samples (a stereo
    // play's two); then, once those and the slots are there, the frames it
    // reads in this block, so that the frames of a play rendered second (a
    // fading one) come while the first one renders.
    for (const play &p : a.plays)
        if (play_active(p)) lines(&p, offsetof(play, last) + 2 * sizeof(float));
    for (const play &p : a.plays)
        // A play that rendered the last block asked then for this block's
        // frames (play::asked_from): all but its first.
        if (play_active(p) && !(p.exact && p.asked_from == p.ipos)) play_warm(p, stream_of(v, p), frames);
}

// [audio thread, or main while no block runs] Whether no play but the
// current one sounds (voice_audio::alone).
bool alone_now(const voice_audio &a) {
    for (int32_t i = 0; i < play_places; ++i)
        if (i != a.cur && play_active(a.plays[i])) return false;
    return true;
}

// [audio thread] The block of a player with one play that sounds, made by
// play_plain when it can be: nothing to take up, no position reports, the
// gain at unity. True when it was made and kept.
bool plain_block(voice &v, float **outs, int32_t n_outs, int32_t frames) {
    voice_audio &a = v.audio;
    if (a.loop_waits || a.report_period > 0 || n_outs <= 0 || !a.gain.unity()) return false;
    if (!a.alone) return false;
    play &p = a.plays[a.cur];
    const int32_t used = p.c.file_channels < n_outs ? p.c.file_channels : n_outs;
    float near[gather_frames * 2];
    if (!play_plain(p, stream_of(v, p), outs, used, frames, used <= 2 ? near : v.scratch)) return false;
    zero(outs + used, n_outs - used, 0, frames);
    // Kept: of commit's work only the look at the slots is left. The block
    // reports nothing, ends and takes up nothing, and the streamers' words
    // (audio_gen, audio_need) were stored by the last commit from the plays
    // as this block found them: it changed only the position of a play that
    // runs on, so they would be stored the same.
    look_at_slots(v, false);
    return true;
}

// [audio thread] The block, as voice_perform (voice.h) describes it.
int32_t perform_block(void *x, voice &v, float **outs, int32_t n_outs, int32_t frames) {
    const bool offline = sys_getoffline() != 0;
    // Offline, blocks follow one another with no sleep between them: what
    // the player's state left in the cache is still there, and asking for
    // it again only costs its instructions (at 64 streams a tenth of a
    // render's CPU; at 1024 no change, the state being beyond the core's
    // own cache either way). So only a real-time block warms up.
    if (!offline) warm_state(v, frames);
    voice_audio &a = v.audio;
    uint32_t waiting = v.queue.waiting();
    const bool idle = waiting == 0 && a.alone && !play_active(a.plays[a.cur]);
    if (idle) {
        zero(outs, n_outs, 0, frames);
        block_effects fx;
        commit(x, v, fx, nullptr, false);
        return PERFORM_DONE;
    }
    if (waiting == 0 && plain_block(v, outs, n_outs, frames)) return PERFORM_DONE;
    // Offline a block that finds frames missing is taken back and run again
    // once they are there, so it starts from a copy of the state (3 KB).
    // A block with nothing to take up whose plays all have their frames
    // cannot be taken back, and needs none: that is nearly every block of a
    // render, and the copy was most of a player's cost there.
    const bool known = offline && waiting == 0 && !a.loop_waits && frames_there(v, frames);
    const bool saved = offline && !known;
    if (saved) v.saved = a;
    const double rate = waiting != 0 ? sys_getsr() : 0;
    block_effects fx;
    fx.frames_known = known;
    uint32_t taken = 0;
    auto frame_of = [&](uint32_t i) {
        const int32_t f = v.queue.peek(i).frame;
        return f < 0 ? 0 : f >= frames ? frames - 1 : f;
    };
    for (int32_t at = 0; at < frames;) {
        fx.base = at;
        fx.frame = at;
        if (a.loop_waits && can_change(v, fx)) take(v, a.loop_cmd, rate, fx, false);
        while (taken < waiting && frame_of(taken) <= at) take(v, v.queue.peek(taken++), rate, fx, false);
        const int32_t next = taken < waiting ? frame_of(taken) : frames;
        if (!render_span(v, outs, n_outs, at, next - at, offline, fx)) {
            // Only a block that was copied can find frames missing: every
            // frame the others read was there when they began.
            assert(saved);
            if (saved) a = v.saved;
            for (int32_t i = 0; i < 2; ++i)
                if (stream_at(v, i) != nullptr) release_slots(a, stream_at(v, i), i);
            return PERFORM_WAIT;
        }
        at = next;
    }
    v.queue.pop(taken);
    a.alone = alone_now(a);
    commit(x, v, fx, nullptr, taken != 0);
    return PERFORM_DONE;
}

// [audio thread] Where the current play's next block begins, left for the
// player that runs two before this one (order.h); the note is taken, so
// that a block that asks for nothing leaves nothing. (Only the current
// play's: a fading one's frames come from the same block's work.)
void leave_hint(voice &v) {
    play &p = v.audio.plays[v.audio.cur];
    order_leave(v.order, p.next_bytes > 0 && play_active(p) ? p.next_at : nullptr, p.next_bytes);
    p.next_bytes = 0;
}

}  // namespace

// [audio thread]
int32_t voice_perform(void *x, voice &v, float **outs, int32_t n_outs, int32_t frames) {
    if (v.streams[0] == nullptr || frames <= 0) {
        zero(outs, n_outs, 0, frames);
        return PERFORM_DONE;
    }
    order_begin(v.order);
    const int32_t done = perform_block(x, v, outs, n_outs, frames);
    if (done == PERFORM_DONE) leave_hint(v);
    return done;
}

// [main thread]
void voice_take_now(void *x, voice &v, event_routine deliver) {
    if (v.streams[0] == nullptr) return;
    const uint32_t waiting = v.queue.waiting();
    if (waiting == 0) return;
    block_effects fx;
    double rate = sys_getsr();
    for (uint32_t i = 0; i < waiting; ++i) take(v, v.queue.peek(i), rate, fx, true);
    v.queue.pop(waiting);
    v.audio.alone = alone_now(v.audio);
    commit(x, v, fx, deliver, true);
}

}  // namespace player
