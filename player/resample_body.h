// The windowed sinc's render, included by resample_kernels.cpp once for each
// instruction set it is compiled for (inside a namespace of its own), so no
// include guard. It needs, from the includer: `K` (taps each side at speed
// <= 1), `L` (table rows per frame), `S` (cubic pieces per frame), `cut_span` (the frames
// each side at a speed), `max_span` (its largest), `max_stretch_`, and the
// request type.
//
// Everything here is [audio thread]: stack buffers only, nothing called out.

using v8 = float __attribute__((vector_size(32)));

inline v8 load8(const float *p) {
    v8 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// a x b + c, fused where the instruction set has it.
inline v8 madd(v8 a, v8 b, v8 c) {
#ifdef RESAMPLE_FMA
    return _mm256_fmadd_ps(a, b, c);
#else
    return a * b + c;
#endif
}

// A value kept in a register: without it the compiler reads a weight shared
// by two channels from memory once for each, and the loads are what bound
// the loop.
inline v8 held_in_register(v8 v) {
#ifdef RESAMPLE_FMA
    __asm__("" : "+x"(v));
#endif
    return v;
}

inline float sum8(v8 v) { return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7])); }

// The sums of two vectors at once.
inline void sum8x2(v8 a, v8 b, float *y) {
#ifdef RESAMPLE_FMA
    const __m256 h = _mm256_hadd_ps(a, b);  // a01 a23 b01 b23 | a45 a67 b45 b67
    const __m128 q = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    const __m128 r = _mm_hadd_ps(q, q);     // a, b, a, b
    y[0] = _mm_cvtss_f32(r);
    y[1] = _mm_cvtss_f32(_mm_shuffle_ps(r, r, 1));
#else
    y[0] = sum8(a);
    y[1] = sum8(b);
#endif
}

// Source frames one pass holds per channel: a pass is a run of outputs whose
// frames, with the kernel's span on both sides, fit. The kernel's widest
// span (2 x max_span frames at the largest stretch) always fits, so a pass
// has at least one output.
constexpr int32_t pass_frames = 2 * max_span + 128;
constexpr int32_t pad = 8;  // zeros after a pass's frames: the weights are read in eights

// Row r of the table, phase r / L: weight j, for source frame floor(pos) -
// (K - 1) + j, is h(f + K - 1 - j); the row's steps to row r + 1 follow the
// weights. Between rows the weights are w + a d, formed once for all
// channels; each channel's sum in two halves, so that the additions overlap.
inline void rows_dot1(const float *w, const float *d, float a, const float *x, float *y) {
    v8 s0 = {}, t0 = {};
    const v8 av = v8{} + a;
    int32_t j = 0;
    for (; j + 16 <= 2 * K; j += 16) {
        s0 = madd(madd(av, load8(d + j), load8(w + j)), load8(x + j), s0);
        t0 = madd(madd(av, load8(d + j + 8), load8(w + j + 8)), load8(x + j + 8), t0);
    }
    if (j < 2 * K) s0 = madd(madd(av, load8(d + j), load8(w + j)), load8(x + j), s0);
    y[0] = sum8(s0 + t0);
}

inline void rows_dot2(const float *w, const float *d, float a, const float *x0, const float *x1, float *y) {
    v8 s0 = {}, s1 = {}, t0 = {}, t1 = {};
    const v8 av = v8{} + a;
    int32_t j = 0;
    for (; j + 16 <= 2 * K; j += 16) {
        const v8 c = held_in_register(madd(av, load8(d + j), load8(w + j)));
        s0 = madd(c, load8(x0 + j), s0);
        s1 = madd(c, load8(x1 + j), s1);
        const v8 e = held_in_register(madd(av, load8(d + j + 8), load8(w + j + 8)));
        t0 = madd(e, load8(x0 + j + 8), t0);
        t1 = madd(e, load8(x1 + j + 8), t1);
    }
    if (j < 2 * K) {
        const v8 c = madd(av, load8(d + j), load8(w + j));
        s0 = madd(c, load8(x0 + j), s0);
        s1 = madd(c, load8(x1 + j), s1);
    }
    sum8x2(s0 + t0, s1 + t1, y);
}

// y = sum coef x over `taps` (a multiple of 8).
inline void coef_dot1(const float *coef, int32_t taps, const float *x, float *y) {
    v8 s0 = {}, s1 = {};
    int32_t j = 0;
    for (; j + 16 <= taps; j += 16) {
        s0 = madd(load8(coef + j), load8(x + j), s0);
        s1 = madd(load8(coef + j + 8), load8(x + j + 8), s1);
    }
    if (j < taps) s0 = madd(load8(coef + j), load8(x + j), s0);
    y[0] = sum8(s0 + s1);
}

