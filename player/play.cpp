// The play room (see play.h).
#include "player/play.h"

#include <cmath>
#include <cstring>

#include "player/cue_watch.h"
#include "host/audio.h"
#include "player/kernels.h"

namespace player {
namespace {

// floor for positions, which are never below 0: a truncation, where
// std::floor may be a call into the C library.
inline int64_t whole(double p) { return static_cast<int64_t>(p); }

inline int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

void zero(float *const *outs, int32_t used, int32_t from, int32_t n) {
    if (from >= n) return;
    for (int32_t ch = 0; ch < used; ++ch)
        std::memset(outs[ch] + from, 0, sizeof(float) * static_cast<size_t>(n - from));
}

// The position of the k-th output from now (interpolated plays).
inline double position(const play &p, int64_t k) {
    return p.origin + static_cast<double>(p.outputs + k) * p.speed;
}

// Whether a position lies before the play's end. Forward, a position
// between the last frame and the end weighs the last frame with the frames
// beyond it (taken as the last); backward, the file's positions stop at the
// region's first frame, which is read index length - 1.
inline bool inside(const play &p, double u) {
    if (p.length == INT64_MAX) return true;
    const double end = static_cast<double>(p.length);
    return p.c.order.direction > 0 ? u < end : u <= end - 1;
}

// How many of the next n outputs lie before the play's end, and the read
// indices [a, b] they need.
int32_t plan_frames(const play &p, int32_t n, int64_t &a, int64_t &b) {
    if (p.exact) {
        const int64_t left = p.length - p.ipos;
        const int32_t m = static_cast<int32_t>(left < n ? (left > 0 ? left : 0) : n);
        a = p.ipos;
        b = p.ipos + m - 1;
        return m;
    }
    int32_t m = 0;
    // The positions rise through a block (a product of a fixed speed and
    // rising counts, then a fixed sum: both round monotonically), so when
    // the last is inside, every one is.
    if (inside(p, position(p, n - 1))) m = n;
    while (m < n && inside(p, position(p, m))) ++m;
    if (m == 0) {
        a = 0;
        b = -1;
        return 0;
    }
    const int64_t last = p.length == INT64_MAX ? INT64_MAX - 1 : p.length - 1;
    a = clamp64(whole(position(p, 0)) - p.taps_before, 0, last);
    b = clamp64(whole(position(p, m - 1)) + p.taps_after, 0, last);
    return m;
}

void render_exact(play &p, const streamer *s, float *const *outs, int32_t used, int32_t m) {
    const play_spec &c = p.c;
    float *dst[64];
    int64_t r = p.ipos;
    for (int32_t k = 0; k < m;) {
        located at;
        locate(s, p.gen, c.head, c.frame_size, r, &at, &p.hint);
        const int32_t take = static_cast<int32_t>(at.run < m - k ? at.run : m - k);
        if (at.step > 0) {
            for (int32_t ch = 0; ch < used; ++ch) dst[ch] = outs[ch] + k;
            decode_planar(c.enc, at.p, c.sample_size, c.file_channels, take, dst, used, 1);
        } else {
            const char *q = at.p - static_cast<int64_t>(take - 1) * c.frame_size;
            for (int32_t ch = 0; ch < used; ++ch) dst[ch] = outs[ch] + k + take - 1;
            decode_planar(c.enc, q, c.sample_size, c.file_channels, take, dst, used, -1);
        }
        k += take;
        r += take;
    }
    p.ipos += m;
}

// Read indices [a, b] into window, interleaved by `used` channels, in the
// order the play meets them.
void gather(play &p, const streamer *s, int64_t a, int64_t b, float *window, int32_t used) {
    const play_spec &c = p.c;
    for (int64_t r = a; r <= b;) {
        located at;
        locate(s, p.gen, c.head, c.frame_size, r, &at, &p.hint);
        const int32_t take = static_cast<int32_t>(at.run < b - r + 1 ? at.run : b - r + 1);
        if (at.step > 0) {
            decode_interleaved(c.enc, at.p, c.sample_size, c.file_channels, take, window, used);
        } else {
            const char *q = at.p - static_cast<int64_t>(take - 1) * c.frame_size;
            decode_interleaved_reversed(c.enc, q, c.sample_size, c.file_channels, take,
                                        window + static_cast<int64_t>(take - 1) * used, used);
        }
        window += static_cast<int64_t>(take) * used;
        r += take;
    }
}

// m interpolated outputs: the kernel weighs a window of the frames around
// each chunk's positions, the frames beyond the play's ends taken as its
// first or last frame.
void render_interpolated(play &p, const streamer *s, float *const *outs, int32_t used, int32_t m, float *window) {
    const int64_t last_r = p.length == INT64_MAX ? INT64_MAX - 1 : p.length - 1;
    double pos[chunk_frames];
    for (int32_t k0 = 0; k0 < m; k0 += chunk_frames) {
        const int32_t mm = m - k0 < chunk_frames ? m - k0 : chunk_frames;
        const double p0 = position(p, k0), p1 = position(p, k0 + mm - 1);
        // window frame j is read index first + j, for every frame the
        // chunk's positions reach.
        const int64_t first = whole(p0) - p.taps_before;
        const int64_t last = whole(p1) + p.taps_after;
        const int64_t a = clamp64(first, 0, last_r);
        const int64_t b = clamp64(last, 0, last_r);
        float *in = window + (a - first) * used;
        gather(p, s, a, b, in, used);
        for (int64_t f = first; f < a; ++f)
            for (int32_t ch = 0; ch < used; ++ch) window[(f - first) * used + ch] = in[ch];
        const float *end = window + (b - first) * used;
        for (int64_t f = b + 1; f <= last; ++f)
            for (int32_t ch = 0; ch < used; ++ch) window[(f - first) * used + ch] = end[ch];
        // Positions within the window: p - first is exact for the whole part
        // (both below 2^53), so the kernel's floor is floor(p) - first.
        const double base = static_cast<double>(first);
        const double done = static_cast<double>(p.outputs + k0);
        for (int32_t k = 0; k < mm; ++k) pos[k] = (p.origin + (done + static_cast<double>(k)) * p.speed) - base;
        float *o[64];
        for (int32_t ch = 0; ch < used; ++ch) o[ch] = outs[ch] + k0;
        resample_request rq;
        rq.src = window;
        rq.channels = used;
        rq.src_frames = static_cast<int32_t>(last - first + 1);
        rq.pos = pos;
        rq.n = mm;
        rq.speed = p.speed;
        rq.outs = o;
        rq.n_outs = used;
        p.kernel->render(rq);
    }
    p.outputs += m;
}

}  // namespace

// [audio thread]
void play_start(play &p, const play_spec &spec, uint32_t gen) {
    p.c = spec;
    p.gen = gen;
    p.state = PLAY_RUNNING;
    p.end_kind = REPORT_DONE;
    p.changes = spec.changes;
    p.rated = false;
    p.kernel = &kernel_for(spec.kernel);
    p.length = order_length(spec.order);
    p.ipos = 0;
    p.origin = 0;
    p.outputs = 0;
    p.gap = 0;
    p.declick = min_declick_frames;
    p.fade = ramp{};
    for (float &l : p.last) l = 0.0f;
}

namespace {

// [audio thread] The speed at the engine's rate now, and what follows from
// it: the copy or the kernel with its taps, the declick time.
void take_rate(play &p) {
    double rate = sys_getsr();
    if (!(rate > 0)) rate = 44100;
    double speed = std::fabs(p.c.rate_speed) / rate;
    if (!(speed > 0)) speed = 1.0;
    if (speed > max_speed) speed = max_speed;
    p.speed = speed;
    p.exact = speed == 1.0;
    // The kernel's taps at this play's speed: the sinc's grow with the speed
    // above 1, and a play at 0.9 need not gather the frames one at 4 would.
    p.taps_before = p.exact ? 0 : p.kernel->taps_before(speed);
    p.taps_after = p.exact ? 0 : p.kernel->taps_after(speed);
    if (p.taps_before > max_taps) p.taps_before = max_taps;
    if (p.taps_after > max_taps) p.taps_after = max_taps;
    p.declick = declick_frames(rate);
    p.rated = true;
}

}  // namespace

// [audio thread]
void play_end(play &p, int32_t kind, block_effects &fx) {
    if (p.state == PLAY_IDLE) return;
    if (p.gap > 0) fx.add(REPORT_UNDERRUN, p.c.number, static_cast<int32_t>(p.gap));
    p.gap = 0;
    fx.add(kind, p.c.number, 0);
    if (!fx.ended || gen_before(fx.ended_gen, p.gen)) fx.ended_gen = p.gen;
    fx.ended = true;
    p.state = PLAY_IDLE;
}

// [audio thread]
void play_fade_out(play &p, int32_t frames, int32_t kind, block_effects &fx) {
    switch (p.state) {
    case PLAY_IDLE: return;
    case PLAY_PAUSED: play_end(p, kind, fx); return;
    case PLAY_VANISHING: return;  // says vanished when its fall ends
    default: break;
    }
    p.state = PLAY_ENDING;
    p.end_kind = kind;
    p.fade.go(0.0f, frames > 0 ? frames : p.declick);
}

// [audio thread]
void play_pause(play &p) {
    if (p.state != PLAY_RUNNING) return;
    p.state = PLAY_PAUSING;
    p.fade.go(0.0f, p.declick);
}

// [audio thread]
void play_resume(play &p) {
    if (p.state != PLAY_PAUSED && p.state != PLAY_PAUSING) return;
    p.state = PLAY_RUNNING;
    p.fade.go(1.0f, p.declick);
}

// [audio thread]
bool play_render(play &p, const streamer *s, float *const *outs, int32_t used, int32_t n, float *window,
                 bool offline, block_effects &fx) {
    if (p.state == PLAY_IDLE || p.state == PLAY_PAUSED) {
        zero(outs, used, 0, n);
        return true;
    }
    if (!p.rated) take_rate(p);
    if (p.state != PLAY_VANISHING && !cue_still_there(&p.changes, p.c)) {
        // Nothing of the cue may be read now: its buffers may be gone.
        p.end_kind = p.state == PLAY_ENDING ? p.end_kind : REPORT_VANISHED;
        p.state = PLAY_VANISHING;
        p.fade.go(0.0f, p.declick);
    }
    if (p.state == PLAY_VANISHING) {
        int32_t k = 0;
        for (; k < n && p.fade.moving(); ++k) {
            const float g = p.fade.next();
            for (int32_t ch = 0; ch < used; ++ch) outs[ch][k] = p.last[ch] * g;
        }
        zero(outs, used, k, n);
        fx.frame = fx.base + k;
        if (!p.fade.moving()) play_end(p, p.end_kind, fx);
        return true;
    }

    const bool fading_to_zero = p.state == PLAY_ENDING || p.state == PLAY_PAUSING;
    int32_t n_fade = n;
    if (fading_to_zero) {
        const int32_t left = p.fade.len - p.fade.done;
        n_fade = left < n ? left : n;
    }
    int64_t a = 0, b = -1;
    const int32_t m = n_fade > 0 ? plan_frames(p, n_fade, a, b) : 0;
    bool failed = false;
    if (m > 0 && !covered(s, p.gen, p.c.head, p.c.frame_size, a, b, &failed, &p.hint)) {
        if (failed || p.state == PLAY_ENDING) {
            // No more to come (or nothing left to fade): the play ends in
            // silence now.
            if (failed) fx.add(REPORT_READ_ERROR, p.c.number, 0);
            play_end(p, failed ? REPORT_DONE : p.end_kind, fx);
            zero(outs, used, 0, n);
            return true;
        }
        if (offline) return false;
        // Late in real time: silence, counted; the play waits where it is
        // and fades back in when its frames are there.
        zero(outs, used, 0, n);
        if (p.state == PLAY_PAUSING) {
            p.state = PLAY_PAUSED;
            p.fade.go(0.0f, 0);
            return true;
        }
        p.gap += n;
        fx.silent += n;
        p.fade.go(0.0f, 0);
        for (float &l : p.last) l = 0.0f;
        return true;
    }
    fx.frame = fx.base;
    if (p.gap > 0) {
        fx.add(REPORT_UNDERRUN, p.c.number, static_cast<int32_t>(p.gap));
        p.gap = 0;
        if (p.state == PLAY_RUNNING) p.fade.go(1.0f, p.declick);
    }
    if (m > 0) {
        if (p.exact) render_exact(p, s, outs, used, m);
        else render_interpolated(p, s, outs, used, m, window);
        for (int32_t ch = 0; ch < used; ++ch) p.last[ch] = outs[ch][m - 1];
        p.fade.apply(outs, used, m);
    }
    zero(outs, used, m, n);
    fx.frame = fx.base + m;

    if (fading_to_zero && !p.fade.moving()) {
        if (p.state == PLAY_ENDING) play_end(p, p.end_kind, fx);
        else p.state = PLAY_PAUSED;
        return true;
    }
    const bool at_end = p.exact ? p.ipos >= p.length : !inside(p, position(p, 0));
    if (at_end) play_end(p, fading_to_zero && p.state == PLAY_ENDING ? p.end_kind : REPORT_DONE, fx);
    return true;
}

// [audio thread]
int64_t play_keep_from(const play &p) {
    if (p.state == PLAY_IDLE) return INT64_MAX;
    if (!p.rated) return 0;
    if (p.exact) return p.ipos;
    const int64_t i = whole(position(p, 0)) - p.taps_before;
    return i > 0 ? i : 0;
}

}  // namespace player
