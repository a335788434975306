// Row kernels of the GGUF block kinds (Q8_0, Q4_0, Q4_1, Q5_0, Q5_1, IQ4_NL, Q2_K, Q3_K, IQ4_XS)
// for x86 vector units, with internal linkage: rows_blocks_avx2.cpp and rows_blocks_avx512.cpp
// each build them for their own instruction set.
//
// Q8_0: the 32 codes of a block are widened to floats and multiplied with the inputs in eight
// lanes; the block sum is then scaled once.
//
// The other kinds read their codes as the K-quant kernels do (kquant_layout.h): a 32-bit lane
// holds several codes, a code is isolated with a mask and the masked lane is converted to a float
// in place (code * 2^p, exact); IQ4_NL and IQ4_XS look their signed levels up and widen them in
// registers. The inputs are prepared once per call: copied into the lanes' order, scaled by 2^-p
// and by a power of two that bounds the column slice, and summed per lane (the 32-element kinds) or
// per scale group (the super-block kinds), so that code offsets and minimums cost one operation per
// block or group. Each group's sum of codes * inputs is multiplied by the group scale once. At the
// AVX-512 level Q2_K and Q3_K, which take the most codes per byte, run in sixteen lanes; the others
// are the eight-lane code.
//
// The inputs stay floats: the result equals the decoded row's dot product up to the rounding of
// the sums. Every row is summed by one thread in a fixed order, so the result does not depend on
// how rows are split.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kquant_layout.h"
#include "prefetch.h"
#include "qor/kernels/quant/quant_blocks.h"
#include "qor/kernels/x86_simd.h"

namespace qor::ops::detail {
namespace {

using qor::simd::halfAt;

using qor::simd::load128;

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

// Sum over 32 elements of codes * inputs, in eight lanes.
inline __m256 dot32(const __m256 v[4], const float* a) {
    __m256 t = _mm256_mul_ps(v[0], _mm256_loadu_ps(a));
    t = _mm256_fmadd_ps(v[1], _mm256_loadu_ps(a + 8), t);
    t = _mm256_fmadd_ps(v[2], _mm256_loadu_ps(a + 16), t);
    return _mm256_fmadd_ps(v[3], _mm256_loadu_ps(a + 24), t);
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

// Q8_0: kElems and kBytes of its block, and dot(block, inputs, acc), which adds the block's dot
// product with its inputs to the eight lanes of acc.
struct Q80Rows {
    static constexpr size_t kElems = 32, kBytes = 34;
    static __m256 dot(const uint8_t* b, const float* a, __m256 acc) {
        __m256 v[4];
        bytesToFloats(reinterpret_cast<const int8_t*>(b + 2), v);
        return _mm256_fmadd_ps(dot32(v, a), _mm256_set1_ps(halfAt(b)), acc);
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

// Rows ahead of the read position that are fetched into the caches.
constexpr size_t kPrefetchRows = 2;

// ---- The 32-element kinds from prepared inputs ---------------------------------------------

// A step of a kind covers kBlocks blocks, read as kSlots / 8 vectors of eight lanes: lane slot
// s = 8t + i (vector t, lane i) reads input element[s] of the step, scaled by scale[s]. The
// prepared inputs of a step are the kSlots scaled inputs, then the eight lane sums (each lane's
// inputs, unscaled by the slot positions) times the kind's sum factor.
struct StepLayout {
    float scale[64];
    uint8_t element[64];
};

// Two blocks of nibbles in one vector, lanes 0..3 the first: vector t masks nibble t % 4 of each
// lane in place (t >= 4 after a shift right by 16), i.e. byte 4 (i % 4) + t / 2, high nibble for
// odd t. A byte q holds elements 2q and 2q + 1 (pairwise) or q and q + 16 (split halves).
constexpr StepLayout nibblePairLayout(bool pairwise) {
    StepLayout L{};
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < 8; ++i) {
            const int q = 4 * (i % 4) + t / 2, high = t & 1;
            L.element[8 * t + i] =
                uint8_t(32 * (i / 4) + (pairwise ? 2 * q + high : q + 16 * high));
            L.scale[8 * t + i] = pow2(-4 * (t % 4));
        }
    }
    return L;
}

// One block of byte codes in element order: vector t takes byte t of every lane, which sits at
// bit position[t] when masked.
constexpr StepLayout byteStepLayout(const int (&position)[4]) {
    StepLayout L{};
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 8; ++i) {
            L.element[8 * t + i] = uint8_t(4 * i + t);
            L.scale[8 * t + i] = pow2(-position[t]);
        }
    }
    return L;
}

inline __m256 maskedDot(__m256i v, uint32_t m, const float* p, __m256 acc) {
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(int(m)))),
                           _mm256_load_ps(p), acc);
}

