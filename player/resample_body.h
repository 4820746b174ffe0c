// The windowed sinc's render, included by resample_kernels.cpp once for each
// instruction set it is compiled for (inside a namespace of its own), so no
// include guard. It needs, from the includer: `K` (taps each side at speed
// <= 1), `L` (table rows per frame, and the dense prototype's points per
// frame), `dense_before` (the frames of the dense prototype before t = 0),
// `cut_span` (the frames each side at a speed), `max_span` (its largest),
// `max_stretch_`, and the request type.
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

// Source frames one pass holds per channel: a pass is a run of outputs whose
// frames, with the kernel's span on both sides, fit. The kernel's widest
// span (2 x max_span frames at the largest stretch) always fits, so a pass
// has at least one output.
constexpr int32_t pass_frames = 2 * max_span + 128;
constexpr int32_t pad = 8;  // zeros after a pass's frames: the weights are read in eights
// A pass's planes lie one after the other, this far apart, so that a
// channel's frames are the first's at a constant offset (no pointer of
// its own in the loops).
constexpr int32_t plane = pass_frames + pad;

// The sums of eight vectors, in that order, as one vector. The same tree
// of additions on both instruction sets, in the same order for every
// output however the outputs are grouped.
inline v8 sums8x8(v8 v0, v8 v1, v8 v2, v8 v3, v8 v4, v8 v5, v8 v6, v8 v7) {
#ifdef RESAMPLE_FMA
    const __m256 ab = _mm256_hadd_ps(_mm256_hadd_ps(v0, v1), _mm256_hadd_ps(v2, v3));
    const __m256 cd = _mm256_hadd_ps(_mm256_hadd_ps(v4, v5), _mm256_hadd_ps(v6, v7));
    // ab: the sums of the lower halves of v0..v3, then of their upper halves.
    return _mm256_add_ps(_mm256_permute2f128_ps(ab, cd, 0x20), _mm256_permute2f128_ps(ab, cd, 0x31));
#else
    const v8 *v[8] = {&v0, &v1, &v2, &v3, &v4, &v5, &v6, &v7};
    v8 y;
    for (int i = 0; i < 8; ++i) {
        const v8 &x = *v[i];
        y[i] = ((x[0] + x[1]) + (x[2] + x[3])) + ((x[4] + x[5]) + (x[6] + x[7]));
    }
    return y;
#endif
}

// The weights of eight taps between two rows: row r's (at w) and its step
// to row r + 1 (the next 2K floats) times a.
inline v8 blend(v8 a, const float *w) {
    const v8 here = load8(w);
    return madd(a, load8(w + 2 * K) - here, here);
}

// Four outputs at once at speed <= 1 (up to four distinct ones: a short
// group repeats its last). Output o's weights are table row row[o] and
// its steps to the next row times a[o] (the table's row r holds, for
// source frame floor(pos) - (K - 1) + j, h(r / L + K - 1 - j); the next
// row follows it), formed once per output for all its channels; x[o] points at the
// output's first frame in the first channel's plane. Four outputs, two channels
// and eight taps give eight independent sums that keep the FMA units busy
// without a horizontal sum per output: one tree at the end sums all eight.
// Lane c x 4 + o of the result is channel c of output o.
template <int N>
inline v8 rows_quad(const float *const w[4], const float a[4], const float *const x[4]) {
    const v8 a0 = v8{} + a[0], a1 = v8{} + a[1], a2 = v8{} + a[2], a3 = v8{} + a[3];
    v8 s0 = {}, s1 = {}, s2 = {}, s3 = {}, t0 = {}, t1 = {}, t2 = {}, t3 = {};
    if constexpr (N == 2) {
        // s: channel 0 of outputs 0..3, t: channel 1.
        for (int32_t j = 0; j < 2 * K; j += 8) {
            const v8 c0 = held_in_register(blend(a0, w[0] + j));
            s0 = madd(c0, load8(x[0] + j), s0);
            t0 = madd(c0, load8((x[0] + plane) + j), t0);
            const v8 c1 = held_in_register(blend(a1, w[1] + j));
            s1 = madd(c1, load8(x[1] + j), s1);
            t1 = madd(c1, load8((x[1] + plane) + j), t1);
            const v8 c2 = held_in_register(blend(a2, w[2] + j));
            s2 = madd(c2, load8(x[2] + j), s2);
            t2 = madd(c2, load8((x[2] + plane) + j), t2);
            const v8 c3 = held_in_register(blend(a3, w[3] + j));
            s3 = madd(c3, load8(x[3] + j), s3);
            t3 = madd(c3, load8((x[3] + plane) + j), t3);
        }
        return sums8x8(s0, s1, s2, s3, t0, t1, t2, t3);
    } else {
        // One channel: each output's taps in two sums, the groups of eight
        // taken in turn (the last, odd one, into s).
        int32_t j = 0;
        for (; j + 16 <= 2 * K; j += 16) {
            s0 = madd(blend(a0, w[0] + j), load8(x[0] + j), s0);
            s1 = madd(blend(a1, w[1] + j), load8(x[1] + j), s1);
            s2 = madd(blend(a2, w[2] + j), load8(x[2] + j), s2);
            s3 = madd(blend(a3, w[3] + j), load8(x[3] + j), s3);
            const int32_t i = j + 8;
            t0 = madd(blend(a0, w[0] + i), load8(x[0] + i), t0);
            t1 = madd(blend(a1, w[1] + i), load8(x[1] + i), t1);
            t2 = madd(blend(a2, w[2] + i), load8(x[2] + i), t2);
            t3 = madd(blend(a3, w[3] + i), load8(x[3] + i), t3);
        }
        if (j < 2 * K) {
            s0 = madd(blend(a0, w[0] + j), load8(x[0] + j), s0);
            s1 = madd(blend(a1, w[1] + j), load8(x[1] + j), s1);
            s2 = madd(blend(a2, w[2] + j), load8(x[2] + j), s2);
            s3 = madd(blend(a3, w[3] + j), load8(x[3] + j), s3);
        }
        const v8 sum = sums8x8(s0, s1, s2, s3, t0, t1, t2, t3);
        v8 y = sum;
        for (int o = 0; o < 4; ++o) y[o] = sum[o] + sum[4 + o];
        return y;
    }
}

