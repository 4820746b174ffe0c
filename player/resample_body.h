// The band-limited sinc's render, included by resample_kernels.cpp once for each
// instruction set it is compiled for (inside a namespace of its own), so no
// include guard. It needs, from the includer: `K` (taps each side at speed
// <= 1), `KN` (the same from 0.9 to 1), `L` (the tables' rows per frame,
// and the dense prototype's points per frame), `P_stretched` (a stretched
// run's phases per frame, times the speed), `dense_before` (the frames of
// the dense prototype before t = 0), `cut_span` (the frames each side at a
// speed), `max_span` (its largest), `max_stretch_`, `lagrange_weights` (the
// 4-point weights) and the request type.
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

// A float in every lane. (Written as v8{} + x, it is 0 + x, which the
// compiler must work out: it is not x when x is -0.)
inline v8 splat(float x) {
    return v8{x, x, x, x, x, x, x, x};
}

// A value kept in a register: without it the compiler reads a weight shared
// by two channels from memory once for each, a load more per eight taps
// (which cost the player 1.5 points of a block when it was made).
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

// The weights of eight taps between two phases: row r's (at w) plus its
// steps to the next phase (the next T floats, a row's length) times a. The
// steps are held in the table, worked out in floats when the player was
// built, as they were worked out here before: the same bits, and one load
// and a subtraction fewer per eight taps.
template <int T>
inline v8 blend(v8 a, const float *w) {
    return madd(a, load8(w + T), load8(w));
}

// Four outputs at once at speed <= 1 (up to four distinct ones: a short
// group repeats its last), from a table of rows of T taps (T = 2B). Output
// o's weights are table row row[o] plus its steps to the next phase times
// a[o] (the table's row r holds, for source frame floor(pos) - (B - 1) + j,
// h(r / L + B - 1 - j); its steps follow it), formed once per output
// for all its channels; x[o] points at the output's first frame in the
// first channel's plane. Four outputs, two channels and eight taps give
// eight independent sums that keep the FMA units busy without a horizontal
// sum per output: one tree at the end sums all eight.
// Lane c x 4 + o of the result is channel c of output o.
template <int N, int T>
inline v8 rows_quad(const float *const w[4], const float a[4], const float *const x[4]) {
    const v8 a0 = splat(a[0]), a1 = splat(a[1]), a2 = splat(a[2]), a3 = splat(a[3]);
    v8 s0 = {}, s1 = {}, s2 = {}, s3 = {}, t0 = {}, t1 = {}, t2 = {}, t3 = {};
    if constexpr (N == 2) {
        // s: channel 0 of outputs 0..3, t: channel 1.
        for (int32_t j = 0; j < T; j += 8) {
            const v8 c0 = held_in_register(blend<T>(a0, w[0] + j));
            s0 = madd(c0, load8(x[0] + j), s0);
            t0 = madd(c0, load8((x[0] + plane) + j), t0);
            const v8 c1 = held_in_register(blend<T>(a1, w[1] + j));
            s1 = madd(c1, load8(x[1] + j), s1);
            t1 = madd(c1, load8((x[1] + plane) + j), t1);
            const v8 c2 = held_in_register(blend<T>(a2, w[2] + j));
            s2 = madd(c2, load8(x[2] + j), s2);
            t2 = madd(c2, load8((x[2] + plane) + j), t2);
            const v8 c3 = held_in_register(blend<T>(a3, w[3] + j));
            s3 = madd(c3, load8(x[3] + j), s3);
            t3 = madd(c3, load8((x[3] + plane) + j), t3);
        }
        return sums8x8(s0, s1, s2, s3, t0, t1, t2, t3);
    } else {
        // One channel: each output's taps in two sums, the groups of eight
        // taken in turn (the last, odd one, into s).
        int32_t j = 0;
        for (; j + 16 <= T; j += 16) {
            s0 = madd(blend<T>(a0, w[0] + j), load8(x[0] + j), s0);
            s1 = madd(blend<T>(a1, w[1] + j), load8(x[1] + j), s1);
            s2 = madd(blend<T>(a2, w[2] + j), load8(x[2] + j), s2);
            s3 = madd(blend<T>(a3, w[3] + j), load8(x[3] + j), s3);
            const int32_t i = j + 8;
            t0 = madd(blend<T>(a0, w[0] + i), load8(x[0] + i), t0);
            t1 = madd(blend<T>(a1, w[1] + i), load8(x[1] + i), t1);
            t2 = madd(blend<T>(a2, w[2] + i), load8(x[2] + i), t2);
            t3 = madd(blend<T>(a3, w[3] + i), load8(x[3] + i), t3);
        }
        if (j < T) {
            s0 = madd(blend<T>(a0, w[0] + j), load8(x[0] + j), s0);
            s1 = madd(blend<T>(a1, w[1] + j), load8(x[1] + j), s1);
            s2 = madd(blend<T>(a2, w[2] + j), load8(x[2] + j), s2);
            s3 = madd(blend<T>(a3, w[3] + j), load8(x[3] + j), s3);
        }
        const v8 sum = sums8x8(s0, s1, s2, s3, t0, t1, t2, t3);
        v8 y = sum;
        for (int o = 0; o < 4; ++o) y[o] = sum[o] + sum[4 + o];
        return y;
    }
}

