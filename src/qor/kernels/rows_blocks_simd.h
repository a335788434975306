// Row kernels of the GGUF block kinds (Q8_0, Q4_0, Q4_1, Q5_0, Q5_1, IQ4_NL, Q2_K, Q3_K, IQ4_XS)
// for x86 vector units, with internal linkage: rows_blocks_avx2.cpp and rows_blocks_avx512.cpp
// each build them for their own instruction set.
//
// The codes of a group (the elements that share one scale) are decoded in registers to small
// integers, converted to floats and multiplied with the inputs in eight lanes; the group sum is
// then scaled once (and, for the kinds with minimums, the minimum times the group's input sum is
// added). The inputs stay floats: the result equals the decoded row's dot product up to the
// rounding of the sums. Every row is summed by one thread in a fixed order, so the result does
// not depend on how rows are split.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qor/kernels/quant/quant_blocks.h"
#include "qor/kernels/x86_simd.h"

namespace qor::ops::detail {
namespace {

using qor::simd::halfAt;

inline __m128i load128(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline uint32_t u32At(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// 32 signed byte codes at p as four vectors of eight floats (elements 0..7, 8..15, ...); the
// widening loads read memory, which keeps them off the shuffle port.
inline void bytesToFloats(const int8_t* p, __m256 out[4]) {
    for (int v = 0; v < 4; ++v)
        out[v] = _mm256_cvtepi32_ps(
            _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * v))));
}

inline void bytesToFloats(__m256i q, __m256 out[4]) {
    alignas(32) int8_t b[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), q);
    bytesToFloats(b, out);
}

// Sum over 32 elements of codes * inputs, in eight lanes.
inline __m256 dot32(const __m256 v[4], const float* a) {
    __m256 t = _mm256_mul_ps(v[0], _mm256_loadu_ps(a));
    t = _mm256_fmadd_ps(v[1], _mm256_loadu_ps(a + 8), t);
    t = _mm256_fmadd_ps(v[2], _mm256_loadu_ps(a + 16), t);
    return _mm256_fmadd_ps(v[3], _mm256_loadu_ps(a + 24), t);
}

inline __m256 dot32(__m256i q, const float* a) {
    __m256 v[4];
    bytesToFloats(q, v);
    return dot32(v, a);
}

// The inputs of a group of 32, summed in eight lanes.
inline __m256 sum32(const float* a) {
    return _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(a + 8)),
                         _mm256_add_ps(_mm256_loadu_ps(a + 16), _mm256_loadu_ps(a + 24)));
}

// Split-half nibbles of 16 bytes: element j < 16 in byte j, element j + 16 in byte j + 16.
inline __m256i splitNibbles(const uint8_t* qs) {
    const __m128i v = load128(qs), m = _mm_set1_epi8(15);
    return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(v, 4), m), _mm_and_si128(v, m));
}

// Byte j of the result is 16 when bit j of `bits` is set, else 0.
inline __m256i fifthBits(uint32_t bits) {
    const __m256i spread = _mm256_shuffle_epi8(
        _mm256_set1_epi32(int(bits)),
        _mm256_setr_epi64x(0, 0x0101010101010101, 0x0202020202020202, 0x0303030303030303));
    const __m256i bit = _mm256_set1_epi64x(int64_t(0x8040201008040201));
    const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
    return _mm256_and_si256(set, _mm256_set1_epi8(16));
}

// The IQ4 levels of split-half nibbles.
inline __m256i iq4Levels(const uint8_t* qs) {
    const __m128i table = load128(reinterpret_cast<const uint8_t*>(quant::kIQ4Values));
    return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(table), splitNibbles(qs));
}

// Each kind: kElems and kBytes of its block, and dot(block, inputs, acc), which adds the
// block's dot product with its inputs to the eight lanes of acc.

struct Q80Rows {
    static constexpr size_t kElems = 32, kBytes = 34;
    static __m256 dot(const uint8_t* b, const float* a, __m256 acc) {
        __m256 v[4];
        bytesToFloats(reinterpret_cast<const int8_t*>(b + 2), v);
        return _mm256_fmadd_ps(dot32(v, a), _mm256_set1_ps(halfAt(b)), acc);
    }
};

// Pairwise nibbles (element 2i low, 2i + 1 high in byte i), value (code - 8) * d.
struct Q40Rows {
    static constexpr size_t kElems = 32, kBytes = 18;
    static __m256 dot(const uint8_t* b, const float* a, __m256 acc) {
        const __m128i v = load128(b + 2), m = _mm_set1_epi8(15);
        const __m128i lo = _mm_and_si128(v, m), hi = _mm_and_si128(_mm_srli_epi16(v, 4), m);
        const __m256i q =
            _mm256_sub_epi8(_mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi)),
                            _mm256_set1_epi8(8));
        return _mm256_fmadd_ps(dot32(q, a), _mm256_set1_ps(halfAt(b)), acc);
    }
};