inline constexpr StepLayout kPairwiseNibbles = nibblePairLayout(true);
inline constexpr StepLayout kSplitNibbles = nibblePairLayout(false);
inline constexpr StepLayout kCleanByteSteps = byteStepLayout(kCleanBytes);
// One block in element order, unscaled.
constexpr StepLayout elementSteps() {
    StepLayout L{};
    for (int s = 0; s < 32; ++s) L.element[s] = uint8_t(s), L.scale[s] = 1.0f;
    return L;
}
inline constexpr StepLayout kElementSteps = elementSteps();

// init + sum over the eight nibbles of every lane of nibble * prepared input.
inline __m256 nibblesDot(__m256i q, const float* x, __m256 init) {
    const __m256i u = _mm256_srli_epi32(q, 16);
    __m256 lo = maskedDot(q, 0xF, x, init), hi = maskedDot(q, 0xF0, x + 8, _mm256_setzero_ps());
    lo = maskedDot(q, 0xF00, x + 16, lo);
    hi = maskedDot(q, 0xF000, x + 24, hi);
    lo = maskedDot(u, 0xF, x + 32, lo);
    hi = maskedDot(u, 0xF0, x + 40, hi);
    lo = maskedDot(u, 0xF00, x + 48, lo);
    hi = maskedDot(u, 0xF000, x + 56, hi);
    return _mm256_add_ps(lo, hi);
}

// init + sum over the four byte codes of every lane of code * prepared input, for unsigned
// codes of at most seven bits with the bits above them clear (layout kCleanBytes).
inline __m256 bytesDot(__m256i c, const float* x, __m256 init) {
    const __m256 lo = maskedDot(c, 0xFF0000, x + 16, maskedDot(c, 0xFF, x, init));
    const __m256 hi =
        _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(c, 24)), _mm256_load_ps(x + 24),
                        maskedDot(c, 0xFF00, x + 8, _mm256_setzero_ps()));
    return _mm256_add_ps(lo, hi);
}

inline __m128i pairOfBlocks(const uint8_t* b0, const uint8_t* b1) {
    return _mm_unpacklo_epi16(_mm_cvtsi32_si128(b0[0] | b0[1] << 8),
                              _mm_cvtsi32_si128(b1[0] | b1[1] << 8));
}

// The half floats at offset 0 of two blocks, d0 in lanes 0..3 and d1 in lanes 4..7.
inline __m256 pairScales(const uint8_t* b0, const uint8_t* b1) {
    const __m128 d = _mm_cvtph_ps(pairOfBlocks(b0, b1));
    return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(d),
                                    _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
}

// The 16 code bytes at offset `at` of two blocks, the first in lanes 0..3.
inline __m256i pairCodes(const uint8_t* b0, const uint8_t* b1, size_t at) {
    return _mm256_set_m128i(load128(b1 + at), load128(b0 + at));
}

// Each kind: its layout, kBlocks per step, the factor of its lane sums, and
// step(b0, b1, x, acc), which adds the dot product of blocks b0 (and b1 for two-block steps) with
// the step's prepared inputs x, times 2^-E, to the eight lanes of acc.

// (code - 8) * d: the lane sums times -8 start the sum of codes * inputs.
struct Q40Lanes {
    static constexpr const StepLayout& kLayout = kPairwiseNibbles;
    static constexpr size_t kBlocks = 2, kBytes = 18, kElems = 32;
    static constexpr float kSumFactor = -8.0f;
    static __m256 step(const uint8_t* b0, const uint8_t* b1, const float* x, __m256 acc) {
        const __m256 s = nibblesDot(pairCodes(b0, b1, 2), x, _mm256_load_ps(x + 64));
        return _mm256_fmadd_ps(s, pairScales(b0, b1), acc);
    }
};