inline void coef_dot2(const float *coef, int32_t taps, const float *x0, const float *x1, float *y) {
    v8 s0 = {}, s1 = {};
    for (int32_t j = 0; j < taps; j += 8) {
        const v8 cv = held_in_register(load8(coef + j));
        s0 = madd(cv, load8(x0 + j), s0);
        s1 = madd(cv, load8(x1 + j), s1);
    }
    sum8x2(s0, s1, y);
}

// The weights of the kernel stretched by `stretch` (> 1) at phase f for the
// 2B frames from floor(pos) - (B - 1): h((f + B - 1 - j) / stretch), from
// the cubic pieces of the prototype, scaled so that they sum to 1; the
// padding after them up to `taps` is zeroed. Positions along the pieces are
// in fixed point, 32 bits below a piece, so that the step's rounding moves
// no tap, even the farthest, by 2^-20 of a frame.
inline void stretched(const float *pieces, double f, int32_t B, double stretch, int32_t taps, float *coef) {
    constexpr double one = 4294967296.0;
    const double step_pieces = static_cast<double>(S) / stretch;
    // Piece 0 starts at t = -(K + 1).
    const int64_t v0 = static_cast<int64_t>(
        ((f + static_cast<double>(B - 1)) * step_pieces + static_cast<double>((K + 1) * S)) * one + 0.5);
    const int64_t step = static_cast<int64_t>(step_pieces * one + 0.5);
    const int32_t n = 2 * B;
    int32_t j0 = 0;
#ifdef RESAMPLE_FMA
    // Eight taps at a time: their positions in doubles (from the fixed-point
    // ones, exactly), their pieces loaded four floats each and turned so
    // that each of the four coefficients lies in one vector, then Horner.
    const double inv = 1.0 / one;
    const __m256d lanes_lo = _mm256_set_pd(3.0, 2.0, 1.0, 0.0), lanes_hi = _mm256_set_pd(7.0, 6.0, 5.0, 4.0);
    const __m256d stepd = _mm256_set1_pd(static_cast<double>(step) * inv);
    const __m256d off_lo = _mm256_mul_pd(lanes_lo, stepd), off_hi = _mm256_mul_pd(lanes_hi, stepd);
    for (; j0 + 8 <= n; j0 += 8) {
        const __m256d base = _mm256_set1_pd(static_cast<double>(v0 - j0 * step) * inv);
        const __m256d vlo = _mm256_sub_pd(base, off_lo), vhi = _mm256_sub_pd(base, off_hi);
        const __m128i qlo = _mm256_cvttpd_epi32(vlo), qhi = _mm256_cvttpd_epi32(vhi);
        const __m128 ulo = _mm256_cvtpd_ps(_mm256_sub_pd(vlo, _mm256_cvtepi32_pd(qlo)));
        const __m128 uhi = _mm256_cvtpd_ps(_mm256_sub_pd(vhi, _mm256_cvtepi32_pd(qhi)));
        const __m256 u = _mm256_insertf128_ps(_mm256_castps128_ps256(ulo), uhi, 1);
        alignas(16) int32_t q[8];
        _mm_store_si128(reinterpret_cast<__m128i *>(q), qlo);
        _mm_store_si128(reinterpret_cast<__m128i *>(q + 4), qhi);
        const float *pc = pieces;
        const __m256 r0 = _mm256_loadu2_m128(pc + 4 * q[4], pc + 4 * q[0]);
        const __m256 r1 = _mm256_loadu2_m128(pc + 4 * q[5], pc + 4 * q[1]);
        const __m256 r2 = _mm256_loadu2_m128(pc + 4 * q[6], pc + 4 * q[2]);
        const __m256 r3 = _mm256_loadu2_m128(pc + 4 * q[7], pc + 4 * q[3]);
        const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
        const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
        const __m256 c0 = _mm256_shuffle_ps(t0, t2, 0x44), c1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const __m256 c2 = _mm256_shuffle_ps(t1, t3, 0x44), c3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        const __m256 w = _mm256_fmadd_ps(u, _mm256_fmadd_ps(u, _mm256_fmadd_ps(u, c3, c2), c1), c0);
        _mm256_storeu_ps(coef + j0, w);
    }
#endif
    for (int32_t j = j0; j < n; ++j) {
        const int64_t v = v0 - j * step;
        const float u = static_cast<float>(v & 0xFFFFFFFF) * (1.0f / 4294967296.0f);
        const float *c = pieces + 4 * (v >> 32);
        coef[j] = c[0] + u * (c[1] + u * (c[2] + u * c[3]));
    }
    for (int32_t j = n; j < taps; ++j) coef[j] = 0.0f;
    v8 s0 = {}, s1 = {};
    int32_t j = 0;
    for (; j + 16 <= taps; j += 16) {
        s0 += load8(coef + j);
        s1 += load8(coef + j + 8);
    }
    if (j < taps) s0 += load8(coef + j);
    const v8 scale = v8{} + 1.0f / sum8(s0 + s1);
    for (j = 0; j < taps; j += 8) {
        const v8 c = load8(coef + j) * scale;
        __builtin_memcpy(coef + j, &c, sizeof c);
    }
}

