// The play room (see play.h).
#include "player/play.h"

#include <cmath>
#include <cstring>

#include "player/cue_watch.h"
#include "host/audio.h"
#include "player/kernels.h"
#include "player/prefetch.h"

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

// Whether a position lies before the play's end. Forward, a position
// between the last frame and the end weighs the last frame with the frames
// beyond it (taken as the last); backward, the file's positions stop at the
// region's first frame, which is read index length - 1.
inline bool inside(const play &p, double u) {
    if (p.length == INT64_MAX) return true;
    const double end = static_cast<double>(p.length);
    return p.c.order.direction > 0 ? u < end : u <= end - 1;
}

// Outputs left before the play's end, from the next one on (INT64_MAX for a
// loop).
int64_t outputs_left(const play &p) {
    if (p.length == INT64_MAX) return INT64_MAX;
    if (p.exact) return p.length - p.ipos;
    const double left = (static_cast<double>(p.length) - play_position(p, 0)) / p.speed;
    return left > 0 ? static_cast<int64_t>(std::ceil(left)) : 0;
}

// The fade in and out over frames [0, m) of a block just made, the fade out
// starting on its frame.
void apply_shape(play &p, float *const *outs, int32_t used, int32_t m, int64_t left_before) {
    int32_t from = 0;
    if (p.out_frames > 0 && left_before != INT64_MAX) {
        const int64_t start = left_before - p.out_frames;  // the block's frame the fade out starts on
        if (start < m) {
            const int32_t s0 = start > 0 ? static_cast<int32_t>(start) : 0;
            p.shape.apply(outs, used, s0);
            const int64_t len = start >= 0 ? p.out_frames : p.out_frames + start;
            p.shape.go(0.0f, static_cast<int32_t>(len > 0 ? len : 0));
            p.out_frames = 0;
            float *rest[64] = {};
            for (int32_t ch = 0; ch < used; ++ch) rest[ch] = outs[ch] + s0;
            p.shape.apply(rest, used, m - s0);
            return;
        }
    }
    p.shape.apply(outs, used, m - from);
}

// The frames the kernel reaches before and after floor(pos) at the play's
// speed now, within what the play keeps and reads ahead (sized for its
// highest speed): the sinc's grow with the speed, so a play at 0.9 reaches
// 48 frames around its positions, not the 384 of speed 4.
void kernel_reach(const play &p, int32_t &before, int32_t &after) {
    before = p.kernel->taps_before(p.speed);
    after = p.kernel->taps_after(p.speed);
    if (before > p.taps_before) before = p.taps_before;
    if (after > p.taps_after) after = p.taps_after;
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
    if (inside(p, play_position(p, n - 1))) m = n;
    while (m < n && inside(p, play_position(p, m))) ++m;
    if (m == 0) {
        a = 0;
        b = -1;
        return 0;
    }
    // The frames the kernel reaches at the play's speed now, not those its
    // widest would (what the play keeps and reads ahead is sized for that):
    // late in real time, a block whose outputs all have their frames is
    // not late, and taken as late it faded out and went on silent, its
    // outputs neither heard nor counted.
    int32_t before, after;
    kernel_reach(p, before, after);
    const int64_t last = p.length == INT64_MAX ? INT64_MAX - 1 : p.length - 1;
    a = clamp64(whole(play_position(p, 0)) - before, 0, last);
    b = clamp64(whole(play_position(p, m - 1)) + after, 0, last);
    return m;
}

// Read index r through the run the play found last, if that run holds it and
// is still good (play::run_first). [audio thread]
bool in_run(const play &p, const streamer *s, int64_t r, located *out) {
    if (r < p.run_first || r >= p.run_end || p.run_epoch != p.epoch ||
        p.run_frees != s->frees.load(std::memory_order_acquire))
        return false;
    const int64_t j = r - p.run_first;
    out->step = p.run_step;
    out->run = p.run_end - r;
    out->p = p.run_step > 0 ? p.run_p + j * p.c.frame_size : p.run_p - j * p.c.frame_size;
    return true;
}