// code * d + m: the minimums times the lane sums.
struct Q41Lanes {
    static constexpr const StepLayout& kLayout = kSplitNibbles;
    static constexpr size_t kBlocks = 2, kBytes = 20, kElems = 32;
    static constexpr float kSumFactor = 1.0f;
    static __m256 step(const uint8_t* b0, const uint8_t* b1, const float* x, __m256 acc) {
        const __m256 dm = _mm256_castps128_ps256(_mm_cvtph_ps(_mm_unpacklo_epi32(
            _mm_cvtsi32_si128(int(u32At(b0))), _mm_cvtsi32_si128(int(u32At(b1))))));
        const __m256 d = _mm256_permutevar8x32_ps(dm, _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2));
        const __m256 m = _mm256_permutevar8x32_ps(dm, _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3));
        const __m256 s = nibblesDot(pairCodes(b0, b1, 4), x, _mm256_setzero_ps());
        return _mm256_fmadd_ps(_mm256_load_ps(x + 64), m, _mm256_fmadd_ps(s, d, acc));
    }
};

// The five-bit codes of a Q5 block as bytes in element order.
inline __m256i q5Codes(const uint8_t* qh, const uint8_t* qs) {
    return _mm256_or_si256(splitNibbles(qs), fifthBits(u32At(qh)));
}

struct Q50Lanes {
    static constexpr const StepLayout& kLayout = kCleanByteSteps;
    static constexpr size_t kBlocks = 1, kBytes = 22, kElems = 32;
    static constexpr float kSumFactor = -16.0f;
    static __m256 step(const uint8_t* b, const uint8_t*, const float* x, __m256 acc) {
        const __m256 s = bytesDot(q5Codes(b + 2, b + 6), x, _mm256_load_ps(x + 32));
        return _mm256_fmadd_ps(s, _mm256_set1_ps(halfAt(b)), acc);
    }
};

struct Q51Lanes {
    static constexpr const StepLayout& kLayout = kCleanByteSteps;
    static constexpr size_t kBlocks = 1, kBytes = 24, kElems = 32;
    static constexpr float kSumFactor = 1.0f;
    static __m256 step(const uint8_t* b, const uint8_t*, const float* x, __m256 acc) {
        const __m256 s = bytesDot(q5Codes(b + 4, b + 8), x, _mm256_setzero_ps());
        acc = _mm256_fmadd_ps(s, _mm256_set1_ps(halfAt(b)), acc);
        return _mm256_fmadd_ps(_mm256_load_ps(x + 32), _mm256_set1_ps(halfAt(b + 2)), acc);
    }
};

// The IQ4 levels of the split-half nibbles of 16 bytes, elements 0..15 in lo and 16..31 in hi.
inline void iq4Levels(const uint8_t* qs, __m128i& lo, __m128i& hi) {
    const __m128i table = load128(reinterpret_cast<const uint8_t*>(quant::kIQ4Values));
    const __m128i v = load128(qs), m = _mm_set1_epi8(15);
    lo = _mm_shuffle_epi8(table, _mm_and_si128(v, m));
    hi = _mm_shuffle_epi8(table, _mm_and_si128(_mm_srli_epi16(v, 4), m));
}

// Sum over 32 signed byte levels (elements 0..15 in lo, 16..31 in hi) of level * input, the
// inputs in element order. The levels are widened in registers: the shuffles run beside the
// conversions and multiply-adds. Reading them signed keeps every product as small as its value,
// where an offset code would make an outlying input's product as large as the offset.
inline __m256 levelsDot(__m128i lo, __m128i hi, const float* x) {
    const auto at = [](__m128i v, const float* p) {
        return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(v)), _mm256_load_ps(p));
    };
    const auto add = [](__m128i v, const float* p, __m256 acc) {
        return _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(v)), _mm256_load_ps(p), acc);
    };
    const __m256 a = add(hi, x + 16, at(lo, x));
    const __m256 b = add(_mm_srli_si128(hi, 8), x + 24, at(_mm_srli_si128(lo, 8), x + 8));
    return _mm256_add_ps(a, b);
}

struct IQ4NLLanes {
    static constexpr const StepLayout& kLayout = kElementSteps;
    static constexpr size_t kBlocks = 1, kBytes = 18, kElems = 32;
    static constexpr float kSumFactor = 0.0f;  // no offset
    static __m256 step(const uint8_t* b, const uint8_t*, const float* x, __m256 acc) {
        __m128i lo, hi;
        iq4Levels(b + 2, lo, hi);
        return _mm256_fmadd_ps(levelsDot(lo, hi, x), _mm256_set1_ps(halfAt(b)), acc);
    }
};

template <class Kind>
constexpr size_t kStepFloats = 32 * Kind::kBlocks + 8;