// Outputs [k0, k1) of channels [c0, c0 + N) from planes holding source
// frames from `lo` on.
template <int N>
inline void pass(const float *table, const float *pieces, const resample_request &r, int32_t k0, int32_t k1,
                 int64_t lo, const float *const *planes, int32_t c0, int32_t B, double stretch) {
    float y[2];
    if (stretch <= 1.0) {
        for (int32_t k = k0; k < k1; ++k) {
            const double p = r.pos[k];
            const int64_t i = static_cast<int64_t>(p);
            const double u = (p - static_cast<double>(i)) * L;
            int32_t row = static_cast<int32_t>(u);
            float a = static_cast<float>(u - static_cast<double>(row));
            if (row >= L) {  // a fraction that rounds up to 1
                row = L - 1;
                a = 1.0f;
            }
            const float *w = table + static_cast<int64_t>(row) * (4 * K);
            const int64_t first = i - (K - 1) - lo;
            if constexpr (N == 2) rows_dot2(w, w + 2 * K, a, planes[0] + first, planes[1] + first, y);
            else rows_dot1(w, w + 2 * K, a, planes[0] + first, y);
            for (int c = 0; c < N; ++c) r.outs[c0 + c][k] = y[c];
        }
        return;
    }
    const int32_t taps = (2 * B + 7) & ~7;
    alignas(32) float coef[2 * max_span + 8];
    for (int32_t k = k0; k < k1; ++k) {
        const double p = r.pos[k];
        const int64_t i = static_cast<int64_t>(p);
        stretched(pieces, p - static_cast<double>(i), B, stretch, taps, coef);
        const int64_t first = i - (B - 1) - lo;
        if constexpr (N == 2) coef_dot2(coef, taps, planes[0] + first, planes[1] + first, y);
        else coef_dot1(coef, taps, planes[0] + first, y);
        for (int c = 0; c < N; ++c) r.outs[c0 + c][k] = y[c];
    }
}

// The whole request: channels in pairs, each pair's outputs in passes whose
// source frames are first laid out one plane per channel.
inline void render_all(const float *table, const float *pieces, const resample_request &r) {
    const double speed = r.speed < 0 ? -r.speed : r.speed;
    double stretch = speed > 1.0 ? speed : 1.0;
    if (stretch > max_stretch_) stretch = max_stretch_;
    if (!(stretch >= 1.0)) stretch = 1.0;  // NaN
    const int32_t B = cut_span(speed);
    alignas(32) float store[2][pass_frames + pad];
    for (int32_t c0 = 0; c0 < r.n_outs; c0 += 2) {
        const int32_t nch = r.n_outs - c0 >= 2 ? 2 : 1;
        for (int32_t k0 = 0; k0 < r.n;) {
            // The longest run of outputs from k0 whose frames fit a pass.
            int64_t imin = static_cast<int64_t>(r.pos[k0]), imax = imin;
            int32_t k1 = k0 + 1;
            for (; k1 < r.n; ++k1) {
                const int64_t i = static_cast<int64_t>(r.pos[k1]);
                const int64_t lo = i < imin ? i : imin, hi = i > imax ? i : imax;
                if (hi - lo + 2 * B > pass_frames) break;
                imin = lo;
                imax = hi;
            }
            const int64_t lo = imin - (B - 1), hi = imax + B;  // frames [lo, hi]
            const int32_t count = static_cast<int32_t>(hi - lo + 1);
            const float *src = r.src + lo * r.channels + c0;
            if (nch == 2) {
                for (int32_t f = 0; f < count; ++f, src += r.channels) {
                    store[0][f] = src[0];
                    store[1][f] = src[1];
                }
            } else {
                for (int32_t f = 0; f < count; ++f, src += r.channels) store[0][f] = src[0];
            }
            for (int32_t c = 0; c < nch; ++c)
                for (int32_t f = count; f < count + pad; ++f) store[c][f] = 0.0f;
            const float *planes[2] = {store[0], store[1]};
            if (nch == 2) pass<2>(table, pieces, r, k0, k1, lo, planes, c0, B, stretch);
            else pass<1>(table, pieces, r, k0, k1, lo, planes, c0, B, stretch);
            k0 = k1;
        }
    }
}