// locate for the play's own frames: through the run it found last, else
// through its head and slots, the run found kept for the next look (most
// looks of a block, and of the next, fall in the same run). [audio thread]
int32_t play_locate(play &p, const streamer *s, int64_t r, located *out) {
    if (in_run(p, s, r, out)) return LOCATE_FOUND;
    // Read before the look: a slot given back after it shows as a change.
    const uint32_t frees = s->frees.load(std::memory_order_acquire);
    const int32_t found = locate(s, play_key(p), p.c.head, p.c.frame_size, r, out, &p.hint);
    if (found == LOCATE_FOUND) {
        p.run_p = out->p;
        p.run_first = r;
        p.run_end = r + out->run;
        p.run_step = out->step;
        p.run_frees = frees;
        p.run_epoch = p.epoch;
    }
    return found;
}

// covered for the play's own frames, through play_locate. [audio thread]
bool play_covered(play &p, const streamer *s, int64_t a, int64_t b, bool *failed) {
    for (int64_t r = a; r <= b;) {
        located at;
        const int32_t found = play_locate(p, s, r, &at);
        if (found != LOCATE_FOUND) {
            if (found == LOCATE_FAILED) *failed = true;
            return false;
        }
        r += at.run;
    }
    return true;
}

// Asks the cache for the bytes of `take` frames of a run from its j-th on
// (none: nothing, and no address before the run is formed); the run is
// noted in `note` (null: a warm-up's, for this block, or a run after the
// next block's first). [audio thread]
void prefetch_run(const play_request &c, const located &at, int64_t j, int64_t take, play *note) {
    if (take <= 0) return;
    const char *q = at.step > 0 ? at.p + j * c.frame_size : at.p - (j + take - 1) * c.frame_size;
    const int64_t bytes = take * c.frame_size;
    if (note != nullptr) {
        note->next_at = q;
        note->next_bytes = static_cast<int32_t>(bytes < 4096 ? bytes : 4096);
    }
    prefetch_span(q, bytes);
}

// Asks the cache for the bytes of read indices [r, r + n) that are already
// in a slot or the head, so that the next block's first loads do not wait on
// memory: a slot was written by a read on another core, maybe a second ago,
// and a block touches too few of its lines for the hardware to notice. Only a
// hint: nothing is loaded, and a frame not yet read is left alone.
// [audio thread]
void prefetch_frames(const play &p, const streamer *s, int64_t r, int64_t n, play *note) {
    const play_request &c = p.c;
    int32_t hint = p.hint;
    for (int64_t done = 0; done < n;) {
        located at;
        if (!in_run(p, s, r + done, &at) &&
            locate(s, play_key(p), c.head, c.frame_size, r + done, &at, &hint) != LOCATE_FOUND)
            return;
        const int64_t take = at.run < n - done ? at.run : n - done;
        prefetch_run(c, at, 0, take, note);
        note = nullptr;
        done += take;
    }
}

// decode_run's other cases (below). [audio thread]
void decode_run_any(const play_request &c, const located &at, float *const *outs, int32_t used, int32_t k,
                    int32_t take) {
    float *dst[64];
    if (at.step > 0) {
        for (int32_t ch = 0; ch < used; ++ch) dst[ch] = outs[ch] + k;
        decode_planar(c.enc, at.p, c.sample_size, c.file_channels, take, dst, used, 1);
    } else {
        const char *q = at.p - static_cast<int64_t>(take - 1) * c.frame_size;
        for (int32_t ch = 0; ch < used; ++ch) dst[ch] = outs[ch] + k + take - 1;
        decode_planar(c.enc, q, c.sample_size, c.file_channels, take, dst, used, -1);
    }
}

// The first `take` frames of a run to outputs [k, k + take). Inline for its
// stereo forward case, most blocks' (in the plain block it was a call of
// its own): the two pointers without a loop, whose vectorised set-up cost
// more than the two stores. [audio thread]
inline void decode_run(const play_request &c, const located &at, float *const *outs, int32_t used, int32_t k,
                       int32_t take) {
    if (at.step > 0 && used == 2) {
        float *const two[2] = {outs[0] + k, outs[1] + k};
        decode_planar(c.enc, at.p, c.sample_size, c.file_channels, take, two, 2, 1);
        return;
    }
    decode_run_any(c, at, outs, used, k, take);
}