// Prepares the inputs of `blocks` blocks from a, times f, as steps of the kind's layout; the
// blocks of a last, partial step read zeros.
template <class Kind>
void prepareSteps(const float* a, size_t blocks, float f, float* out) {
    constexpr size_t kSlots = 32 * Kind::kBlocks;
    const __m256 fv = _mm256_set1_ps(f), factor = _mm256_set1_ps(Kind::kSumFactor);
    alignas(32) float tail[kSlots];
    for (size_t b = 0; b < blocks; b += Kind::kBlocks) {
        const float* x = a + 32 * b;
        if (blocks - b < Kind::kBlocks) {
            std::memset(tail, 0, sizeof tail);
            std::memcpy(tail, x, sizeof(float) * 32 * (blocks - b));
            x = tail;
        }
        float* y = out + (b / Kind::kBlocks) * kStepFloats<Kind>;
        __m256 lanes = _mm256_setzero_ps();
        for (size_t s = 0; s < kSlots; s += 8) {
            const __m256i idx = _mm256_cvtepu8_epi32(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Kind::kLayout.element + s)));
            const __m256 v = _mm256_mul_ps(_mm256_i32gather_ps(x, idx, 4), fv);
            lanes = _mm256_add_ps(lanes, v);
            _mm256_store_ps(y + s, _mm256_mul_ps(v, _mm256_loadu_ps(Kind::kLayout.scale + s)));
        }
        _mm256_store_ps(y + kSlots, _mm256_mul_ps(lanes, factor));
    }
}

// Rows [0, n) over one column slice of `blocks` blocks, from its prepared inputs x: two chains
// of steps (even and odd) per row, added at the end, times unscale1 * unscale2.
template <class Kind, int H>
void stepRows(const uint8_t* w, const float* x, size_t blocks, float* c, size_t n, size_t rowBytes,
              float unscale1, float unscale2, bool accumulate) {
    // A block of zeros (scale, minimum and codes) completes a last, partial step.
    alignas(32) static constexpr uint8_t kZeroBlock[32] = {};
    constexpr size_t kB = Kind::kBytes, kN = Kind::kBlocks, kX = kStepFloats<Kind>;
    const size_t steps = blocks / kN;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
        size_t t = 0;
        for (; t + 2 <= steps; t += 2) {
            const uint8_t* p = row + t * kN * kB;
            prefetchLines<2 * kN * kB, H>(p + kPrefetchRows * rowBytes);
            acc0 = Kind::step(p, p + kB, x + t * kX, acc0);
            acc1 = Kind::step(p + kN * kB, p + (kN + 1) * kB, x + (t + 1) * kX, acc1);
        }
        if (t < steps) {
            const uint8_t* p = row + t * kN * kB;
            acc0 = Kind::step(p, p + kB, x + t * kX, acc0);
            ++t;
        }
        if (blocks % kN != 0) acc1 = Kind::step(row + t * kN * kB, kZeroBlock, x + t * kX, acc1);
        const float v = qor::simd::hsum8(_mm256_add_ps(acc0, acc1)) * unscale1 * unscale2;
        c[i] = accumulate ? c[i] + v : v;
    }
}

// c[i] for rows [0, n): the blocks in column slices whose prepared inputs fit the stack, each
// slice's inputs scaled by 2^-E where 2^E bounds them.
template <class Kind>
void rowsSteps(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rowBytes) {
    const size_t blocks = k / 32;
    if (blocks == 0) {
        for (size_t i = 0; i < n; ++i) c[i] = 0.0f;
        return;
    }
    constexpr size_t kSliceBlocks = kSliceCols / 32;
    const SubnormalOperands subnormals;
    alignas(64) float xp[kSliceBlocks / Kind::kBlocks * kStepFloats<Kind>];
    for (size_t b0 = 0; b0 < blocks; b0 += kSliceBlocks) {
        const size_t nb = blocks - b0 < kSliceBlocks ? blocks - b0 : kSliceBlocks;
        const int e = boundExponent(a + 32 * b0, 32 * nb);
        prepareSteps<Kind>(a + 32 * b0, nb, std::ldexp(1.0f, -e), xp);
        // Weights are fetched into the first-level cache unless the prepared inputs take more
        // than half of it.
        const bool near = nb * kStepFloats<Kind> * sizeof(float) / Kind::kBlocks <= (16 << 10);
        (near ? stepRows<Kind, kHintL1>
              : stepRows<Kind, kHintL2>)(w + b0 * Kind::kBytes, xp, nb, c, n, rowBytes,
                                         std::ldexp(1.0f, e / 2), std::ldexp(1.0f, e - e / 2),
                                         b0 > 0);
    }
}

