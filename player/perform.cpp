// The block routine: everything cueplay~ does on the audio thread.
#include "player/perform.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "host/audio.h"

namespace player {
namespace {

// floor for the positions of a play, which are never below 0: a truncation,
// where std::floor may be a call into the C library.
inline int64_t whole(double p) { return static_cast<int64_t>(p); }

// [audio thread] Where frame f lies (the preloaded frames or a slot read for
// this play), and how many frames from f upward lie there with it. Null when
// it has not arrived; *failed when the read that was to bring it failed.
const char *locate(const play_state &st, const streamer *s, int64_t f, int64_t &run, bool *failed) {
    const command &c = st.c;
    if (f >= c.head_lo && f < c.head_hi) {
        run = c.head_hi - f;
        return c.head + (f - c.head_lo) * c.frame_size;
    }
    for (uint32_t k = 0; k < static_cast<uint32_t>(slot_count); ++k) {
        const slot &sl = s->slots[(st.consume + k) % slot_count];
        const int32_t state = slot_state(sl);
        if (state == SLOT_FREE) break;
        if (sl.gen != c.gen || f < sl.first || f >= sl.first + sl.frames) continue;
        if (state != SLOT_FILLED) return nullptr;
        if (sl.result != 0) {
            if (failed != nullptr) *failed = true;
            return nullptr;
        }
        run = sl.first + sl.frames - f;
        return sl.data + (f - sl.first) * c.frame_size;
    }
    return nullptr;
}

// [audio thread] True when every frame of [a, b] is there.
bool covered(const play_state &st, const streamer *s, int64_t a, int64_t b, bool *failed) {
    for (int64_t f = a; f <= b;) {
        int64_t run = 0;
        if (locate(st, s, f, run, failed) == nullptr) return false;
        f += run;
    }
    return true;
}

// [audio thread] Hands back, in ring order, the slots nothing will read:
// those of earlier plays, and those the play has gone past.
void release_slots(play_state &st, streamer *s) {
    for (int k = 0; k < slot_count; ++k) {
        slot &sl = s->slots[st.consume % slot_count];
        if (slot_state(sl) != SLOT_FILLED) return;
        // Reads start as soon as a play is asked for: a slot of a play this
        // side has not taken up yet (and every slot after it) is kept.
        if (gen_before(st.c.gen, sl.gen)) return;
        bool done = !st.playing || sl.gen != st.c.gen;
        if (!done) {
            if (st.c.exact) {
                done = st.c.direction > 0 ? sl.first + sl.frames <= st.ipos : sl.first > st.ipos;
            } else {
                const int64_t i = whole(st.pos);
                done = st.c.direction > 0 ? sl.first + sl.frames <= i - 1 : sl.first > i + 2;
            }
        }
        if (!done) return;
        set_slot_state(sl, SLOT_FREE);
        ++st.consume;
    }
}

// [audio thread] The cue is still what the play started from: its list still
// bound to the name (the same object, by its never reused handle number),
// the cue still in that list, ready, with the same buffer and the same
// install (sequence word). The list is walked before the cue is read: memory
// given back while audio was off (between two renders, say) is gone at once,
// so a record is touched only once it is known to be in the live list. The
// walk costs one step per cue ahead of it in the list (newest first).
bool still_there(const command &c) {
    if (c.list_name == nullptr) return false;
    void *bound = std::atomic_ref<void *>(c.list_name->s_thing).load(std::memory_order_acquire);
    if (bound == nullptr || bound != c.list) return false;
    auto *list = static_cast<cuedex *>(bound);
    if (list->header.o_id != c.list_id) return false;
    if (c.number == 1) {
        if (c.cue != &list->first_cue) return false;
    } else {
        cue_record *q = std::atomic_ref<cue_record *>(list->cues).load(std::memory_order_acquire);
        // Bounded, so that a list relinked into a loop could not hold the
        // audio thread.
        for (int32_t n = 0; q != nullptr && q != c.cue && n < 1000000; ++n) q = next_cue(q);
        if (q != c.cue) return false;
    }
    cue_view v;
    if (!read_cue(c.cue, &v)) return false;
    return v.buffer == c.buffer && v.sequence == c.sequence;
}

// [audio thread]
void end_play(play_state &st, streamer *s, int32_t kind) {
    if (st.gap > 0) post_report(s, REPORT_UNDERRUN, st.c.number, static_cast<int32_t>(st.gap));
    st.gap = 0;
    post_report(s, kind, st.c.number, 0);
    st.playing = false;
    st.stopping = false;
    s->audio_done_gen.store(st.c.gen, std::memory_order_release);
    if (st.after_gen != st.c.gen) {
        // A stop that came while this play faded out: the audio side now
        // runs it (nothing).
        st.c.gen = st.after_gen;
        s->audio_gen.store(st.after_gen, std::memory_order_release);
        s->audio_done_gen.store(st.after_gen, std::memory_order_release);
    }
}

// [audio thread]
void take_command(voice &v) {
    mailbox &box = v.box;
    if ((box.middle.load(std::memory_order_acquire) & 4u) == 0) return;
    const uint32_t old = box.middle.exchange(box.front, std::memory_order_acq_rel);
    box.front = old & 3u;
    const command &c = box.slots[box.front];
    play_state &st = v.st;
    streamer *s = v.stream;
    if (c.kind == CMD_STOP) {
        if (st.playing) {
            st.stopping = true;
            st.after_gen = c.gen;
        } else {
            st.c.gen = c.gen;
            st.after_gen = c.gen;
            s->audio_gen.store(c.gen, std::memory_order_release);
            s->audio_done_gen.store(c.gen, std::memory_order_release);
        }
        return;
    }
    // A new play ends the one under way at once: its first frame is this
    // block's first.
    if (st.playing) end_play(st, s, REPORT_DONE);
    st.c = c;
    st.playing = true;
    st.stopping = false;
    st.after_gen = c.gen;
    st.gap = 0;
    st.fade_in = 0;
    if (c.direction > 0) {
        st.ipos = c.lo;
        st.origin = static_cast<double>(c.lo);
    } else {
        st.ipos = c.hi - 1;
        st.origin = static_cast<double>(c.hi - 1);
    }
    st.outputs = 0;
    st.pos = st.origin;
    s->audio_gen.store(c.gen, std::memory_order_release);
}

// [audio thread] The source position of the k-th output from now. Formed
// from the play's origin each time, never summed up, so that no error
// builds up over a long cue.
inline double position(const play_state &st, int64_t k) {
    return st.origin + static_cast<double>(st.outputs + k) * st.c.speed;
}

inline int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }


// [audio thread] The outputs this block has of the play (n) and the source
// frames [a, b] they need.
int32_t plan_block(const play_state &st, int32_t frames, int64_t &a, int64_t &b) {
    const command &c = st.c;
    if (c.exact) {
        if (c.direction > 0) {
            const int64_t left = c.hi - st.ipos;
            const int32_t n = static_cast<int32_t>(left < frames ? (left > 0 ? left : 0) : frames);
            a = st.ipos;
            b = st.ipos + n - 1;
            return n;
        }
        const int64_t left = st.ipos - c.lo + 1;
        const int32_t n = static_cast<int32_t>(left < frames ? (left > 0 ? left : 0) : frames);
        a = st.ipos - n + 1;
        b = st.ipos;
        return n;
    }
    int32_t n = 0;
    const double lo = static_cast<double>(c.lo), hi = static_cast<double>(c.hi);
    // The positions move one way through a block (a product of a fixed
    // speed and rising counts, then a fixed sum: both round monotonically),
    // so when the first and the last are inside, every one is.
    const double first = position(st, 0), last = position(st, frames - 1);
    if (first >= lo && first < hi && last >= lo && last < hi) n = frames;
    while (n < frames) {
        const double p = position(st, n);
        if (!(p >= lo && p < hi)) break;
        ++n;
    }
    if (n == 0) {
        a = 0;
        b = -1;
        return 0;
    }
    const double p0 = position(st, 0), p1 = position(st, n - 1);
    const int64_t i0 = whole(p0 < p1 ? p0 : p1);
    const int64_t i1 = whole(p0 < p1 ? p1 : p0);
    a = clamp64(i0 - 1, c.lo, c.hi - 1);
    b = clamp64(i1 + 2, c.lo, c.hi - 1);
    return n;
}

// [audio thread] n exact outputs into outs[0..used).
void render_exact(play_state &st, const streamer *s, float **outs, int32_t used, int32_t n) {
    const command &c = st.c;
    float *dst[64];
    if (c.direction > 0) {
        int64_t f = st.ipos;
        for (int32_t k = 0; k < n;) {
            int64_t run = 0;
            const char *p = locate(st, s, f, run, nullptr);
            const int32_t take = static_cast<int32_t>(run < n - k ? run : n - k);
            for (int32_t ch = 0; ch < used; ++ch) dst[ch] = outs[ch] + k;
            decode_planar(c.enc, p, c.sample_size, c.file_channels, take, dst, used, 1);
            k += take;
            f += take;
        }
        st.ipos += n;
    } else {
        const int64_t top = st.ipos;
        for (int64_t f = top - n + 1; f <= top;) {
            int64_t run = 0;
            const char *p = locate(st, s, f, run, nullptr);
            const int32_t take = static_cast<int32_t>(run < top - f + 1 ? run : top - f + 1);
            for (int32_t ch = 0; ch < used; ++ch) dst[ch] = outs[ch] + (top - f);
            decode_planar(c.enc, p, c.sample_size, c.file_channels, take, dst, used, -1);
            f += take;
        }
        st.ipos -= n;
    }
}

// [audio thread] Gathers the source frames [a, b] into scratch, interleaved
// by `used` channels.
void gather(const play_state &st, const streamer *s, int64_t a, int64_t b, float *scratch, int32_t used) {
    const command &c = st.c;
    for (int64_t f = a; f <= b;) {
        int64_t run = 0;
        const char *p = locate(st, s, f, run, nullptr);
        const int32_t take = static_cast<int32_t>(run < b - f + 1 ? run : b - f + 1);
        decode_interleaved(c.enc, p, c.sample_size, c.file_channels, take, scratch, used);
        scratch += static_cast<int64_t>(take) * used;
        f += take;
    }
}

// [audio thread] n interpolated outputs: 4-point, third-order Hermite
// (Catmull-Rom) between the two frames around each position, the frames
// beyond the region's ends taken as its first or last frame. A cubic can
// overshoot between two full-scale samples, so the result is held to
// [-1, 1]: a file that holds no sample outside it gives none.
void render_interpolated(play_state &st, const streamer *s, float **outs, int32_t used, int32_t n,
                         float *scratch) {
    const command &c = st.c;
    for (int32_t k0 = 0; k0 < n; k0 += chunk_frames) {
        const int32_t m = n - k0 < chunk_frames ? n - k0 : chunk_frames;
        const double p0 = position(st, k0), p1 = position(st, k0 + m - 1);
        // scratch frame j is source frame first + j, for every frame the
        // chunk's positions reach; those outside the region repeat its ends.
        const int64_t first = whole(p0 < p1 ? p0 : p1) - 1;
        const int64_t last = whole(p0 < p1 ? p1 : p0) + 2;
        const int64_t a = clamp64(first, c.lo, c.hi - 1);
        const int64_t b = clamp64(last, c.lo, c.hi - 1);
        float *in = scratch + (a - first) * used;
        gather(st, s, a, b, in, used);
        for (int64_t f = first; f < a; ++f)
            for (int32_t ch = 0; ch < used; ++ch) scratch[(f - first) * used + ch] = in[ch];
        const float *end = scratch + (b - first) * used;
        for (int64_t f = b + 1; f <= last; ++f)
            for (int32_t ch = 0; ch < used; ++ch) scratch[(f - first) * used + ch] = end[ch];
        // The four weights of each output first (one polynomial per frame,
        // not per sample), then each channel along them: the outputs of a
        // channel are independent of each other, so their arithmetic
        // overlaps instead of waiting on one chain per sample.
        int32_t at[chunk_frames];
        float w0[chunk_frames], w1[chunk_frames], w2[chunk_frames], w3[chunk_frames];
        // In 32 bits, so that the loop runs on vectors: the positions lie in
        // a file of at most 2^31 bytes, and (double)(a + k) is
        // (double)a + (double)k exactly for counts below 2^53, so every
        // value is what position() and whole() give.
        const double done = static_cast<double>(st.outputs + k0);
        const double origin = st.origin, speed = c.speed;
        const int32_t base = static_cast<int32_t>(first) + 1;
        for (int32_t k = 0; k < m; ++k) {
            const double p = origin + (done + static_cast<double>(k)) * speed;
            const int32_t i = static_cast<int32_t>(p);
            // A position a rounding away from a whole frame leaves a fraction
            // near 1e-13, whose cube is a subnormal float: arithmetic on those
            // runs a hundred times slower. Below 2^-30 the fraction moves no
            // output by more than 2^-30, so it is taken as 0.
            const float f = static_cast<float>(p - static_cast<double>(i));
            // (On the bits, as f >= 0: a float comparison would keep the
            // loop off vectors.)
            const uint32_t bits = std::bit_cast<uint32_t>(f);
            const float t = std::bit_cast<float>(bits & (bits >= 0x30800000u ? ~0u : 0u));
            at[k] = (i - base) * used;
            const float t2 = t * t, t3 = t2 * t;
            w0[k] = t2 - 0.5f * (t + t3);
            w1[k] = 1.0f - 2.5f * t2 + 1.5f * t3;
            w2[k] = 0.5f * t + 2.0f * t2 - 1.5f * t3;
            w3[k] = 0.5f * (t3 - t2);
        }
        // A cubic can overshoot between two full-scale samples: held to
        // [-1, 1], written so as to be one minss and one maxss.
        auto held = [](float v) {
            v = v < 1.0f ? v : 1.0f;
            return v > -1.0f ? v : -1.0f;
        };
        if (used == 2) {
            float *out0 = outs[0] + k0, *out1 = outs[1] + k0;
            for (int32_t k = 0; k < m; ++k) {
                const float *q = scratch + at[k];
                out0[k] = held(w0[k] * q[0] + w1[k] * q[2] + w2[k] * q[4] + w3[k] * q[6]);
                out1[k] = held(w0[k] * q[1] + w1[k] * q[3] + w2[k] * q[5] + w3[k] * q[7]);
            }
        } else {
            for (int32_t ch = 0; ch < used; ++ch) {
                const float *y = scratch + ch;
                float *out = outs[ch] + k0;
                for (int32_t k = 0; k < m; ++k) {
                    const float *q = y + at[k];
                    out[k] = held(w0[k] * q[0] + w1[k] * q[used] + w2[k] * q[2 * used] + w3[k] * q[3 * used]);
                }
            }
        }
    }
    st.outputs += n;
    st.pos = position(st, 0);
}

void zero(float **outs, int32_t n_outs, int32_t from, int32_t frames) {
    if (from >= frames) return;
    for (int32_t ch = 0; ch < n_outs; ++ch)
        std::memset(outs[ch] + from, 0, sizeof(float) * static_cast<size_t>(frames - from));
}

}  // namespace

