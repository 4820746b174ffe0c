// The resampler kernels: see resample_kernels.h for what they do and why
// they are ours.
#include "player/resample_kernels.h"
#include "player/sinc_layout.h"

#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace player {
namespace {

using namespace sinc_layout;
constexpr int32_t P_stretched = sinc_resampler::stretched_phases;
static_assert((2 * K) % 8 == 0 && (2 * KN) % 8 == 0, "the taps at speed <= 1 are read in eights");
static_assert(KN < K, "the kernel near speed 1 is the shorter");
constexpr double max_stretch_ = sinc_resampler::max_stretch;

constexpr int32_t max_span = sinc_resampler::span(max_stretch_);
// At stretch s a kernel spans ceil(K s) frames each side, its taps at most
// (K s + 1) / s <= K + 1 frames of the prototype from t = 0, and the taps
// that pad it to eights at most (K s + 8) / s <= K + 8 before.
static_assert(dense_before > K + 8 && dense_after > K + 1,
              "the dense prototype covers every stretched span and its padding, with the next point after");

// The tables as the build worked them out (make_sinc_tables), and their
// copies in the process's own memory, which the kernels read: copied once
// by the first best_resampler() on the main thread, read-only after (the
// copy happens-before any render through the function-local static's
// initialisation, which every caller passes). A copy rather than the
// built-in data itself: that lies in the binary's pages, which the system
// may drop and read back from the file when memory is short, and the audio
// thread must never wait for a file.
#include "player/sinc_tables.inc"
static_assert(sizeof sinc_table_made == sizeof(float) * table_floats &&
                  sizeof near_table_made == sizeof(float) * near_table_floats &&
                  sizeof sinc_dense_made == sizeof(float) * dense_points,
              "the tables made are the tables' sizes");
alignas(64) float sinc_table[table_floats];
alignas(64) float near_table[near_table_floats];
alignas(64) float sinc_dense[dense_points];

void copy_tables() {
    std::memcpy(sinc_table, sinc_table_made, sizeof sinc_table);
    std::memcpy(near_table, near_table_made, sizeof near_table);
    std::memcpy(sinc_dense, sinc_dense_made, sizeof sinc_dense);
}

// Frames each side of floor(pos) at a speed's magnitude: ceil(K x stretch).
// [any thread]
constexpr int32_t cut_span(double speed) { return sinc_resampler::span(speed); }

// The 4-point Lagrange weights at t in [0, 1] between nodes -1, 0, 1 and 2
// (at t = 0 exactly 0, 1, 0, 0): `interp fast`'s taps, and the sinc's
// steps between four rows above speed 1. [any thread]
inline void lagrange_weights(float t, float w[4]) {
    const float tp1 = t + 1.0f, tm1 = t - 1.0f, tm2 = t - 2.0f;
    const float a = t * tm2, b = tp1 * tm1;
    w[0] = -(1.0f / 6.0f) * a * tm1;
    w[1] = 0.5f * b * tm2;
    w[2] = -0.5f * a * tp1;
    w[3] = (1.0f / 6.0f) * b * t;
}

// The render, once for the machine's baseline and once for AVX2 with FMA. (Vectors
// of 8 floats pass between inlined routines only, so the ABI note GCC makes
// for them without AVX concerns no call.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
namespace generic {
#include "player/resample_body.h"
}  // namespace generic

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RESAMPLE_HAVE_AVX2 1
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
#define RESAMPLE_FMA 1
namespace avx2 {
#include "player/resample_body.h"
}  // namespace avx2
#undef RESAMPLE_FMA
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

}  // namespace

sinc_resampler::sinc_resampler(bool vectors) : table_(sinc_table), near_table_(near_table) {
    // Once per process, however many kernels are made.
    static const bool copied = (copy_tables(), true);
    (void)copied;
    (void)vectors;
#ifdef RESAMPLE_HAVE_AVX2
    __builtin_cpu_init();
    avx2_ = vectors && __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
#endif
}

int32_t sinc_resampler::taps_before(double max_speed) const { return cut_span(max_speed) - 1; }

int32_t sinc_resampler::taps_after(double max_speed) const { return cut_span(max_speed); }

// [audio thread]
void sinc_resampler::render(const resample_request &r) const {
    if (r.n <= 0 || r.n_outs <= 0) return;
#ifdef RESAMPLE_HAVE_AVX2
    if (avx2_) {
        avx2::render_all(table_, near_table_, sinc_dense, r);
        return;
    }
#endif
    generic::render_all(table_, near_table_, sinc_dense, r);
}

// [audio thread] The weights of each output first (one polynomial per frame,
// not per sample), then each channel along them, 64 outputs at a time.
void lagrange_resampler::render(const resample_request &r) const {
    constexpr int32_t chunk = 64;
    const int32_t ch = r.channels;
    for (int32_t k0 = 0; k0 < r.n; k0 += chunk) {
        const int32_t m = r.n - k0 < chunk ? r.n - k0 : chunk;
        int32_t at[chunk];
        float w0[chunk], w1[chunk], w2[chunk], w3[chunk];
        for (int32_t k = 0; k < m; ++k) {
            const double p = r.pos[k0 + k];
            const int32_t i = static_cast<int32_t>(p);
            const float t = static_cast<float>(p - static_cast<double>(i));
            at[k] = i - 1;
            float w[4];
            lagrange_weights(t, w);
            w0[k] = w[0];
            w1[k] = w[1];
            w2[k] = w[2];
            w3[k] = w[3];
        }
        if (ch == 2 && r.n_outs == 2) {
            float *out0 = r.outs[0] + k0, *out1 = r.outs[1] + k0;
            for (int32_t k = 0; k < m; ++k) {
                const float *q = r.src + static_cast<int64_t>(at[k]) * 2;
                out0[k] = w0[k] * q[0] + w1[k] * q[2] + w2[k] * q[4] + w3[k] * q[6];
                out1[k] = w0[k] * q[1] + w1[k] * q[3] + w2[k] * q[5] + w3[k] * q[7];
            }
            continue;
        }
        for (int32_t c = 0; c < r.n_outs; ++c) {
            const float *y = r.src + c;
            float *out = r.outs[c] + k0;
            for (int32_t k = 0; k < m; ++k) {
                const float *q = y + static_cast<int64_t>(at[k]) * ch;
                out[k] = w0[k] * q[0] + w1[k] * q[ch] + w2[k] * q[2 * ch] + w3[k] * q[3 * ch];
            }
        }
    }
}

// [main thread] first, then any thread.
const sinc_resampler &best_resampler() {
    static const sinc_resampler kernel;
    return kernel;
}

const lagrange_resampler &fast_resampler() {
    static const lagrange_resampler kernel;
    return kernel;
}

}  // namespace player
