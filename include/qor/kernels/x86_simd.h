// Vector helpers shared by the x86 row kernels. Only for sources compiled for AVX2 + FMA + F16C
// (or more): every function here uses those instructions.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace qor::simd {

// Unaligned loads of 8, 16 and 32 bytes at p.
inline __m128i load64(const uint8_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline __m128i load128(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m256i load256(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The sum of eight lanes in one fixed order: ((v0 + v4) + (v2 + v6)) + ((v1 + v5) + (v3 + v7)).
inline float hsum8(__m256 v) {
    __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    return _mm_cvtss_f32(_mm_add_ss(x, _mm_movehdup_ps(x)));
}

// The half-precision value stored (little-endian) at p.
inline float halfAt(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return _cvtsh_ss(h);
}

// The 6-bit group scales and minimums of a Q4_K or Q5_K super-block (scale bytes 4..15 of the
// block; the 4 bytes read after them are not used): bytes 0..7 hold the scales of groups 0..7,
// bytes 8..15 their minimums.
inline __m128i kquantScaleMinBytes(const uint8_t* blk) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 4));
    const __m128i lo = _mm_and_si128(v, _mm_set1_epi32(0x3f3f3f3f));
    __m128i t1 =
        _mm_srlv_epi32(_mm_shuffle_epi32(v, _MM_SHUFFLE(2, 2, 2, 2)), _mm_setr_epi32(0, 4, 0, 4));
    t1 = _mm_and_si128(t1, _mm_set1_epi32(0x0f0f0f0f));
    const __m128i t2 = _mm_and_si128(_mm_srli_epi32(v, 2), _mm_set1_epi32(0x30303030));
    return _mm_unpacklo_epi32(lo, _mm_or_si128(t1, t2));
}

}  // namespace qor::simd