// ---- The super-block kinds from prepared inputs --------------------------------------------

// Q2_K, Q3_K and IQ4_XS use the K-quant kernels' rearranged inputs (kquant_layout.h): a vector
// of byte codes covers 32 consecutive elements, lane i its elements 4i .. 4i + 3.
constexpr LaneLayout kCleanLanes = byteLayout(8, kCleanBytes);
// Super-blocks in element order, unscaled.
constexpr LaneLayout elementLanes() {
    LaneLayout L{};
    for (int s = 0; s < 256; ++s) L.element[s] = uint8_t(s), L.scale[s] = 1.0f;
    return L;
}
constexpr LaneLayout kElementLanes = elementLanes();

// Lanes 0..3 read entry 2t, lanes 4..7 entry 2t + 1: the scales of the two groups of 16 that a
// vector of 32 codes holds.
inline __m256 groupPair(__m256 scales, int t) {
    return _mm256_permutevar8x32_ps(scales, _mm256_setr_epi32(2 * t, 2 * t, 2 * t, 2 * t, 2 * t + 1,
                                                              2 * t + 1, 2 * t + 1, 2 * t + 1));
}

// Group g = 8h + 2s + p of 16 elements reads bits 2s of code bytes 32h + 16p + l; value
// dl[g] * code - ml[g]. The codes are masked in place: code byte 4i + m of a half sits at bit
// 8 (m % 2) + 2s of lane i, bytes 2 and 3 after a shift right by 16.
constexpr LaneLayout q2kLayout() {
    LaneLayout L = byteLayout(8, kWideBytes);
    for (int s = 0; s < 256; ++s) L.scale[s] *= pow2(-2 * ((s / 32) % 4));
    return L;
}
constexpr LaneLayout kQ2KLanes = q2kLayout();

// The group scales dl of a Q2_K block (groups 0..7, 8..15), and its minimums times the group
// input sums added to off.
inline void q2kScales(const uint8_t* b, const float* sums, __m256 dl[2], __m256& off) {
    const __m128i sc = load128(b), m = _mm_set1_epi8(15);
    const __m128i lo = _mm_and_si128(sc, m), hi = _mm_and_si128(_mm_srli_epi16(sc, 4), m);
    const __m256 d = _mm256_set1_ps(halfAt(b + 80)), dmin = _mm256_set1_ps(halfAt(b + 82));
    for (int i = 0; i < 2; ++i) {
        const __m128i l8 = i ? _mm_unpackhi_epi64(lo, lo) : lo;
        const __m128i h8 = i ? _mm_unpackhi_epi64(hi, hi) : hi;
        dl[i] = _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(l8)));
        const __m256 ml = _mm256_mul_ps(dmin, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(h8)));
        off = _mm256_fmadd_ps(ml, _mm256_loadu_ps(sums + 8 * i), off);
    }
}

struct Q2KSteps {
    static constexpr const LaneLayout& kLayout = kQ2KLanes;
    static constexpr size_t kBytes = 84;
    static constexpr int kGroup = 16;
    static constexpr float kSumScale = 1.0f;
    // Adds the block's sum of dl * code * input to tot and its sum of ml * group input sum to
    // off.
    static void block(const uint8_t* b, const float* x, const float* sums, __m256 tot[2],
                      __m256& off) {
        __m256 dl[2];
        q2kScales(b, sums, dl, off);
        for (int h = 0; h < 2; ++h) {
            const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 16 + 32 * h));
            const __m256i u = _mm256_srli_epi32(q, 16);
            for (int s = 0; s < 4; ++s) {
                const float* xv = x + 32 * (4 * h + s);
                const uint32_t m0 = 3u << (2 * s), m1 = m0 << 8;
                const __m256 a =
                    maskedDot(u, m0, xv + 16, maskedDot(q, m0, xv, _mm256_setzero_ps()));
                const __m256 c =
                    maskedDot(u, m1, xv + 24, maskedDot(q, m1, xv + 8, _mm256_setzero_ps()));
                tot[s & 1] = _mm256_fmadd_ps(_mm256_add_ps(a, c), groupPair(dl[h], s), tot[s & 1]);
            }
        }
    }
};