// Where four outputs lie, from their positions p: their rows of the table
// (of rows of `stride` floats, at `table`), the fractions between rows,
// and their first frames in the first channel's plane (at `planes`, which
// holds frames from `first` on), the same on both instruction sets.
// Positions are at least the kernel's span, so truncation is floor.
template <int32_t stride>
inline void quad_places(const double *p, const float *table, const float *planes, int64_t first, const float *w[4],
                        const float *x[4], float a[4]) {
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
    _mm_storeu_ps(a, av);
    // The pointers four at a time, as addresses plus byte offsets (a frame
    // lies within a pass of its plane's start, a row within the table).
    const __m128i rows = _mm_mullo_epi32(rv, _mm_set1_epi32(stride * static_cast<int32_t>(sizeof(float))));
    const __m128i frames = _mm_slli_epi32(_mm_sub_epi32(iv, _mm_set1_epi32(static_cast<int32_t>(first))), 2);
    const __m256i wv =
        _mm256_add_epi64(_mm256_set1_epi64x(reinterpret_cast<intptr_t>(table)), _mm256_cvtepi32_epi64(rows));
    const __m256i xv =
        _mm256_add_epi64(_mm256_set1_epi64x(reinterpret_cast<intptr_t>(planes)), _mm256_cvtepi32_epi64(frames));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(w), wv);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(x), xv);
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
        w[o] = table + static_cast<int64_t>(r) * stride;
        x[o] = planes + (i - first);
        a[o] = f;
    }
#endif
}

// The cubic (4-point Lagrange) weights of the rows around a position whose
// fraction of a frame is `frac` (in [0, 1)): with u = frac x phases, rows
// r .. r + 3 for r = floor(u) (row m of a table lies at u = m - 1), each
// weight times that row's 1 / sum, so that the weights of every position
// sum to 1 as the rows' do. The place between rows is worked out in
// integers, 32-bit fractions of a frame: the same on both instruction sets
// and whatever the compiler fuses around it, so that an output depends on
// its position alone, bit for bit.
inline void lagrange_rows(double frac, int32_t phases, const float *inv, int32_t &row, float c[4]) {
    const uint64_t q = static_cast<uint64_t>(frac * 4294967296.0);  // exact: a power of two
    const uint64_t v = q * static_cast<uint64_t>(phases);
    const int32_t r = static_cast<int32_t>(v >> 32);
    const float a = static_cast<float>(static_cast<uint32_t>(v)) * (1.0f / 4294967296.0f);
    lagrange_weights(a, c);
    for (int m = 0; m < 4; ++m) c[m] *= inv[r + m];
    row = r;
}

// One output's weights for eight taps: its four rows (from w, `stride`
// floats apart) weighed by its coefficients, in two halves summed (a
// shorter chain of dependent steps than one after the other: the loop
// below is bound by how many of them are in flight).
inline v8 weights8(const float *w, int32_t stride, v8 c0, v8 c1, v8 c2, v8 c3) {
    const v8 lo = madd(c1, load8(w + stride), c0 * load8(w));
    const v8 hi = madd(c3, load8(w + 3 * stride), c2 * load8(w + 2 * stride));
    return lo + hi;
}

