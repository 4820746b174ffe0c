// The resampler kernels: see resample_kernels.h for what they do and why
// they are ours.
#include "player/resample_kernels.h"

#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace player {
namespace {

constexpr int32_t K = sinc_resampler::half;
constexpr int32_t KN = sinc_resampler::near_half;
constexpr int32_t L = sinc_resampler::phases;
constexpr int32_t P_stretched = sinc_resampler::stretched_phases;
static_assert((2 * K) % 8 == 0 && (2 * KN) % 8 == 0, "the taps at speed <= 1 are read in eights");
static_assert(KN < K, "the kernel near speed 1 is the shorter");
constexpr double max_stretch_ = sinc_resampler::max_stretch;

constexpr int32_t row_floats = 2 * K;
constexpr int32_t table_floats = (L + 1) * row_floats;
constexpr int32_t near_row_floats = 2 * KN;
constexpr int32_t near_table_floats = (L + 1) * near_row_floats;
// The prototype held densely for the stretched kernels (see
// resample_body.h): L points per frame over t in [-dense_before,
// dense_after], 110 KB. The span reaches a frame past K on both sides at any
// stretch, and the taps that pad a stretched kernel to eights seven frames
// (stretched) further before; zero beyond |t| = K.
constexpr int32_t dense_before = K + 9, dense_after = K + 2;
constexpr int32_t dense_points = (dense_before + dense_after) * L + 2;
constexpr int32_t max_span = sinc_resampler::span(max_stretch_);
// At stretch s a kernel spans ceil(K s) frames each side, its taps at most
// (K s + 1) / s <= K + 1 frames of the prototype from t = 0, and the taps
// that pad it to eights at most (K s + 8) / s <= K + 8 before.
static_assert(dense_before > K + 8 && dense_after > K + 1,
              "the dense prototype covers every stretched span and its padding, with the next point after");

// The table in static storage: filled once by the first best_resampler()
// on the main thread, read-only after (the filling happens-before any
// render through the function-local static's initialisation, which every
// caller passes).
alignas(64) float sinc_table[table_floats];
alignas(64) float near_table[near_table_floats];
alignas(64) float sinc_dense[dense_points];

// Frames each side of floor(pos) at a speed's magnitude: ceil(K x stretch).
// [any thread]
constexpr int32_t cut_span(double speed) { return sinc_resampler::span(speed); }

// A cosine series of player/sinc_terms.h at eight places, t frames from
// the position: sum of terms[m] cos(pi m t / span), zero beyond |t| = span.
// cos(m u) is the Chebyshev polynomial T_m(cos u), so the series is summed
// by Clenshaw's recurrence: one cosine a weight, not one a term. One
// place's recurrence is a chain of dependent steps as long as the series
// (97 terms); eight places side by side overlap theirs (each by the same
// steps, so each value is what it is alone), and the tables' 40 000 places
// take a fraction of the time they took one by one (10 ms of a plug-in's
// start-up with its first player). [main thread]
constexpr int32_t series_width = 8;
void series8(const double *terms, int32_t count, int32_t span, const double *t, double *out) {
    // In pairs, the baseline's vectors: four chains of pairs, held in
    // registers (as eight scalars they were spilled to the stack).
    using d2 = double __attribute__((vector_size(16)));
    constexpr int32_t pairs = series_width / 2;
    const double pi = 3.14159265358979323846;
    d2 x2[pairs], b1[pairs], b2[pairs];
    for (int32_t i = 0; i < pairs; ++i) {
        x2[i] = d2{std::cos(pi * t[2 * i] / span), std::cos(pi * t[2 * i + 1] / span)};
        b1[i] = d2{};
        b2[i] = d2{};
    }
    for (int32_t m = count - 1; m >= 1; --m) {
        const d2 c = d2{} + terms[m];
        for (int32_t i = 0; i < pairs; ++i) {
            const d2 b0 = c + 2.0 * x2[i] * b1[i] - b2[i];
            b2[i] = b1[i];
            b1[i] = b0;
        }
    }
    for (int32_t i = 0; i < series_width; ++i) {
        const d2 &x = x2[i / 2];
        const double v = terms[0] + x[i % 2] * b1[i / 2][i % 2] - b2[i / 2][i % 2];
        out[i] = t[i] < -span || t[i] > span ? 0.0 : v;
    }
}

// The prototype of the table and of the stretched kernels, at eight places.
// [main thread]
void prototype8(const double *t, double *out) {
    static_assert(wide_span == K, "the series spans the kernel");
    series8(wide_terms, wide_term_count, K, t, out);
}

// The prototype from speed 0.9 to 1, at eight places. [main thread]
void near_prototype8(const double *t, double *out) {
    static_assert(near_span == KN, "the series spans the kernel");
    series8(near_terms, near_term_count, KN, t, out);
}

// [main thread] Rows r = 0 .. L of phase r / L: the weights h(f + K - 1 - j)
// scaled to sum to 1 (99 KB). A position between rows r and r + 1 reads
// both: the next row is the step's other end, so no steps are held.
//
// Every weight of a row lies on the dense prototype's points: row r's tap j
// is at t = r / L + K - 1 - j, point r + L (K - 1 - j + dense_before), the
// same double either way (L is a power of 2), so the prototype is worked
// out once per point and the rows take theirs from there, as they were
// when each was worked out for itself: a plug-in's first load spent most of
// its start-up in this (a Bessel series per weight, twice over).
void fill_table() {
    static double points[dense_points];  // the dense prototype in doubles
    for (int32_t q = 0; q < dense_points; q += series_width) {
        double t[series_width], v[series_width];
        for (int32_t i = 0; i < series_width; ++i) t[i] = static_cast<double>(q + i) / L - dense_before;
        prototype8(t, v);
        for (int32_t i = 0; i < series_width && q + i < dense_points; ++i) points[q + i] = v[i];
    }
    double row[2 * K];
    for (int32_t r = 0; r <= L; ++r) {
        double sum = 0;
        for (int32_t j = 0; j < 2 * K; ++j) {
            row[j] = points[r + L * (K - 1 - j + dense_before)];
            sum += row[j];
        }
        float *w = sinc_table + static_cast<int64_t>(r) * row_floats;
        for (int32_t j = 0; j < 2 * K; ++j) w[j] = static_cast<float>(row[j] / sum);
    }
    // The dense prototype as it is (a stretched run's rows are scaled to
    // sum to 1 as they are used).
    for (int32_t q = 0; q < dense_points; ++q) sinc_dense[q] = static_cast<float>(points[q]);
    // The table from speed 0.9 to 1, from its own prototype: row r's tap j
    // at t = r / L + KN - 1 - j (the same double as (r + L (KN - 1 - j)) /
    // L, L being a power of 2), each weight worked out where it is used:
    // the rows share only their ends' points, 2 KN L + 1 points in all.
    for (int32_t r = 0; r <= L; ++r) {
        double sum = 0;
        static_assert((2 * KN) % series_width == 0, "a row's places go in eights");
        for (int32_t j = 0; j < 2 * KN; j += series_width) {
            double t[series_width];
            for (int32_t i = 0; i < series_width; ++i) t[i] = static_cast<double>(r + L * (KN - 1 - (j + i))) / L;
            near_prototype8(t, row + j);
        }
        for (int32_t j = 0; j < 2 * KN; ++j) sum += row[j];
        float *w = near_table + static_cast<int64_t>(r) * near_row_floats;
        for (int32_t j = 0; j < 2 * KN; ++j) w[j] = static_cast<float>(row[j] / sum);
    }
}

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
    static const bool filled = (fill_table(), true);
    (void)filled;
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