#if defined(__AVX512F__)
// Q2_K in sixteen lanes: one 64-byte load holds both halves (lanes 0..7 the first), each code
// masked in place as in Q2KSteps; vector s of the prepared inputs covers shift 2s.
// Vector s of a super-block in sixteen lanes: byte m of lane i holds element
// 128 (i / 8) + 32 s + 4 (i % 8) + m, at bit position[m] + shift * s.
constexpr LaneLayout wideHalvesLayout(const int (&position)[4], int shift) {
    LaneLayout L{};
    for (int s = 0; s < 4; ++s) {
        for (int m = 0; m < 4; ++m) {
            for (int i = 0; i < 16; ++i) {
                const int slot = 64 * s + 16 * m + i;
                L.element[slot] = uint8_t(128 * (i / 8) + 32 * s + 4 * (i % 8) + m);
                L.scale[slot] = pow2(-(position[m] + shift * s));
            }
        }
    }
    return L;
}
constexpr LaneLayout kQ2KWideLanes = wideHalvesLayout(kWideBytes, 2);

inline __m512 maskedDot16(__m512i v, uint32_t m, const float* p, __m512 acc) {
    return _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_and_si512(v, _mm512_set1_epi32(int(m)))),
                           _mm512_load_ps(p), acc);
}

// The sixteen group scales of a super-block in one vector.
inline __m512 wideScales(const __m256 dl[2]) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(dl[0]), dl[1], 1);
}

// t + sum times the scales of the four groups of 16 that vector s holds: 2s and 2s + 1 of
// either half.
inline __m512 wideGroups(__m512 t, __m512 sum, __m512 dl16, int s) {
    const int g = 2 * s;
    const __m512i idx = _mm512_setr_epi32(g, g, g, g, g + 1, g + 1, g + 1, g + 1, g + 8, g + 8,
                                          g + 8, g + 8, g + 9, g + 9, g + 9, g + 9);
    return _mm512_fmadd_ps(sum, _mm512_permutexvar_ps(idx, dl16), t);
}

// tot[0] plus both halves of t.
inline void foldWide(__m256 tot[2], __m512 t) {
    tot[0] = _mm256_add_ps(tot[0],
                           _mm256_add_ps(_mm512_castps512_ps256(t), _mm512_extractf32x8_ps(t, 1)));
}

struct Q2KWideSteps {
    static constexpr const LaneLayout& kLayout = kQ2KWideLanes;
    static constexpr size_t kBytes = 84;
    static constexpr int kGroup = 16;
    static constexpr float kSumScale = 1.0f;
    static void block(const uint8_t* b, const float* x, const float* sums, __m256 tot[2],
                      __m256& off) {
        __m256 dl[2];
        q2kScales(b, sums, dl, off);
        const __m512 dl16 = wideScales(dl);
        const __m512i q = _mm512_loadu_si512(b + 16);
        const __m512i u = _mm512_srli_epi32(q, 16);
        const __m512 zero = _mm512_setzero_ps();
        __m512 t = zero;
        for (int s = 0; s < 4; ++s) {
            const float* xv = x + 64 * s;
            const uint32_t m0 = 3u << (2 * s), m1 = m0 << 8;
            const __m512 a = maskedDot16(u, m0, xv + 32, maskedDot16(q, m0, xv, zero));
            const __m512 c = maskedDot16(u, m1, xv + 48, maskedDot16(q, m1, xv + 16, zero));
            t = wideGroups(t, _mm512_add_ps(a, c), dl16, s);
        }
        foldWide(tot, t);
    }
};
using Q2KLevelSteps = Q2KWideSteps;
#else
using Q2KLevelSteps = Q2KSteps;
#endif

// The group scales dl of a Q3_K block (groups 0..7, 8..15), and the code offset times the group
// input sums added to off.
inline void q3kScales(const uint8_t* b, const float* sums, __m256 dl[2], __m256& off) {
    // The sixteen 6-bit scales: low four bits from the nibbles of scales[0..7] (low nibbles
    // first), top two bits at bit 2 (g / 4) of scales[8 + g % 4].
    const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 96));
    const __m128i m4 = _mm_set1_epi8(15);
    const __m128i low =
        _mm_unpacklo_epi64(_mm_and_si128(packed, m4), _mm_and_si128(_mm_srli_epi16(packed, 4), m4));
    const __m128i high = _mm_and_si128(
        _mm_srlv_epi32(_mm_set1_epi32(int(u32At(b + 104))), _mm_setr_epi32(0, 2, 4, 6)),
        _mm_set1_epi8(3));
    const __m128i scale =
        _mm_sub_epi8(_mm_or_si128(low, _mm_slli_epi16(high, 4)), _mm_set1_epi8(32));
    const __m256 d = _mm256_set1_ps(halfAt(b + 108));
    dl[0] = _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(scale)));
    dl[1] = _mm256_mul_ps(
        d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_unpackhi_epi64(scale, scale))));
    off = _mm256_fmadd_ps(dl[0], _mm256_loadu_ps(sums), off);
    off = _mm256_fmadd_ps(dl[1], _mm256_loadu_ps(sums + 8), off);
}