// An exact play moved on by the m frames it just made; the cache asked for
// the frames of the next m, from the run the block's frames lay in when that
// holds them too (`first`, found where the block began; null: not one run),
// and, when that run holds them, for the m after those. Two blocks, not
// one: asked for a block ahead, the frames of a slot were at times still on
// their way from memory when the next block's first loads wanted them (a
// third of a stream's time at 256 streams went to those loads); the block
// after next, asked for now, has a whole block to come. In runs on a busy
// machine that took 8 to 22% off cuehost's user time at speed 1, in quieter
// ones it changed nothing that could be measured; it costs a few hints a
// block. Only from the run at hand, so that no block looks anything up for
// it. Further ahead did no better, and at 0.9, where a block's window is
// twice as wide, asking for two blocks' windows at 1024 streams pushed out
// of the cache more than it brought in, so the interpolated plays still ask
// for one.
void advance_exact(play &p, const streamer *s, int32_t m, const located *first) {
    p.ipos += m;
    const int64_t left = p.length - p.ipos;
    const int64_t next = left < m ? left : m;
    if (first != nullptr && first->run >= m + next) {
        prefetch_run(p.c, *first, m, next, &p);
        const int64_t after = left - next < m ? left - next : m;
        if (after > 0 && first->run >= m + next + after) prefetch_run(p.c, *first, m + next, after, nullptr);
    } else {
        prefetch_frames(p, s, p.ipos, next, &p);
    }
    p.asked_from = p.ipos;
}

void render_exact(play &p, const streamer *s, float *const *outs, int32_t used, int32_t m) {
    int64_t r = p.ipos;
    located first;
    for (int32_t k = 0; k < m;) {
        located at;
        play_locate(p, s, r, &at);
        const int32_t take = static_cast<int32_t>(at.run < m - k ? at.run : m - k);
        decode_run(p.c, at, outs, used, k, take);
        if (k == 0) first = at;
        k += take;
        r += take;
    }
    advance_exact(p, s, m, m > 0 && first.run >= m ? &first : nullptr);
}

