// The vector decoders (see decode.h): the common encodings eight samples at
// a time with AVX2, chosen at run time. Each does the plain decoder's
// arithmetic on each lane (an integer widened to 32 bits, converted to float
// with the rounding of the scalar conversion, times the same power of two;
// floats moved as bits), so what they write is the plain path's, bit for
// bit; the samples that do not fill a vector go through the plain decoder.
#include "player/decode.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DECODE_HAVE_AVX2 1
#include <immintrin.h>
#endif

namespace player::detail {

#ifdef DECODE_HAVE_AVX2
namespace {

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

// Byte moves that put sample j of a 16-byte lane into the 32-bit lane j:
// 0x80 makes a zero byte.
inline __m128i swap16_mask() { return _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14); }

// Eight samples at p as floats. [any thread]
template <encoding E>
inline __m256 load8(const unsigned char *p) {
    if constexpr (E == encoding::s16le || E == encoding::s16be) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        if constexpr (E == encoding::s16be) v = _mm_shuffle_epi8(v, swap16_mask());
        return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v)), _mm256_set1_ps(1.0f / 32768.0f));
    } else if constexpr (E == encoding::s24le || E == encoding::s24be) {
        // Samples 0-3 from bytes 0-11, samples 4-7 from bytes 12-23; each
        // lane's three bytes go to the top of its 32 bits (reads 28 bytes).
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 12));
        const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        const __m256i m = E == encoding::s24le
            ? _mm256_setr_epi8(-128, 0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11,
                               -128, 0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11)
            : _mm256_setr_epi8(-128, 2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9,
                               -128, 2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9);
        return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, m)), _mm256_set1_ps(1.0f / 2147483648.0f));
    } else {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        if constexpr (E == encoding::s32be || E == encoding::f32be)
            v = _mm256_shuffle_epi8(v, _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                                        3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
        if constexpr (E == encoding::f32le || E == encoding::f32be) return _mm256_castsi256_ps(v);
        else return _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(1.0f / 2147483648.0f));
    }
}

// The samples that must follow a group of eight for load8 to stay inside
// the run (the 24-bit load reads 4 bytes past the group's 24).
template <encoding E>
constexpr int32_t slack() {
    return E == encoding::s24le || E == encoding::s24be ? 2 : 0;
}

// count consecutive samples to dst. [any thread]
template <encoding E>
void flat(const unsigned char *src, int32_t count, float *dst) {
    constexpr int32_t z = sample_bytes<E>();
    int32_t i = 0;
    for (; i + 8 + slack<E>() <= count; i += 8) _mm256_storeu_ps(dst + i, load8<E>(src + i * z));
    for (; i < count; ++i) dst[i] = sample<E>(src + i * z);
}

// n stereo frames to d0 (left) and d1 (right). [any thread]
template <encoding E>
__attribute__((always_inline)) inline void split2_run(const unsigned char *src, int32_t n, float *d0, float *d1) {
    constexpr int32_t z = sample_bytes<E>();
    const __m256i gather_lr = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    int32_t i = 0;
    for (; 2 * i + 16 + slack<E>() <= 2 * n; i += 8) {
        const unsigned char *p = src + 2 * static_cast<size_t>(i) * z;
        // L0 R0 .. L3 R3 and L4 R4 .. L7 R7, each to L L L L R R R R.
        const __m256 a = _mm256_permutevar8x32_ps(load8<E>(p), gather_lr);
        const __m256 b = _mm256_permutevar8x32_ps(load8<E>(p + 8 * z), gather_lr);
        _mm256_storeu_ps(d0 + i, _mm256_permute2f128_ps(a, b, 0x20));
        _mm256_storeu_ps(d1 + i, _mm256_permute2f128_ps(a, b, 0x31));
    }
    for (; i < n; ++i) {
        const unsigned char *p = src + 2 * static_cast<size_t>(i) * z;
        d0[i] = sample<E>(p);
        d1[i] = sample<E>(p + z);
    }
}

// The same; a block of 64 frames, the usual size, as straight-line code:
// its count known, the loop is unrolled whole. [any thread]
template <encoding E>
void split2(const unsigned char *src, int32_t n, float *d0, float *d1) {
    if (n == 64) split2_run<E>(src, 64, d0, d1);
    else split2_run<E>(src, n, d0, d1);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool have_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

const bool avx2 = have_avx2();

}  // namespace
#endif

// [any thread]
bool vector_decoders() {
#ifdef DECODE_HAVE_AVX2
    return avx2;
#else
    return false;
#endif
}

// [any thread]
bool flat_vectors(encoding e, const unsigned char *src, int32_t count, float *dst) {
#ifdef DECODE_HAVE_AVX2
    if (!avx2) return false;
    switch (e) {
    case encoding::s16le: flat<encoding::s16le>(src, count, dst); return true;
    case encoding::s16be: flat<encoding::s16be>(src, count, dst); return true;
    case encoding::s24le: flat<encoding::s24le>(src, count, dst); return true;
    case encoding::s24be: flat<encoding::s24be>(src, count, dst); return true;
    case encoding::s32le: flat<encoding::s32le>(src, count, dst); return true;
    case encoding::s32be: flat<encoding::s32be>(src, count, dst); return true;
    case encoding::f32le: flat<encoding::f32le>(src, count, dst); return true;
    case encoding::f32be: flat<encoding::f32be>(src, count, dst); return true;
    default: return false;
    }
#else
    (void)e, (void)src, (void)count, (void)dst;
    return false;
#endif
}

// [any thread]
bool split2_vectors(encoding e, const unsigned char *src, int32_t n, float *d0, float *d1) {
#ifdef DECODE_HAVE_AVX2
    if (!avx2) return false;
    switch (e) {
    case encoding::s16le: split2<encoding::s16le>(src, n, d0, d1); return true;
    case encoding::s16be: split2<encoding::s16be>(src, n, d0, d1); return true;
    case encoding::s24le: split2<encoding::s24le>(src, n, d0, d1); return true;
    case encoding::s24be: split2<encoding::s24be>(src, n, d0, d1); return true;
    case encoding::s32le: split2<encoding::s32le>(src, n, d0, d1); return true;
    case encoding::s32be: split2<encoding::s32be>(src, n, d0, d1); return true;
    case encoding::f32le: split2<encoding::f32le>(src, n, d0, d1); return true;
    case encoding::f32be: split2<encoding::f32be>(src, n, d0, d1); return true;
    default: return false;
    }
#else
    (void)e, (void)src, (void)n, (void)d0, (void)d1;
    return false;
#endif
}

}  // namespace player::detail