// Two outputs (o and o + 1 of a four) along `taps` taps (a row's length),
// N channels each:
// the sums of each output's channels, in s[o], s[o + 1] (channel 0) and
// t[o], t[o + 1] (channel 1). Each output's weights are formed once for
// all its channels, from rows w[o] (the first of its four) and
// coefficients c[o]; x[o] points at its first frame in the first channel's
// plane. Two at a time, not four: the eight coefficients and four sums fill
// the sixteen vector registers there are.
template <int N>
inline void rows_pair(const float *const w[4], const float (*c)[4], const float *const x[4], int32_t taps, int o,
                      v8 s[4], v8 t[4]) {
    const v8 a0 = splat(c[o][0]), a1 = splat(c[o][1]), a2 = splat(c[o][2]), a3 = splat(c[o][3]);
    const v8 b0 = splat(c[o + 1][0]), b1 = splat(c[o + 1][1]), b2 = splat(c[o + 1][2]), b3 = splat(c[o + 1][3]);
    const float *wa = w[o], *wb = w[o + 1], *xa = x[o], *xb = x[o + 1];
    v8 sa = {}, sb = {}, ta = {}, tb = {};
    for (int32_t j = 0; j < taps; j += 8) {
        const v8 ca = held_in_register(weights8(wa + j, taps, a0, a1, a2, a3));
        sa = madd(ca, load8(xa + j), sa);
        if constexpr (N == 2) ta = madd(ca, load8((xa + plane) + j), ta);
        const v8 cb = held_in_register(weights8(wb + j, taps, b0, b1, b2, b3));
        sb = madd(cb, load8(xb + j), sb);
        if constexpr (N == 2) tb = madd(cb, load8((xb + plane) + j), tb);
    }
    s[o] = sa;
    s[o + 1] = sb;
    t[o] = ta;
    t[o + 1] = tb;
}

// A stretched run's kernel as rows of phases: `phases` rows per frame plus
// one before and two after (the four rows around any position), each
// `taps` floats, with the reciprocal of each row's sum. No rows: the
// table at speed <= 1.
struct kernel_rows {
    const float *rows;
    const float *inv;
    int32_t phases, taps;  // a row is `taps` floats, the next one `taps` on
};

// The stretched kernel's rows, made for one run from the prototype held
// densely (L points per frame over t in [-dense_before, dense_after], a
// point read with the next, so that a weight is one linear step on it):
// row m, of phase f = (m - 1) / phases, holds h((f + B - 1 - j) / s) for
// the frames from floor(pos) - (B - 1). A tap's place along the prototype
// is in fixed point: the row's first tap in 44-bit fractions of a point
// (within 2^-16 of one), each eight's first from it and the seven others
// from that in 16-bit fractions (within four more), so that no tap strays
// by 2^-22 of a frame and a kernel and its mirror (playing backwards)
// agree. The prototype is zero beyond |t| = K, so the outermost taps (up to
// a frame and a half past K) read zeros without a test; the taps past the
// span are then set to zero (see below). Consecutive rows read the same few
// points per tap, so the prototype's lines they touch stay in the cache
// while a run's rows are made.
inline int64_t dense_place(double t) {
    return static_cast<int64_t>((t + static_cast<double>(dense_before)) * (L * 17592186044416.0) + 0.5);
}

inline float dense_weight(const float *dense, uint32_t v) {
    const float *p = dense + (v >> 16);
    return p[0] + static_cast<float>(v & 0xFFFF) * (1.0f / 65536.0f) * (p[1] - p[0]);
}

inline void stretched_rows(const float *dense, int32_t B, double stretch, int32_t phases, int32_t taps, float *rows,
                           float *inv) {
    const int64_t step = static_cast<int64_t>(L * 17592186044416.0 / stretch + 0.5);
    const uint32_t step16 = static_cast<uint32_t>((step + (1 << 27)) >> 28);
    for (int32_t m = 0; m < phases + 3; ++m) {
        const double f = static_cast<double>(m - 1) / phases;
        const int64_t v0 = dense_place((f + static_cast<double>(B - 1)) / stretch);
        float *row = rows + static_cast<int64_t>(m) * taps;
        v8 u = {};
#ifdef RESAMPLE_FMA
        // The taps' places in a vector, for the fractions; the pairs of
        // points loaded two to a 128-bit half, taps 0 1 | 4 5 and 2 3 | 6 7,
        // so that a shuffle of each half turns them into the points and the
        // next ones in the taps' order.
        const __m256i stepv = _mm256_set1_epi32(static_cast<int32_t>(step16));
        const __m256i lanes = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), stepv);
        const __m256i low = _mm256_set1_epi32(0xFFFF);
        for (int32_t j = 0; j < taps; j += 8) {
            const uint32_t b = static_cast<uint32_t>((v0 - j * step) >> 28);
            const __m256i at = _mm256_sub_epi32(_mm256_set1_epi32(static_cast<int32_t>(b)), lanes);
            // The pairs loaded one by one: a gather is slower on the
            // machines measured than the eight loads it stands for.
            const auto pairs = [dense, b, step16](uint32_t l) {
                double lo, hi;  // two points each, wherever they lie
                __builtin_memcpy(&lo, dense + ((b - l * step16) >> 16), sizeof lo);
                __builtin_memcpy(&hi, dense + ((b - (l + 1) * step16) >> 16), sizeof hi);
                return _mm_castpd_ps(_mm_set_pd(hi, lo));
            };
            const __m128 q01 = pairs(0), q23 = pairs(2), q45 = pairs(4), q67 = pairs(6);
            const __m256 ga = _mm256_set_m128(q45, q01), gb = _mm256_set_m128(q67, q23);
            const __m256 h = _mm256_shuffle_ps(ga, gb, 0x88), next = _mm256_shuffle_ps(ga, gb, 0xDD);
            const __m256 fr =
                _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(at, low)), _mm256_set1_ps(1.0f / 65536.0f));
            const v8 w = _mm256_fmadd_ps(fr, _mm256_sub_ps(next, h), h);
            u += w;
            _mm256_storeu_ps(row + j, w);
        }