// As Q2_K with the third code bit in hmask and signed 6-bit scales; codes read as code + 4,
// which the group input sums times 4 undo.
struct Q3KSteps {
    static constexpr const LaneLayout& kLayout = kCleanLanes;
    static constexpr size_t kBytes = 110;
    static constexpr int kGroup = 16;
    static constexpr float kSumScale = 4.0f;
    static void block(const uint8_t* b, const float* x, const float* sums, __m256 tot[2],
                      __m256& off) {
        __m256 dl[2];
        q3kScales(b, sums, dl, off);
        const __m256i three = _mm256_set1_epi8(3), four = _mm256_set1_epi8(4);
        const __m256i hm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        for (int h = 0; h < 2; ++h) {
            const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 + 32 * h));
            for (int s = 0; s < 4; ++s) {
                // bit 4h + s of hm moved to bit 2 of its byte
                const __m256i hb = 4 * h + s >= 2 ? _mm256_srli_epi16(hm, 4 * h + s - 2)
                                                  : _mm256_slli_epi16(hm, 2 - (4 * h + s));
                const __m256i c =
                    _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q, 2 * s), three),
                                    _mm256_and_si256(hb, four));
                const __m256 sum = bytesDot(c, x + 32 * (4 * h + s), _mm256_setzero_ps());
                tot[s & 1] = _mm256_fmadd_ps(sum, groupPair(dl[h], s), tot[s & 1]);
            }
        }
    }
};

#if defined(__AVX512F__)
// Q3_K in sixteen lanes: one 64-byte load holds the low bits of both halves (lanes 0..7 the
// first), the high-bit mask serves both; vector s of the prepared inputs covers shift 2s.
constexpr LaneLayout kQ3KWideLanes = wideHalvesLayout(kCleanBytes, 0);

struct Q3KWideSteps {
    static constexpr const LaneLayout& kLayout = kQ3KWideLanes;
    static constexpr size_t kBytes = 110;
    static constexpr int kGroup = 16;
    static constexpr float kSumScale = 4.0f;
    static void block(const uint8_t* b, const float* x, const float* sums, __m256 tot[2],
                      __m256& off) {
        __m256 dl[2];
        q3kScales(b, sums, dl, off);
        const __m512 dl16 = wideScales(dl);
        const __m512i q = _mm512_loadu_si512(b + 32);
        const __m512i hm =
            _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)));
        const __m512i three = _mm512_set1_epi8(3), one = _mm512_set1_epi8(1);
        const __m512 zero = _mm512_setzero_ps();
        __m512 t = zero;
        for (int s = 0; s < 4; ++s) {
            const float* xv = x + 64 * s;
            // bit s (first half) or 4 + s (second half) of hm, moved to bit 2 of its byte
            const __m512i cnt =
                _mm512_inserti64x4(_mm512_set1_epi16(short(s)), _mm256_set1_epi16(short(4 + s)), 1);
            const __m512i high = _mm512_and_si512(_mm512_srlv_epi16(hm, cnt), one);
            const __m512i c = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(q, 2 * s), three),
                                              _mm512_slli_epi16(high, 2));
            const __m512 lo = maskedDot16(c, 0xFF0000, xv + 32, maskedDot16(c, 0xFF, xv, zero));
            const __m512 hi =
                _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(c, 24)),
                                _mm512_load_ps(xv + 48), maskedDot16(c, 0xFF00, xv + 16, zero));
            t = wideGroups(t, _mm512_add_ps(lo, hi), dl16, s);
        }
        foldWide(tot, t);
    }
};
using Q3KLevelSteps = Q3KWideSteps;
#else
using Q3KLevelSteps = Q3KSteps;
#endif