// Read indices [a, b] into window, interleaved by `used` channels, in the
// order the play meets them.
void gather(play &p, const streamer *s, int64_t a, int64_t b, float *window, int32_t used) {
    const play_request &c = p.c;
    for (int64_t r = a; r <= b;) {
        located at;
        play_locate(p, s, r, &at);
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

// [audio thread] The positions of outputs done .. done + n - 1 within a
// window whose first frame is read index `base`. Each is the same three
// operations in doubles, none fused, so a position is the same bits
// whichever instruction set works it out; with AVX2, four at a time (the
// baseline's two at a time were 4 instructions an output at speed 0.9).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void chunk_positions(double *pos, int32_t n, double origin, double done, double speed, double base) {
    for (int32_t k = 0; k < n; ++k) pos[k] = (origin + (done + static_cast<double>(k)) * speed) - base;
}

// m interpolated outputs: the kernel weighs a window of the frames around
// each chunk's positions, the frames beyond the play's ends taken as its
// first or last frame.
void render_interpolated(play &p, const streamer *s, float *const *outs, int32_t used, int32_t m, float *window) {
    const int64_t last_r = p.length == INT64_MAX ? INT64_MAX - 1 : p.length - 1;
    double pos[chunk_frames];
    for (int32_t k0 = 0; k0 < m; k0 += chunk_frames) {
        const int32_t mm = m - k0 < chunk_frames ? m - k0 : chunk_frames;
        const double p0 = play_position(p, k0), p1 = play_position(p, k0 + mm - 1);
        // window frame j is read index first + j, for every frame the
        // chunk's positions reach with the kernel's taps at this speed
        int32_t before, after;
        kernel_reach(p, before, after);
        const int64_t first = whole(p0) - before;
        const int64_t last = whole(p1) + after;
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
        chunk_positions(pos, mm, p.origin, done, p.speed, base);
        float *o[64];
        if (used == 2) {
            o[0] = outs[0] + k0;
            o[1] = outs[1] + k0;
        } else {
            for (int32_t ch = 0; ch < used; ++ch) o[ch] = outs[ch] + k0;
        }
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
    // the frames the next block's window will reach: about as many again as
    // this block's, from where the play now is (before or after, by the
    // direction of its reads)
    if (m > 0) {
        int32_t before, after;
        kernel_reach(p, before, after);
        const int64_t reach = whole(play_position(p, m - 1)) - whole(play_position(p, 0)) + 1 + before + after;
        const int64_t at = whole(play_position(p, 0)) - before;
        const int64_t a = clamp64(at, 0, last_r), b = clamp64(at + reach - 1, 0, last_r);
        if (b >= a) prefetch_frames(p, s, a, b - a + 1, &p);
    }
}

}  // namespace

// [audio thread]
void play_start(play &p, const play_request &request, uint32_t gen) {
    p.c = request;
    p.gen = gen;
    p.state = PLAY_RUNNING;
    p.end_kind = REPORT_DONE;
    p.changes = request.changes;
    p.rated = false;
    p.factor = 1.0;
    p.glide_len = p.glide_done = 0;
    p.kernel = &kernel_for(request.kernel);
    p.length = order_length(request.order);
    p.ord = p.prev = request.order;
    p.ord_r = p.prev_r = 0;
    p.epoch = 0;
    for (int64_t &e : p.ends) e = INT64_MAX;
    p.ipos = 0;
    p.asked_from = -1;
    p.run_first = p.run_end = 0;
    p.origin = 0;
    p.outputs = 0;
    p.gap = 0;
    p.declick = min_declick_frames;
    p.fade = ramp{};
    p.shape = ramp{};
    p.out_frames = 0;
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
    p.base_speed = speed;
    speed *= p.factor;
    if (speed > max_speed) speed = max_speed;
    p.speed = speed;
    p.exact = speed == 1.0;
    p.taps_before = p.exact ? 0 : p.kernel->taps_before(max_speed);
    p.taps_after = p.exact ? 0 : p.kernel->taps_after(max_speed);
    if (p.taps_before > max_taps) p.taps_before = max_taps;
    if (p.taps_after > max_taps) p.taps_after = max_taps;
    p.declick = declick_frames(rate);
    // Fade in from the first frame; the fade out starts where as many
    // outputs are left as it lasts, so that it ends on the last frame.
    int32_t in = ms_frames(p.c.fade_in_ms, rate, false);
    if (p.c.declick_in && in < p.declick) in = p.declick;
    if (in > 0) {
        p.shape.value = 0.0f;
        p.shape.go(1.0f, in);
    }
    p.out_frames = ms_frames(p.c.fade_out_ms, rate, false);
    p.rated = true;
}

}  // namespace