#else
        for (int32_t j = 0; j < taps; j += 8) {
            const uint32_t b = static_cast<uint32_t>((v0 - j * step) >> 28);
            v8 w;
            for (int l = 0; l < 8; ++l) w[l] = dense_weight(dense, b - static_cast<uint32_t>(l) * step16);
            u += w;
            __builtin_memcpy(row + j, &w, sizeof w);
        }
#endif
        // The rows beyond phase 1 reach a frame past the kernel's span
        // (up to a millionth of the sum there); those taps and the ones
        // that pad a row to eights weigh nothing, so that what lies past
        // the span never counts, whatever frames a pass holds there.
        const v8 z = {};
        float sum = sums8x8(u, z, z, z, z, z, z, z)[0];
        for (int32_t j = 2 * B; j < taps; ++j) {
            sum -= row[j];
            row[j] = 0.0f;
        }
        inv[m] = 1.0f / sum;
    }
}

// The outputs of one group of four (m of them) into the outlets `out` (the
// pair's, taken from the request once per pass: read through it here, they
// would be read again after every store, which may have changed them as far
// as the compiler knows).
template <int N>
inline void store_quad(float *const out[2], int32_t k, int32_t m, v8 y) {
    if (m == 4) {
#ifdef RESAMPLE_FMA
        _mm_storeu_ps(out[0] + k, _mm256_castps256_ps128(y));
        if constexpr (N == 2) _mm_storeu_ps(out[1] + k, _mm256_extractf128_ps(y, 1));
#else
        for (int ch = 0; ch < N; ++ch) __builtin_memcpy(out[ch] + k, reinterpret_cast<const float *>(&y) + 4 * ch, 16);
#endif
        return;
    }
    for (int ch = 0; ch < N; ++ch)
        for (int o4 = 0; o4 < m; ++o4) out[ch][k + o4] = y[4 * ch + o4];
}

// Outputs [k0, k1) at speed <= 1 from the table's rows of T = 2B taps
// (each followed by its steps to the next phase), linear between two
// phases, in chunks of 64: first where every output of the chunk lies (its
// rows, fractions and first frames, four at a time), then
// the weighing, four at a time. Worked out group by group before each
// group's weighing, the places were a chain of conversions each group
// waited on; apart, they are independent work the core overlaps.
template <int N, int T>
inline void table_pass(const float *table, const resample_request &r, int32_t k0, int32_t k1, int64_t lo,
                       const float *planes, int32_t c0) {
    constexpr int32_t B = T / 2, chunk = 64;
    float *const out[2] = {r.outs[c0], N == 2 ? r.outs[c0 + 1] : nullptr};
    for (int32_t c = k0; c < k1; c += chunk) {
        const int32_t e = k1 - c < chunk ? k1 : c + chunk;
        const float *w[chunk], *x[chunk];
        float a[chunk];
        for (int32_t k = c; k < e; k += 4) {
            const int32_t m = e - k < 4 ? e - k : 4;
            double last[4];
            const double *p = r.pos + k;
            if (m < 4) {
                for (int o = 0; o < 4; ++o) last[o] = r.pos[k + (o < m ? o : m - 1)];
                p = last;
            }
            quad_places<2 * T>(p, table, planes, lo + (B - 1), w + (k - c), x + (k - c), a + (k - c));
        }
        for (int32_t k = c; k < e; k += 4) {
            const int32_t m = e - k < 4 ? e - k : 4;
            store_quad<N>(out, k, m, rows_quad<N, T>(w + (k - c), a + (k - c), x + (k - c)));
        }
    }
}