// Eight groups of 32 IQ4_NL codes, each read as an IQ4_NL block.
struct IQ4XSSteps {
    static constexpr const LaneLayout& kLayout = kElementLanes;
    static constexpr size_t kBytes = 136;
    static constexpr int kGroup = 32;
    static constexpr float kSumScale = 0.0f;
    // The eight group scales d * (scale - 32) of a block.
    static void scales(const uint8_t* b, float dl[8]) {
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
        _mm256_store_ps(dl, _mm256_mul_ps(_mm256_set1_ps(halfAt(b)), _mm256_cvtepi32_ps(scale)));
    }
    static void block(const uint8_t* b, const float* x, const float*, __m256 tot[2], __m256&) {
        alignas(32) float dl[8];
        scales(b, dl);
        for (int g = 0; g < 8; ++g) {
            __m128i lo, hi;
            iq4Levels(b + 8 + 16 * g, lo, hi);
            const __m256 sum = levelsDot(lo, hi, x + 32 * g);
            tot[g & 1] = _mm256_fmadd_ps(sum, _mm256_broadcast_ss(dl + g), tot[g & 1]);
        }
    }
};

template <class Kind, int H>
void superBlockRows(const uint8_t* w, const Slice& s, size_t n, size_t rowBytes, float* c) {
    constexpr size_t kGroups = 256 / Kind::kGroup;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        __m256 tot[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()}, off = _mm256_setzero_ps();
        for (size_t b = 0; b < s.blocks; ++b) {
            const uint8_t* blk = row + Kind::kBytes * b;
            prefetchLines<Kind::kBytes, H>(blk + kPrefetchRows * rowBytes);
            Kind::block(blk, s.x + 256 * b, s.sums + kGroups * b, tot, off);
        }
        const float v = qor::simd::hsum8(_mm256_add_ps(tot[0], tot[1])) * s.unscale1 * s.unscale2 -
                        qor::simd::hsum8(off);
        c[i] = s.accumulate ? c[i] + v : v;
    }
}

template <class Kind>
void rowsSuperBlocks(const uint8_t* w, const float* a, float* c, size_t k, size_t n,
                     size_t rowBytes) {
    sliced(Kind::kLayout, w, a, c, k, n, rowBytes, Kind::kBytes, Kind::kGroup, Kind::kSumScale,
           byPrefetch<superBlockRows<Kind, kHintL1>, superBlockRows<Kind, kHintL2>>);
}

}  // namespace
}  // namespace qor::ops::detail

// The entries of one instruction-set level, named rows<Kind><Level>.
#define QOR_BLOCK_ROW_KERNEL(Name, Kind, Level)                                            \
    void rows##Name##Level(const uint8_t* w, const float* a, float* c, size_t k, size_t n, \
                           size_t rb) {                                                    \
        rowsBlocks<Kind>(w, a, c, k, n, rb);                                               \
    }
#define QOR_STEP_ROW_KERNEL(Name, Kind, Level)                                             \
    void rows##Name##Level(const uint8_t* w, const float* a, float* c, size_t k, size_t n, \
                           size_t rb) {                                                    \
        rowsSteps<Kind>(w, a, c, k, n, rb);                                                \
    }
#define QOR_SUPER_BLOCK_ROW_KERNEL(Name, Kind, Level)                                      \
    void rows##Name##Level(const uint8_t* w, const float* a, float* c, size_t k, size_t n, \
                           size_t rb) {                                                    \
        rowsSuperBlocks<Kind>(w, a, c, k, n, rb);                                          \
    }
#define QOR_BLOCK_ROW_KERNELS(Level)                      \
    namespace qor::ops::detail {                          \
    QOR_BLOCK_ROW_KERNEL(Q80, Q80Rows, Level)             \
    QOR_STEP_ROW_KERNEL(Q40, Q40Lanes, Level)             \
    QOR_STEP_ROW_KERNEL(Q41, Q41Lanes, Level)             \
    QOR_STEP_ROW_KERNEL(Q50, Q50Lanes, Level)             \
    QOR_STEP_ROW_KERNEL(Q51, Q51Lanes, Level)             \
    QOR_STEP_ROW_KERNEL(IQ4NL, IQ4NLLanes, Level)         \
    QOR_SUPER_BLOCK_ROW_KERNEL(Q2K, Q2KLevelSteps, Level) \
    QOR_SUPER_BLOCK_ROW_KERNEL(Q3K, Q3KLevelSteps, Level) \
    QOR_SUPER_BLOCK_ROW_KERNEL(IQ4XS, IQ4XSSteps, Level)  \
    }
