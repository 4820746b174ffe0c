// The envelope room: the gains a play or a voice multiplies its frames by,
// and how they move: the player's gain (`gain G [MS]`), a play's fades (in,
// out, stop, pause, resume, vanish, the return after an underrun) and the
// outgoing play's fade under a crossfade.
//
// The shape of every move is a raised cosine: from g0 to g1 over N frames,
// frame k (0 to N - 1) gets g0 + (g1 - g0) x (1 - cos(pi (k + 1) / N)) / 2,
// so the last frame of the move is g1 exactly and the slope is 0 at both
// ends. The declick time, the shortest move that does not click, is
// declick_frames(rate): 1.5 ms, and never below 64 frames, whatever the
// block size (a move runs across as many blocks as it takes).
//
// Threads: a ramp is set and applied on the audio thread only.
#pragma once

#include <cmath>
#include <cstdint>

namespace player {

inline constexpr int32_t min_declick_frames = 64;

// [any thread]
inline int32_t declick_frames(double rate) {
    const double f = rate * 0.0015;
    return f > min_declick_frames ? static_cast<int32_t>(f) : min_declick_frames;
}

// [any thread] Milliseconds to frames at the rate, never negative; below the
// declick time when `declick` is set, the declick time.
inline int32_t ms_frames(double ms, double rate, bool at_least_declick) {
    double f = ms * rate / 1000.0;
    if (!(f > 0)) f = 0;
    if (f > 1e9) f = 1e9;
    int32_t n = static_cast<int32_t>(f + 0.5);
    if (at_least_declick && n < declick_frames(rate)) n = declick_frames(rate);
    return n;
}

// The cosine of a move is carried from frame to frame by a rotation (two
// products and a sum, where std::cos costs a call per frame: a crossfade of
// 10 s on 128 players would otherwise spend a tenth of the block on it),
// and taken afresh every 1024 frames, so that the rounding of the rotation
// never builds up past about 1e-13 of the move.
struct ramp {
    // What a block reads while the ramp does not move, first (play.h).
    float value = 1.0f;  // the gain now (after the last frame applied)
    int32_t len = 0, done = 0;  // the move: frames in all, frames made
    float from = 1.0f, to = 1.0f;
    double c = 1.0, s = 0.0;    // cos and sin of pi x done / len
    double cd = 1.0, sd = 0.0;  // cos and sin of pi / len

    bool moving() const { return done < len; }
    bool unity() const { return !moving() && value == 1.0f; }
    bool silent() const { return !moving() && value == 0.0f; }

    // [audio thread] Moves from the gain now to `target` over `frames`
    // (0: at once).
    void go(float target, int32_t frames) {
        from = value;
        to = target;
        len = frames > 0 ? frames : 0;
        done = 0;
        c = 1.0;
        s = 0.0;
        if (len == 0) {
            value = target;
            return;
        }
        const double step = 3.14159265358979323846 / static_cast<double>(len);
        cd = std::cos(step);
        sd = std::sin(step);
    }

    // [audio thread] The cosine and sine of frame d of the move from those
    // of frame d - 1: one turn of the rotation, and every 1024 frames a fresh
    // cosine so that its error cannot grow.
    void turn(int32_t d, double &cc, double &ss) const { turn_by(d, len, cd, sd, cc, ss); }
    // [audio thread] The same, with the move's length and step given.
    static void turn_by(int32_t d, int32_t n_len, double step_c, double step_s, double &cc, double &ss) {
        if ((d & 1023) == 0) {
            const double a = 3.14159265358979323846 * (static_cast<double>(d) / static_cast<double>(n_len));
            cc = std::cos(a);
            ss = std::sin(a);
        } else {
            rotate(step_c, step_s, cc, ss);
        }
    }
    // [audio thread] One turn of the rotation by the step's cosine and sine.
    static void rotate(double step_c, double step_s, double &cc, double &ss) {
        const double c1 = cc * step_c - ss * step_s;
        ss = ss * step_c + cc * step_s;
        cc = c1;
    }
    // [audio thread] The gain of frame d, whose cosine is cc.
    float gain_at(int32_t d, double cc) const {
        return d >= len ? to : static_cast<float>(from + (to - from) * 0.5 * (1.0 - cc));
    }

    // [audio thread] The gain of the next frame, and one frame on.
    float next() {
        if (done >= len) return value;
        ++done;
        turn(done, c, s);
        value = gain_at(done, c);
        return value;
    }

    // [audio thread] The gains of the next m frames, m at most len - done:
    // what m calls of next() give, step for step, with the move's state in
    // locals, so that the loop keeps it in registers (next() called in a
    // loop stores and loads it every frame around the fresh cosine's call;
    // and a store to g could be a store to `from` or `to` for all the
    // compiler knows). A frame's gain is gain_at's sum with its two constant
    // terms taken before the loop, `from` as a double and (to - from) x 0.5,
    // which is exact in a double: the same values. The compiler would not
    // take them out itself, since it does not move a floating-point
    // operation out of a branch, and they cost the loop a third of its
    // instructions.
    void make(float *g, int32_t m) {
        const float end = to;
        const double base = from;
        const double half = static_cast<double>(to - from) * 0.5;
        const int32_t n_len = len;
        const double step_c = cd, step_s = sd;
        double cc = c, ss = s;
        int32_t d = done;
        const auto gain = [base, half](double cosine) { return static_cast<float>(base + half * (1.0 - cosine)); };
        for (int32_t j = 0; j < m;) {
            // The frames before the next fresh cosine only turn the
            // rotation: a loop with no test for it, and none for the move's
            // end (m is at most len - done), but the last frame's.
            int32_t run = 1023 - (d & 1023);
            if (run > m - j) run = m - j;
            for (const int32_t stop = j + run; j < stop; ++j) {
                ++d;
                rotate(step_c, step_s, cc, ss);
                g[j] = gain(cc);
            }
            if (j < m) {
                ++d;
                turn_by(d, n_len, step_c, step_s, cc, ss);
                g[j] = gain(cc);
                ++j;
            }
        }
        if (m > 0 && d >= n_len) g[m - 1] = end;
        c = cc;
        s = ss;
        done = d;
        if (m > 0) value = g[m - 1];
    }

    // [audio thread] Multiplies frames [0, n) of outs[0..used) by the gain.
    // While the gain moves, the gains of up to gains_at_once frames are made
    // first (the rotation, one frame after another, the same steps as
    // next()), then every channel is multiplied by them in a loop the
    // compiler makes into vectors.
    void apply(float *const *outs, int32_t used, int32_t n) {
        if (unity()) return;
        int32_t k = 0;
        while (k < n && moving()) {
            float g[gains_at_once];
            const int32_t left = len - done;
            int32_t m = n - k < gains_at_once ? n - k : gains_at_once;
            if (left < m) m = left;
            make(g, m);
            for (int32_t ch = 0; ch < used; ++ch) {
                float *o = outs[ch] + k;
                for (int32_t j = 0; j < m; ++j) o[j] *= g[j];
            }
            k += m;
        }
        if (k >= n || value == 1.0f) return;
        const float g = value;
        for (int32_t ch = 0; ch < used; ++ch) {
            float *o = outs[ch];
            for (int32_t j = k; j < n; ++j) o[j] *= g;
        }
    }

    static constexpr int32_t gains_at_once = 64;
};

}  // namespace player