// Outputs [k0, k1) of channels [c0, c0 + N) from planes (the first at
// `planes`, the next `plane` floats on) holding source frames from `lo` on,
// four at a time (a short group repeats its last): at speed <= 1 from the
// table's rows (2B taps each: the one near speed 1 when B is its span),
// linear between two; above it from the run's rows, cubic between four.
template <int N>
inline void pass(const float *table, const kernel_rows &kr, const resample_request &r, int32_t k0, int32_t k1,
                 int64_t lo, const float *planes, int32_t c0, int32_t B) {
    if (kr.rows == nullptr) {
        if (B == KN) table_pass<N, 2 * KN>(table, r, k0, k1, lo, planes, c0);
        else table_pass<N, 2 * K>(table, r, k0, k1, lo, planes, c0);
        return;
    }
    float *const out[2] = {r.outs[c0], N == 2 ? r.outs[c0 + 1] : nullptr};
    for (int32_t k = k0; k < k1; k += 4) {
        const int32_t m = k1 - k < 4 ? k1 - k : 4;
        const float *w[4], *x[4];
        float c[4][4];
        for (int o = 0; o < 4; ++o) {
            const double p = r.pos[k + (o < m ? o : m - 1)];
            const int64_t i = static_cast<int64_t>(p);  // positions are at least the span: truncation is floor
            int32_t row;
            lagrange_rows(p - static_cast<double>(i), kr.phases, kr.inv, row, c[o]);
            w[o] = kr.rows + static_cast<int64_t>(row) * kr.taps;
            x[o] = planes + (i - (B - 1) - lo);
        }
        v8 s[4], t[4];
        rows_pair<N>(w, c, x, kr.taps, 0, s, t);
        rows_pair<N>(w, c, x, kr.taps, 2, s, t);
        store_quad<N>(out, k, m, sums8x8(s[0], s[1], s[2], s[3], t[0], t[1], t[2], t[3]));  // one channel: t is zero
    }
}

// The rows a stretched run makes: phases / s rows per frame (at least 4),
// since above speed 1 what passes lies below 0.5 / s cycles per frame and
// the rows' cubic steps then err as little as the table's do at 1; that
// keeps a run's rows under 28 KB at every stretch up to the largest:
// (P / s + 4) rows of at most 2 K s + 9 taps, s in [1, max_stretch].
inline int32_t stretched_phases(double stretch) {
    const int32_t p = static_cast<int32_t>(std::ceil(static_cast<double>(P_stretched) / stretch));
    return p < 4 ? 4 : p;
}
constexpr int32_t stretched_floats =
    2 * K * P_stretched + 9 * P_stretched + 8 * K * static_cast<int32_t>(max_stretch_) + 36;

// The whole request: channels in pairs, each pair's outputs in passes whose
// source frames are first laid out one plane per channel, weighed by the
// table (speed <= 1: the one of span B) or by the run's rows `kr` (above 1).
inline void render_passes(const float *table, const kernel_rows &kr, const resample_request &r, int32_t B) {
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
            if (nch == 2) pass<2>(table, kr, r, k0, k1, lo, store, c0, B);
            else pass<1>(table, kr, r, k0, k1, lo, store, c0, B);
            k0 = k1;
        }
    }
}

// Above speed 1: the run's rows first, on the stack (at most 28 KB), in a
// frame of its own so that a run at speed <= 1 does not carry it.
__attribute__((noinline)) inline void render_stretched(const float *dense, const resample_request &r, int32_t B,
                                                       double stretch) {
    alignas(32) float rows[stretched_floats];
    float inv[P_stretched + 3];
    kernel_rows kr{};
    kr.phases = stretched_phases(stretch);
    kr.taps = (2 * B + 7) & ~7;
    kr.rows = rows;
    kr.inv = inv;
    stretched_rows(dense, B, stretch, kr.phases, kr.taps, rows, inv);
    render_passes(nullptr, kr, r, B);
}

inline void render_all(const float *table, const float *near, const float *dense, const resample_request &r) {
    const double speed = r.speed < 0 ? -r.speed : r.speed;
    double stretch = speed > 1.0 ? speed : 1.0;
    if (stretch > max_stretch_) stretch = max_stretch_;
    if (!(stretch >= 1.0)) stretch = 1.0;  // NaN
    const int32_t B = cut_span(speed);
    if (stretch > 1.0) render_stretched(dense, r, B, stretch);
    else render_passes(B == KN ? near : table, kernel_rows{}, r, B);
}