// The stretched kernel's weights come from the prototype held densely: L
// points per frame over t in [-dense_before, dense_after], read two at a
// time (a point and the next), so that a tap is one linear interpolation,
// as a row's weights are at speed <= 1. A tap's place along it is in fixed point: t's point
// in the upper 16 bits, the fraction in the lower 16 (or, where taps are
// counted from, the lower 44 of 64). The prototype is zero beyond |t| = K,
// so the outermost taps of a stretched kernel (up to a frame past K) and
// the zero taps that pad a kernel to eights (up to seven more frames,
// stretched) read zeros without a test.
inline int64_t dense_place(double t) {
    return static_cast<int64_t>((t + static_cast<double>(dense_before)) * (L * 17592186044416.0) + 0.5);
}

inline float dense_weight(const float *dense, uint32_t v) {
    const float *p = dense + (v >> 16);
    return p[0] + static_cast<float>(v & 0xFFFF) * (1.0f / 65536.0f) * (p[1] - p[0]);
}

// Output k's weights at stretch s > 1 are h((f + B - 1 - j) / s) for the 2B
// frames from floor(pos) - (B - 1) (f its fraction), scaled so that they
// sum to 1: each tap's place on the dense prototype lies L / s points below
// the one before. The first of each eight taps is placed from the first tap
// in 44-bit fractions (within 2^-16 of a point), the other seven from it in
// 16-bit ones (within four more), so that no tap strays by 2^-22 of a frame
// and a kernel and its mirror (playing backwards) agree. The weights are
// made eight at a time and used at once for all channels, their sum kept
// beside: none is stored and none read twice. x points at the output's
// first frame in the first channel's plane; y[c] is channel c.
template <int N>
inline void stretched_one(const float *dense, double f, int32_t B, double stretch, int64_t step, int32_t taps,
                          const float *x, float y[2]) {
    const int64_t v0 = dense_place((f + static_cast<double>(B - 1)) / stretch);
    const uint32_t step16 = static_cast<uint32_t>((step + (1 << 27)) >> 28);
    v8 s = {}, t = {}, u = {};
#ifdef RESAMPLE_FMA
    // The taps' places in a vector, for the fractions; the pairs of points
    // loaded two to a 128-bit half, taps 0 1 | 4 5 and 2 3 | 6 7, so that a
    // shuffle of each half turns them into the points and the next ones in
    // the taps' order.
    const __m256i stepv = _mm256_set1_epi32(static_cast<int32_t>(step16));
    const __m256i lanes = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), stepv);
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    for (int32_t j = 0; j < taps; j += 8) {
        const __m256i base = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>((v0 - j * step) >> 28)));
        const __m256i at = _mm256_sub_epi32(base, lanes);
        // The pairs loaded one by one: a gather is slower on the machines
        // measured than the eight loads it stands for.
        const uint32_t b = static_cast<uint32_t>((v0 - j * step) >> 28);
        const auto pairs = [dense, b, step16](uint32_t l) {
            double lo, hi;  // two points each, wherever they lie
            __builtin_memcpy(&lo, dense + ((b - l * step16) >> 16), sizeof lo);
            __builtin_memcpy(&hi, dense + ((b - (l + 1) * step16) >> 16), sizeof hi);
            return _mm_castpd_ps(_mm_set_pd(hi, lo));
        };
        const __m128 q01 = pairs(0), q23 = pairs(2), q45 = pairs(4), q67 = pairs(6);
        const __m256 ga = _mm256_set_m128(q45, q01), gb = _mm256_set_m128(q67, q23);
        const __m256 h = _mm256_shuffle_ps(ga, gb, 0x88), next = _mm256_shuffle_ps(ga, gb, 0xDD);
        const __m256 fr = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(at, low)), _mm256_set1_ps(1.0f / 65536.0f));
        const v8 w = _mm256_fmadd_ps(fr, _mm256_sub_ps(next, h), h);
        u += w;
        s = madd(w, load8(x + j), s);
        if constexpr (N == 2) t = madd(w, load8(x + plane + j), t);
    }