struct Q41Rows {
    static constexpr size_t kElems = 32, kBytes = 20;
    static __m256 dot(const uint8_t* b, const float* a, __m256 acc) {
        acc = _mm256_fmadd_ps(dot32(splitNibbles(b + 4), a), _mm256_set1_ps(halfAt(b)), acc);
        return _mm256_fmadd_ps(sum32(a), _mm256_set1_ps(halfAt(b + 2)), acc);
    }
};

struct Q50Rows {
    static constexpr size_t kElems = 32, kBytes = 22;
    static __m256 dot(const uint8_t* b, const float* a, __m256 acc) {
        const __m256i q = _mm256_sub_epi8(
            _mm256_or_si256(splitNibbles(b + 6), fifthBits(u32At(b + 2))), _mm256_set1_epi8(16));
        return _mm256_fmadd_ps(dot32(q, a), _mm256_set1_ps(halfAt(b)), acc);
    }
};

struct Q51Rows {
    static constexpr size_t kElems = 32, kBytes = 24;
    static __m256 dot(const uint8_t* b, const float* a, __m256 acc) {
        const __m256i q = _mm256_or_si256(splitNibbles(b + 8), fifthBits(u32At(b + 4)));
        acc = _mm256_fmadd_ps(dot32(q, a), _mm256_set1_ps(halfAt(b)), acc);
        return _mm256_fmadd_ps(sum32(a), _mm256_set1_ps(halfAt(b + 2)), acc);
    }
};

struct IQ4NLRows {
    static constexpr size_t kElems = 32, kBytes = 18;
    static __m256 dot(const uint8_t* b, const float* a, __m256 acc) {
        return _mm256_fmadd_ps(dot32(iq4Levels(b + 2), a), _mm256_set1_ps(halfAt(b)), acc);
    }
};

struct IQ4XSRows {
    static constexpr size_t kElems = 256, kBytes = 136;
    static __m256 dot(const uint8_t* b, const float* a, __m256 acc) {
        // Group g's scale: nibble g of the 32-bit scales_l, top bits 2g of scales_h.
        const __m256i low =
            _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(u32At(b + 4))),
                                               _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28)),
                             _mm256_set1_epi32(15));
        const __m256i high =
            _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(b[2] | b[3] << 8),
                                               _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14)),
                             _mm256_set1_epi32(3));
        const __m256i scale = _mm256_sub_epi32(_mm256_or_si256(low, _mm256_slli_epi32(high, 4)),
                                               _mm256_set1_epi32(32));
        alignas(32) float dl[8];
        _mm256_store_ps(dl, _mm256_mul_ps(_mm256_set1_ps(halfAt(b)), _mm256_cvtepi32_ps(scale)));
        for (int g = 0; g < 8; ++g)
            acc = _mm256_fmadd_ps(dot32(iq4Levels(b + 8 + 16 * g), a + 32 * g),
                                  _mm256_broadcast_ss(dl + g), acc);
        return acc;
    }
};

// The two groups of 16 held by 32 byte codes (bytes 0..15 the first) against inputs a[0..31]:
// each group's sum of codes * inputs times its scale (s0, s1), added to acc.
inline __m256 twoGroups16(__m256i q, const float* a, float s0, float s1, __m256 acc) {
    __m256 v[4];
    bytesToFloats(q, v);
    const __m256 t0 =
        _mm256_fmadd_ps(v[1], _mm256_loadu_ps(a + 8), _mm256_mul_ps(v[0], _mm256_loadu_ps(a)));
    const __m256 t1 = _mm256_fmadd_ps(v[3], _mm256_loadu_ps(a + 24),
                                      _mm256_mul_ps(v[2], _mm256_loadu_ps(a + 16)));
    acc = _mm256_fmadd_ps(t0, _mm256_set1_ps(s0), acc);
    return _mm256_fmadd_ps(t1, _mm256_set1_ps(s1), acc);
}

// Group g = 8h + 2s + p of 16 elements reads bits 2s of code bytes 32h + 16p + l.
struct Q2KRows {
    static constexpr size_t kElems = 256, kBytes = 84;
    static __m256 dot(const uint8_t* b, const float* a, __m256 acc) {
        alignas(32) float dl[16], ml[16];
        const __m128i sc = load128(b), m = _mm_set1_epi8(15);
        const __m128i lo = _mm_and_si128(sc, m), hi = _mm_and_si128(_mm_srli_epi16(sc, 4), m);
        const __m256 d = _mm256_set1_ps(halfAt(b + 80)), dmin = _mm256_set1_ps(halfAt(b + 82));
        for (int i = 0; i < 2; ++i) {
            const __m128i l8 = i ? _mm_unpackhi_epi64(lo, lo) : lo;
            const __m128i h8 = i ? _mm_unpackhi_epi64(hi, hi) : hi;
            _mm256_store_ps(dl + 8 * i,
                            _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(l8))));
            _mm256_store_ps(ml + 8 * i,
                            _mm256_mul_ps(dmin, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(h8))));
        }
        const __m256i three = _mm256_set1_epi8(3);
        __m256 mins = _mm256_setzero_ps();
        for (int h = 0; h < 2; ++h) {
            const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 16 + 32 * h));
            for (int s = 0; s < 4; ++s) {
                const int g = 8 * h + 2 * s;
                const __m256i c = _mm256_and_si256(_mm256_srli_epi16(q, 2 * s), three);
                const float* ag = a + 16 * g;
                acc = twoGroups16(c, ag, dl[g], dl[g + 1], acc);
                mins = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(ag), _mm256_loadu_ps(ag + 8)),
                                       _mm256_set1_ps(ml[g]), mins);
                mins = _mm256_fmadd_ps(
                    _mm256_add_ps(_mm256_loadu_ps(ag + 16), _mm256_loadu_ps(ag + 24)),
                    _mm256_set1_ps(ml[g + 1]), mins);
            }
        }
        return _mm256_sub_ps(acc, mins);
    }
};