// [audio thread]
int32_t perform_voice(void *x, voice &v, float **outs, int32_t n_outs, int32_t frames) {
    play_state &st = v.st;
    streamer *s = v.stream;
    if (s == nullptr || frames <= 0) {
        zero(outs, n_outs, 0, frames);
        return PERFORM_DONE;
    }
    // Taking a command, handing back slots and seeing a cue vanish change
    // nothing a call again for this block would do otherwise, so they may
    // come before a PERFORM_WAIT.
    take_command(v);
    release_slots(st, s);
    if (!st.playing) {
        zero(outs, n_outs, 0, frames);
        return PERFORM_DONE;
    }
    if (!still_there(st.c)) {
        // Nothing of the cue may be read now: its buffers may be gone. The
        // outlets fade from their last samples to silence within this block.
        const int32_t len = frames < fade_frames ? frames : fade_frames;
        const int32_t used = st.c.file_channels < n_outs ? st.c.file_channels : n_outs;
        zero(outs, n_outs, 0, frames);
        for (int32_t ch = 0; ch < used; ++ch)
            for (int32_t k = 0; k < len; ++k)
                outs[ch][k] = st.last[ch] * (1.0f - static_cast<float>(k + 1) / static_cast<float>(len + 1));
        end_play(st, s, st.stopping ? REPORT_DONE : REPORT_VANISHED);
        release_slots(st, s);
        return PERFORM_DONE;
    }

    int64_t a = 0, b = -1;
    const int32_t n = plan_block(st, frames, a, b);
    bool failed = false;
    if (n > 0 && !covered(st, s, a, b, &failed)) {
        if (st.stopping || failed) {
            // Nothing left to fade (or no more to come): the cue ends in
            // silence now.
            if (!st.stopping) post_report(s, REPORT_READ_ERROR, st.c.number, 0);
            end_play(st, s, REPORT_DONE);
            release_slots(st, s);
            zero(outs, n_outs, 0, frames);
            return PERFORM_DONE;
        }
        if (sys_getoffline() != 0) return PERFORM_WAIT;
        // Late in real time: silence, counted; the play waits where it is
        // and fades back in when its frames are there.
        zero(outs, n_outs, 0, frames);
        for (float &l : st.last) l = 0.0f;
        st.gap += frames;
        signal_underrun(x, frames);
        return PERFORM_DONE;
    }
    if (st.gap > 0) {
        post_report(s, REPORT_UNDERRUN, st.c.number, static_cast<int32_t>(st.gap));
        st.gap = 0;
        st.fade_in = fade_frames;
    }

    const int32_t used = st.c.file_channels < n_outs ? st.c.file_channels : n_outs;
    if (n > 0) {
        if (st.c.exact) render_exact(st, s, outs, used, n);
        else if (used <= 2) {
            // A stereo or mono play gathers on the stack, which the players
            // before it have just used, instead of into its own cold buffer.
            float near[gather_frames * 2];
            render_interpolated(st, s, outs, used, n, near);
        } else {
            render_interpolated(st, s, outs, used, n, v.scratch);
        }
    }
    zero(outs, used, n, frames);
    zero(outs + used, n_outs - used, 0, frames);

    for (int32_t k = 0; st.fade_in > 0 && k < n; ++k, --st.fade_in) {
        const float g = 1.0f - static_cast<float>(st.fade_in) / static_cast<float>(fade_frames + 1);
        for (int32_t ch = 0; ch < used; ++ch) outs[ch][k] *= g;
    }
    if (st.stopping) {
        const int32_t len = n < fade_frames ? n : fade_frames;
        for (int32_t k = 0; k < n; ++k) {
            const float g = k < len ? 1.0f - static_cast<float>(k + 1) / static_cast<float>(len + 1) : 0.0f;
            for (int32_t ch = 0; ch < used; ++ch) outs[ch][k] *= g;
        }
        end_play(st, s, REPORT_DONE);
    } else {
        bool ended = n < frames;
        if (!ended) {
            int64_t na = 0, nb = -1;
            ended = plan_block(st, 1, na, nb) == 0;
        }
        if (ended) end_play(st, s, REPORT_DONE);
    }
    for (int32_t ch = 0; ch < used; ++ch) st.last[ch] = st.playing ? outs[ch][frames - 1] : 0.0f;
    release_slots(st, s);
    return PERFORM_DONE;
}

}  // namespace player