// [audio thread]
void play_end(play &p, int32_t kind, block_effects &fx) {
    if (p.state == PLAY_IDLE) return;
    if (p.gap > 0) fx.add(REPORT_UNDERRUN, p.c.number, p.gap);
    p.gap = 0;
    // A done or vanished carries the play's number, for the class to know
    // which play ended.
    if (kind >= 0) fx.add(kind, p.c.number, p.gen);
    const int32_t i = p.stream & 1;
    if (!fx.ended[i] || gen_before(fx.ended_gen[i], p.gen)) fx.ended_gen[i] = p.gen;
    fx.ended[i] = true;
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

namespace {

// [audio thread] The read index the play needs next (its window's far end
// for the kernel).
int64_t needed_next(const play &p) {
    if (!p.rated) return 0;
    if (p.exact) return p.ipos;
    return static_cast<int64_t>(play_position(p, 0)) + p.taps_after + 1;
}

// [audio thread] The play meets `o` from read index w on: a new epoch, the
// head kept below w, and the pump told.
void change_order(play &p, int64_t w, const source_order &o, block_effects &fx) {
    p.prev = p.ord;
    p.prev_r = p.ord_r;
    p.ord = o;
    p.ord_r = w;
    p.ends[p.epoch & 3] = w;
    ++p.epoch;
    p.ends[p.epoch & 3] = INT64_MAX;
    if (p.c.head.frames > w) {
        if (p.c.head.step < 0) p.c.head.data += (p.c.head.frames - w) * p.c.frame_size;
        p.c.head.frames = w;
    }
    const int64_t rest = order_length(o);
    p.length = rest == INT64_MAX ? INT64_MAX : w + rest;
    fx.replan = true;
    fx.replan_stream = p.stream;
    fx.replan_gen = p.gen;
    fx.replan_epoch = p.epoch;
    fx.replan_r = w;
    fx.replan_f = o.start;
    fx.replan_loop = o.loop;
    fx.replan_lo = o.loop_lo;
    fx.replan_hi = o.loop_hi;
}

}  // namespace

// [audio thread]
bool play_change_pending(const play &p) { return p.epoch != 0 && needed_next(p) < p.ord_r; }

// [audio thread]
void play_set_loop(play &p, bool on, int64_t loop_lo, int64_t loop_hi, block_effects &fx) {
    if (p.state == PLAY_IDLE) return;
    const source_order &o = p.ord;
    const int64_t at = needed_next(p) > p.ord_r ? needed_next(p) - p.ord_r : 0;  // within ord
    if (!on) {
        if (p.length != INT64_MAX || !o.loop) return;
        // The read indices (within ord) at which it wraps: the first pass's
        // end, then every loop's length after it; the pass under way is the
        // one the frame it needs next belongs to.
        const int64_t first = o.direction > 0 ? o.loop_hi - o.start : o.start - o.loop_lo + 1;
        const int64_t span = o.loop_hi - o.loop_lo;
        if (first <= 0 || span <= 0) return;
        int64_t w = first;
        if (at >= first) w = first + ((at - first) / span + 1) * span;
        if (at >= first && (at - first) % span == 0) w = at;
        source_order rest = o;
        rest.loop = false;
        rest.start = o.direction > 0 ? o.loop_hi : o.loop_lo - 1;
        const bool more = o.direction > 0 ? rest.start < o.hi : rest.start >= o.lo;
        if (!more) {
            p.length = p.ord_r + w;  // the loop ends with the region: nothing more to read
            p.ord.loop = false;
            return;
        }
        change_order(p, p.ord_r + w, rest, fx);
        return;
    }
    if (o.loop || p.length == INT64_MAX || !(loop_hi > loop_lo)) return;
    // Not looping: the frame the play needs next, and where it meets the
    // loop's far end (or the region's, when it is past it).
    const int64_t f = order_frame(o, at);
    int64_t w = 0;
    if (o.direction > 0) w = f < loop_hi ? loop_hi - o.start : o.hi - o.start;
    else w = f >= loop_lo ? o.start - loop_lo + 1 : o.start - o.lo + 1;
    if (w < at) w = at;
    // Never past the region's end: the frame needed next is found with the
    // widest kernel's taps, which on a short region at a slow speed reach
    // beyond its end, where there are no frames of the order it leaves to
    // read (its window there holds copies of its last frame, none read):
    // the loop takes over from the region's end.
    const int64_t region_left = o.direction > 0 ? o.hi - o.start : o.start - o.lo + 1;
    if (w > region_left) w = region_left;
    source_order looped = o;
    looped.loop = true;
    looped.loop_lo = loop_lo;
    looped.loop_hi = loop_hi;
    looped.start = o.direction > 0 ? loop_lo : loop_hi - 1;
    change_order(p, p.ord_r + w, looped, fx);
}

namespace {

// [audio thread] The speed from the next output on; the position model is
// anchored again where the play is, and turns from a copy to the kernel
// (or back, on a whole position at speed 1).
void change_speed(play &p, double speed) {
    if (speed > max_speed) speed = max_speed;
    if (!(speed > 0)) return;
    if (speed == p.speed) return;
    if (p.exact) {
        p.origin = static_cast<double>(p.ipos);
        p.outputs = 0;
        p.exact = false;
        p.taps_before = p.kernel->taps_before(max_speed);
        p.taps_after = p.kernel->taps_after(max_speed);
        if (p.taps_before > max_taps) p.taps_before = max_taps;
        if (p.taps_after > max_taps) p.taps_after = max_taps;
    } else {
        p.origin = play_position(p, 0);
        p.outputs = 0;
    }
    p.speed = speed;
    if (speed == 1.0 && p.origin == static_cast<double>(static_cast<int64_t>(p.origin))) {
        p.exact = true;
        p.ipos = static_cast<int64_t>(p.origin);
        p.taps_before = p.taps_after = 0;
    }
}

}  // namespace

// [audio thread]
void play_set_speed(play &p, double f, int32_t frames) {
    if (!(f > 0)) return;
    p.factor = f;
    if (!p.rated) return;  // taken with the rate in the first block
    double target = p.base_speed * f;
    if (target > max_speed) target = max_speed;
    if (frames <= 0) {
        p.glide_len = p.glide_done = 0;
        change_speed(p, target);
        return;
    }
    p.speed_from = p.speed;
    p.speed_to = target;
    p.glide_len = frames;
    p.glide_done = 0;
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
namespace {
bool render_fixed(play &p, const streamer *s, float *const *outs, int32_t used, int32_t n, float *window,
                  bool offline, block_effects &fx);
}

// [audio thread] The same steps render_fixed takes before it reads: a play
// that reads nothing, then the frames its next n outputs need (at most n,
// those of a fade to silence: a wider range covered covers them too).
bool play_frames_there(play &p, const streamer *s, int32_t n) {
    if (p.state == PLAY_IDLE || p.state == PLAY_PAUSED || p.state == PLAY_VANISHING) return true;
    if (!p.rated || p.glide_len != 0) return false;
    if (!cue_still_there(&p.changes, p.c)) return false;
    int64_t a = 0, b = -1;
    const int32_t m = plan_frames(p, n, a, b);
    bool failed = false;
    return m == 0 || (play_covered(p, s, a, b, &failed) && !failed);
}

// [audio thread] Each test stands for a step of render_fixed it passes by:
// a fade or shape that moves or is not at unity (apply), a fade out that
// starts within the block (apply_shape: one set to start later, or round a
// loop, does nothing yet), an underrun to report (gap), a rate or speed to
// take up, a glide, the end within the block; and, at speed 1, the frames
// in one run (render_exact's one look), at other speeds every frame the
// block's kernel windows reach (plan_frames, play_covered: what
// render_fixed looks for before it weighs them).
bool play_plain(play &p, const streamer *s, float *const *outs, int32_t used, int32_t n, float *window) {
    if (p.state != PLAY_RUNNING || !p.rated || p.glide_len != 0 || p.gap != 0 || !p.fade.unity() ||
        !p.shape.unity())
        return false;
    // The block's outputs before the end, and the fade out not starting in
    // it (apply_shape's count of outputs left).
    const int64_t left = outputs_left(p);
    if (left <= n || (p.out_frames > 0 && left != INT64_MAX && left - p.out_frames < n)) return false;
    if (p.exact) {
        located at;
        // The run's bytes are read only once the cue is found there.
        if (!in_run(p, s, p.ipos, &at) || at.run < n || !cue_still_there(&p.changes, p.c)) return false;
        // render_exact's steps, with the run already found.
        decode_run(p.c, at, outs, used, 0, n);
        advance_exact(p, s, n, &at);
    } else {
        // The next block's first output still inside, so that the play does
        // not end with this one (render_fixed's test of the end), and every
        // frame the kernel reaches there.
        if (!inside(p, play_position(p, n)) || !cue_still_there(&p.changes, p.c)) return false;
        int64_t a = 0, b = -1;
        bool failed = false;
        if (plan_frames(p, n, a, b) != n || !play_covered(p, s, a, b, &failed)) return false;
        render_interpolated(p, s, outs, used, n, window);
    }
    if (used == 2) {
        p.last[0] = outs[0][n - 1];
        p.last[1] = outs[1][n - 1];
    } else {
        for (int32_t ch = 0; ch < used; ++ch) p.last[ch] = outs[ch][n - 1];
    }
    return true;
}

// [audio thread]
bool play_render(play &p, const streamer *s, float *const *outs, int32_t used, int32_t n, float *window,
                 bool offline, block_effects &fx) {
    if (p.glide_len == 0 || p.state == PLAY_IDLE || p.state == PLAY_PAUSED)
        return render_fixed(p, s, outs, used, n, window, offline, fx);
    // A glide: the speed moves chunk by chunk (a raised cosine over the
    // glide's frames), each chunk at one speed from where the last ended.
    const int32_t base = fx.base;
    for (int32_t k0 = 0; k0 < n;) {
        int32_t len = n - k0 < chunk_frames ? n - k0 : chunk_frames;
        if (p.glide_len > 0) {
            p.glide_done += len;
            if (p.glide_done >= p.glide_len) {
                change_speed(p, p.speed_to);
                p.glide_len = p.glide_done = 0;
            } else {
                const double x = static_cast<double>(p.glide_done) / static_cast<double>(p.glide_len);
                change_speed(p, p.speed_from + (p.speed_to - p.speed_from) * 0.5 * (1.0 - std::cos(3.14159265358979323846 * x)));
            }
        } else {
            len = n - k0;
        }
        float *o[64];
        for (int32_t ch = 0; ch < used; ++ch) o[ch] = outs[ch] + k0;
        fx.base = base + k0;
        const bool ok = render_fixed(p, s, o, used, len, window, offline, fx);
        fx.base = base;
        if (!ok) return false;
        k0 += len;
    }
    return true;
}

namespace {

bool render_fixed(play &p, const streamer *s, float *const *outs, int32_t used, int32_t n, float *window,
                  bool offline, block_effects &fx) {
    if (p.state == PLAY_IDLE || p.state == PLAY_PAUSED) {
        zero(outs, used, 0, n);
        return true;
    }
    if (!p.rated) take_rate(p);
    // A cue found there as the block began is taken as there for the rest
    // of it: what a removal frees is held until the block after it is done.
    if (p.state != PLAY_VANISHING && !fx.frames_known && !cue_still_there(&p.changes, p.c)) {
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
    // Frames found there as the block began stay: only this thread gives a
    // slot back, and the span of a part of the block lies within the whole's.
    if (m > 0 && !fx.frames_known && !play_covered(p, s, a, b, &failed)) {
        // A play fading out still gets reads while its streamer's pump
        // follows it (a crossfade on a streamer of its own, voice.h).
        const bool coming = s->plan_gen.load(std::memory_order_acquire) == p.gen;
        if (failed || (p.state == PLAY_ENDING && !coming)) {
            // No more to come (or nothing left to fade): the play ends in
            // silence now.
            if (failed) fx.add(REPORT_READ_ERROR, p.c.number, 0);
            play_end(p, failed ? REPORT_DONE : p.end_kind, fx);
            zero(outs, used, 0, n);
            return true;
        }
        if (offline) return false;
        // Late in real time: the frames that did arrive play and fade out
        // (over the declick time, or as many as arrived), then silence,
        // counted; the play waits where it is and fades back in when its
        // frames are there. At any speed: an interpolated play renders the
        // outputs whose kernel windows lie wholly in the frames that came.
        // (A play fading out that is late fades out the same way, and ends
        // when that fall is over.)
        const bool sounding = p.state == PLAY_RUNNING || p.state == PLAY_ENDING;
        int32_t arrived = 0;
        if (p.gap == 0 && sounding) {
            int64_t have = a;  // read indices [a, have) are there
            while (have <= b) {
                located at;
                if (play_locate(p, s, have, &at) != LOCATE_FOUND) break;
                have += at.run;
            }
            if (p.exact) {
                arrived = static_cast<int32_t>((have > b ? b + 1 : have) - a);
            } else {
                int32_t before, after;
                kernel_reach(p, before, after);
                while (arrived < m && whole(play_position(p, arrived)) + after < have) ++arrived;
            }
        }
        if (arrived > 0) {
            if (p.exact) render_exact(p, s, outs, used, arrived);
            else render_interpolated(p, s, outs, used, arrived, window);
            if (!p.shape.unity() || p.out_frames > 0) apply_shape(p, outs, used, arrived, INT64_MAX);
            const int32_t d = arrived < p.declick ? arrived : p.declick;
            p.fade.apply(outs, used, arrived - d);
            p.fade.go(0.0f, d);
            float *tail[64] = {};
            for (int32_t ch = 0; ch < used; ++ch) tail[ch] = outs[ch] + (arrived - d);
            p.fade.apply(tail, used, d);
        }
        zero(outs, used, arrived, n);
        if (arrived == 0 && p.gap == 0 && sounding) {
            // Nothing of this block came: the last frame that did falls
            // over the declick time from where it was, never a step.
            p.fade.go(0.0f, p.declick < n ? p.declick : n);
            for (int32_t k = 0; k < n && p.fade.moving(); ++k) {
                const float g = p.fade.next();
                for (int32_t ch = 0; ch < used; ++ch) outs[ch][k] = p.last[ch] * g;
            }
        }
        if (p.state == PLAY_PAUSING) {
            p.state = PLAY_PAUSED;
            p.fade.go(0.0f, 0);
            return true;
        }
        p.gap += n - arrived;
        fx.silent += n - arrived;
        p.fade.go(0.0f, 0);
        for (float &l : p.last) l = 0.0f;
        return true;
    }
    fx.frame = fx.base;
    if (p.gap > 0) {
        fx.add(REPORT_UNDERRUN, p.c.number, p.gap);
        p.gap = 0;
        if (p.state == PLAY_RUNNING) p.fade.go(1.0f, p.declick);
    }
    if (m > 0) {
        const int64_t left_before = outputs_left(p);
        if (p.exact) render_exact(p, s, outs, used, m);
        else render_interpolated(p, s, outs, used, m, window);
        if (!p.shape.unity() || p.out_frames > 0) apply_shape(p, outs, used, m, left_before);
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
    const bool at_end = p.exact ? p.ipos >= p.length : !inside(p, play_position(p, 0));
    if (at_end) play_end(p, fading_to_zero && p.state == PLAY_ENDING ? p.end_kind : REPORT_DONE, fx);
    return true;
}

}  // namespace

// [audio thread]
void play_warm(const play &p, const streamer *s, int32_t n) {
    if (!p.rated || n <= 0 || (p.state != PLAY_RUNNING && p.state != PLAY_ENDING && p.state != PLAY_PAUSING)) return;
    const int64_t last_r = p.length == INT64_MAX ? INT64_MAX - 1 : p.length - 1;
    int64_t a = 0, b = -1;
    if (p.exact) {
        a = p.ipos;
        b = p.ipos + n - 1;
    } else {
        // As the window of the block's outputs at the speed now reaches
        // (a glide's speed moves little in a block; this is only a hint).
        int32_t before, after;
        kernel_reach(p, before, after);
        a = whole(play_position(p, 0)) - before;
        b = whole(play_position(p, n - 1)) + after;
    }
    a = clamp64(a, 0, last_r);
    b = clamp64(b, 0, last_r);
    if (b >= a && a < p.length) prefetch_frames(p, s, a, b - a + 1, nullptr);
}

// [audio thread]
bool play_position_us(const play &p, int32_t k, int64_t *us) {
    if (p.state == PLAY_IDLE || !(p.c.file_rate > 0)) return false;
    double r = 0;
    if (p.rated) {
        if (p.exact) r = static_cast<double>(p.ipos + (p.state == PLAY_PAUSED ? 0 : k));
        else r = p.state == PLAY_PAUSED ? play_position(p, 0) : play_position(p, k);
    }
    const int64_t whole_r = static_cast<int64_t>(r);
    const bool in_ord = whole_r >= p.ord_r;
    const source_order &o = in_ord ? p.ord : p.prev;
    const int64_t f = order_frame(o, whole_r - (in_ord ? p.ord_r : p.prev_r));
    const double in_region = (o.direction > 0 ? static_cast<double>(f - o.lo) : static_cast<double>(o.hi - 1 - f)) +
                             (r - static_cast<double>(whole_r));
    *us = static_cast<int64_t>(in_region * 1e6 / p.c.file_rate + 0.5);
    return true;
}

// [audio thread]
int64_t play_need_until(const play &p) {
    if (p.state != PLAY_ENDING || !p.rated) return INT64_MAX;
    const int64_t left = p.fade.len - p.fade.done;
    const double pos = p.exact ? static_cast<double>(p.ipos) : play_position(p, 0);
    return static_cast<int64_t>(pos + static_cast<double>(left + 1) * p.speed) + p.taps_after + 2;
}

}  // namespace player