// As Q2_K with the third code bit in hmask and signed 6-bit scales, codes offset by 4.
struct Q3KRows {
    static constexpr size_t kElems = 256, kBytes = 110;
    static __m256 dot(const uint8_t* b, const float* a, __m256 acc) {
        // The sixteen 6-bit scales: low four bits from the nibbles of scales[0..7] (low nibbles
        // first), top two bits at bit 2 (g / 4) of scales[8 + g % 4].
        const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 96));
        const __m128i m4 = _mm_set1_epi8(15);
        const __m128i low = _mm_unpacklo_epi64(_mm_and_si128(packed, m4),
                                               _mm_and_si128(_mm_srli_epi16(packed, 4), m4));
        const __m128i high = _mm_and_si128(
            _mm_srlv_epi32(_mm_set1_epi32(int(u32At(b + 104))), _mm_setr_epi32(0, 2, 4, 6)),
            _mm_set1_epi8(3));
        const __m128i scale =
            _mm_sub_epi8(_mm_or_si128(low, _mm_slli_epi16(high, 4)), _mm_set1_epi8(32));
        const __m256 d = _mm256_set1_ps(halfAt(b + 108));
        alignas(32) float dl[16];
        _mm256_store_ps(dl, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(scale))));
        _mm256_store_ps(dl + 8, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(
                                                     _mm_unpackhi_epi64(scale, scale)))));
        const __m256i three = _mm256_set1_epi8(3), one = _mm256_set1_epi8(1);
        const __m256i hm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        for (int h = 0; h < 2; ++h) {
            const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 + 32 * h));
            for (int s = 0; s < 4; ++s) {
                const int g = 8 * h + 2 * s;
                const __m256i low = _mm256_and_si256(_mm256_srli_epi16(q, 2 * s), three);
                const __m256i high = _mm256_and_si256(_mm256_srli_epi16(hm, 4 * h + s), one);
                // code - 4 = low - 4 + 4 * high
                const __m256i c = _mm256_add_epi8(_mm256_sub_epi8(low, _mm256_set1_epi8(4)),
                                                  _mm256_slli_epi16(high, 2));
                acc = twoGroups16(c, a + 16 * g, dl[g], dl[g + 1], acc);
            }
        }
        return acc;
    }
};

// c[i] for rows [0, n): two chains of blocks (even and odd) per row, added at the end.
template <class Kind>
void rowsBlocks(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rowBytes) {
    const size_t blocks = k / Kind::kElems;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
        size_t b = 0;
        for (; b + 2 <= blocks; b += 2) {
            acc0 = Kind::dot(row + b * Kind::kBytes, a + b * Kind::kElems, acc0);
            acc1 = Kind::dot(row + (b + 1) * Kind::kBytes, a + (b + 1) * Kind::kElems, acc1);
        }
        if (b < blocks) acc0 = Kind::dot(row + b * Kind::kBytes, a + b * Kind::kElems, acc0);
        c[i] = qor::simd::hsum8(_mm256_add_ps(acc0, acc1));
    }
}

}  // namespace
}  // namespace qor::ops::detail

// The entries of one instruction-set level, named rows<Kind><Level>.
#define QOR_BLOCK_ROW_KERNEL(Name, Kind, Level)                                            \
    void rows##Name##Level(const uint8_t* w, const float* a, float* c, size_t k, size_t n, \
                           size_t rb) {                                                    \
        rowsBlocks<Kind>(w, a, c, k, n, rb);                                               \
    }
#define QOR_BLOCK_ROW_KERNELS(Level)              \
    namespace qor::ops::detail {                  \
    QOR_BLOCK_ROW_KERNEL(Q80, Q80Rows, Level)     \
    QOR_BLOCK_ROW_KERNEL(Q40, Q40Rows, Level)     \
    QOR_BLOCK_ROW_KERNEL(Q41, Q41Rows, Level)     \
    QOR_BLOCK_ROW_KERNEL(Q50, Q50Rows, Level)     \
    QOR_BLOCK_ROW_KERNEL(Q51, Q51Rows, Level)     \
    QOR_BLOCK_ROW_KERNEL(IQ4NL, IQ4NLRows, Level) \
    QOR_BLOCK_ROW_KERNEL(Q2K, Q2KRows, Level)     \
    QOR_BLOCK_ROW_KERNEL(Q3K, Q3KRows, Level)     \
    QOR_BLOCK_ROW_KERNEL(IQ4XS, IQ4XSRows, Level) \
    }