#else
    for (int32_t j = 0; j < taps; j += 8) {
        const uint32_t base = static_cast<uint32_t>((v0 - j * step) >> 28);
        v8 w;
        for (int l = 0; l < 8; ++l) w[l] = dense_weight(dense, base - static_cast<uint32_t>(l) * step16);
        u += w;
        s = madd(w, load8(x + j), s);
        if constexpr (N == 2) t = madd(w, load8(x + plane + j), t);
    }
#endif
    const v8 z = {};
    const v8 sum = sums8x8(s, t, u, z, z, z, z, z);
    y[0] = sum[0] / sum[2];
    if constexpr (N == 2) y[1] = sum[1] / sum[2];
}

// Where four outputs lie: their frames (floor(pos)), their rows and the
// fractions between rows, the same on both instruction sets. Positions are
// at least the kernel's span, so truncation is floor.
inline void quad_places(const double *p, int32_t at[4], int32_t row[4], float a[4]) {
#ifdef RESAMPLE_FMA
    const __m256d pv = _mm256_loadu_pd(p);
    const __m128i iv = _mm256_cvttpd_epi32(pv);
    const __m256d u = _mm256_mul_pd(_mm256_sub_pd(pv, _mm256_cvtepi32_pd(iv)), _mm256_set1_pd(L));
    __m128i rv = _mm256_cvttpd_epi32(u);
    __m128 av = _mm256_cvtpd_ps(_mm256_sub_pd(u, _mm256_cvtepi32_pd(rv)));
    // A fraction that rounds up to 1: the last row, all the way.
    const __m128i over = _mm_cmpgt_epi32(rv, _mm_set1_epi32(L - 1));
    rv = _mm_min_epi32(rv, _mm_set1_epi32(L - 1));
    av = _mm_blendv_ps(av, _mm_set1_ps(1.0f), _mm_castsi128_ps(over));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), iv);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(row), rv);
    _mm_storeu_ps(a, av);
#else
    for (int o = 0; o < 4; ++o) {
        const int32_t i = static_cast<int32_t>(p[o]);
        const double u = (p[o] - static_cast<double>(i)) * L;
        int32_t r = static_cast<int32_t>(u);
        float f = static_cast<float>(u - static_cast<double>(r));
        if (r >= L) {
            r = L - 1;
            f = 1.0f;
        }
        at[o] = i;
        row[o] = r;
        a[o] = f;
    }
#endif
}

// Outputs [k0, k1) of channels [c0, c0 + N) from planes (the first at
// `planes`, the next `plane` floats on) holding source frames from `lo` on.
template <int N>
inline void pass(const float *table, const float *dense, const resample_request &r, int32_t k0, int32_t k1,
                 int64_t lo, const float *planes, int32_t c0, int32_t B, double stretch) {
    if (stretch <= 1.0) {
        for (int32_t k = k0; k < k1; k += 4) {
            const int32_t m = k1 - k < 4 ? k1 - k : 4;
            double last[4];
            const double *p = r.pos + k;
            if (m < 4) {  // a short group repeats its last output
                for (int o = 0; o < 4; ++o) last[o] = r.pos[k + (o < m ? o : m - 1)];
                p = last;
            }
            int32_t at[4], row[4];
            float a[4];
            quad_places(p, at, row, a);
            const float *w[4], *x[4];
            for (int o = 0; o < 4; ++o) {
                w[o] = table + static_cast<int64_t>(row[o]) * (2 * K);
                x[o] = planes + (at[o] - (K - 1) - lo);
            }
            const v8 y = rows_quad<N>(w, a, x);
            for (int c = 0; c < N; ++c) {
                if (m == 4) __builtin_memcpy(r.outs[c0 + c] + k, reinterpret_cast<const float *>(&y) + 4 * c, 16);
                else
                    for (int o = 0; o < m; ++o) r.outs[c0 + c][k + o] = y[4 * c + o];
            }
        }
        return;
    }
    const int32_t taps = (2 * B + 7) & ~7;
    const int64_t step = static_cast<int64_t>(L * 17592186044416.0 / stretch + 0.5);
    for (int32_t k = k0; k < k1; ++k) {
        const double p = r.pos[k];
        const int64_t i = static_cast<int64_t>(p);
        float y[2];
        stretched_one<N>(dense, p - static_cast<double>(i), B, stretch, step, taps, planes + (i - (B - 1) - lo), y);
        for (int c = 0; c < N; ++c) r.outs[c0 + c][k] = y[c];
    }
}

