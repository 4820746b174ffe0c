// The Catmull-Rom kernel (see cubic.h).
#include "player/cubic.h"

#include <bit>

namespace player {
namespace {

// Output frames weighed at once: the weights of each frame first (one
// polynomial per frame, not per sample), then every channel along them, so
// that the outputs of a channel are independent and their arithmetic
// overlaps instead of waiting on one chain per sample.
constexpr int32_t run_frames = 64;

inline float held(float v) {
    v = v < 1.0f ? v : 1.0f;  // one minss and one maxss
    return v > -1.0f ? v : -1.0f;
}

}  // namespace

// [audio thread]
void cubic_resampler::render(const resample_request &r) const {
    const int32_t used = r.channels;
    int32_t at[run_frames];
    float w0[run_frames], w1[run_frames], w2[run_frames], w3[run_frames];
    for (int32_t k0 = 0; k0 < r.n; k0 += run_frames) {
        const int32_t m = r.n - k0 < run_frames ? r.n - k0 : run_frames;
        const double *pos = r.pos + k0;
        for (int32_t k = 0; k < m; ++k) {
            // Positions lie in a window of a few thousand frames and are
            // never below 1: a truncation is the floor.
            const double p = pos[k];
            const int32_t i = static_cast<int32_t>(p);
            // A position a rounding away from a whole frame leaves a fraction
            // near 1e-13, whose cube is a subnormal float: arithmetic on those
            // runs a hundred times slower. Below 2^-30 the fraction moves no
            // output by more than 2^-30, so it is taken as 0 (on the bits, as
            // f >= 0: a float comparison would keep the loop off vectors).
            const float f = static_cast<float>(p - static_cast<double>(i));
            const uint32_t bits = std::bit_cast<uint32_t>(f);
            const float t = std::bit_cast<float>(bits & (bits >= 0x30800000u ? ~0u : 0u));
            at[k] = (i - 1) * used;
            const float t2 = t * t, t3 = t2 * t;
            w0[k] = t2 - 0.5f * (t + t3);
            w1[k] = 1.0f - 2.5f * t2 + 1.5f * t3;
            w2[k] = 0.5f * t + 2.0f * t2 - 1.5f * t3;
            w3[k] = 0.5f * (t3 - t2);
        }
        if (used == 2 && r.n_outs == 2) {
            float *out0 = r.outs[0] + k0, *out1 = r.outs[1] + k0;
            for (int32_t k = 0; k < m; ++k) {
                const float *q = r.src + at[k];
                out0[k] = held(w0[k] * q[0] + w1[k] * q[2] + w2[k] * q[4] + w3[k] * q[6]);
                out1[k] = held(w0[k] * q[1] + w1[k] * q[3] + w2[k] * q[5] + w3[k] * q[7]);
            }
            continue;
        }
        for (int32_t ch = 0; ch < r.n_outs; ++ch) {
            const float *y = r.src + ch;
            float *out = r.outs[ch] + k0;
            for (int32_t k = 0; k < m; ++k) {
                const float *q = y + at[k];
                out[k] = held(w0[k] * q[0] + w1[k] * q[used] + w2[k] * q[2 * used] + w3[k] * q[3 * used]);
            }
        }
    }
}

}  // namespace player