// The whole request: channels in pairs, each pair's outputs in passes whose
// source frames are first laid out one plane per channel.
inline void render_all(const float *table, const float *dense, const resample_request &r) {
    const double speed = r.speed < 0 ? -r.speed : r.speed;
    double stretch = speed > 1.0 ? speed : 1.0;
    if (stretch > max_stretch_) stretch = max_stretch_;
    if (!(stretch >= 1.0)) stretch = 1.0;  // NaN
    const int32_t B = cut_span(speed);
    alignas(32) float store[2 * plane];
    for (int32_t c0 = 0; c0 < r.n_outs; c0 += 2) {
        const int32_t nch = r.n_outs - c0 >= 2 ? 2 : 1;
        for (int32_t k0 = 0; k0 < r.n;) {
            // The longest run of outputs from k0 whose frames fit a pass:
            // all of them, as a rule (a run of 64 at speed 4 spans less
            // than half a pass), which their lowest and highest positions
            // tell at once.
            int64_t imin = static_cast<int64_t>(r.pos[k0]), imax = imin;
            int32_t k1 = k0 + 1;
            if (k0 == 0) {
                double pmin = r.pos[0], pmax = pmin;
                int32_t k = 0;
#ifdef RESAMPLE_FMA
                if (r.n >= 4) {
                    __m256d vmin = _mm256_loadu_pd(r.pos), vmax = vmin;
                    for (k = 4; k + 4 <= r.n; k += 4) {
                        const __m256d v = _mm256_loadu_pd(r.pos + k);
                        vmin = _mm256_min_pd(vmin, v);
                        vmax = _mm256_max_pd(vmax, v);
                    }
                    alignas(32) double lo4[4], hi4[4];
                    _mm256_store_pd(lo4, vmin);
                    _mm256_store_pd(hi4, vmax);
                    for (int l = 0; l < 4; ++l) {
                        pmin = lo4[l] < pmin ? lo4[l] : pmin;
                        pmax = hi4[l] > pmax ? hi4[l] : pmax;
                    }
                }
#endif
                for (; k < r.n; ++k) {
                    pmin = r.pos[k] < pmin ? r.pos[k] : pmin;
                    pmax = r.pos[k] > pmax ? r.pos[k] : pmax;
                }
                const int64_t lo = static_cast<int64_t>(pmin), hi = static_cast<int64_t>(pmax);
                if (hi - lo + 2 * B <= pass_frames) {
                    imin = lo;
                    imax = hi;
                    k1 = r.n;
                }
            }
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
            int32_t f = 0;
            if (nch == 2) {
#ifdef RESAMPLE_FMA
                if (r.channels == 2) {
                    // Eight frames at a time: the even floats to the first
                    // plane, the odd to the second.
                    for (; f + 8 <= count; f += 8) {
                        const __m256 lo4 = _mm256_loadu_ps(src + 2 * f), hi4 = _mm256_loadu_ps(src + 2 * f + 8);
                        const __m256 even = _mm256_shuffle_ps(lo4, hi4, 0x88), odd = _mm256_shuffle_ps(lo4, hi4, 0xDD);
                        _mm256_store_ps(store + f, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8)));
                        _mm256_store_ps(store + plane + f,
                                        _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), 0xD8)));
                    }
                }
#endif
                for (; f < count; ++f) {
                    store[f] = src[static_cast<int64_t>(f) * r.channels];
                    store[plane + f] = src[static_cast<int64_t>(f) * r.channels + 1];
                }
            } else {
                for (; f < count; ++f) store[f] = src[static_cast<int64_t>(f) * r.channels];
            }
            for (int32_t c = 0; c < nch; ++c)
                for (int32_t z = count; z < count + pad; ++z) store[c * plane + z] = 0.0f;
            if (nch == 2) pass<2>(table, dense, r, k0, k1, lo, store, c0, B, stretch);
            else pass<1>(table, dense, r, k0, k1, lo, store, c0, B, stretch);
            k0 = k1;
        }
    }
}
