// Row kernels for AVX2 with FMA and F16C: the two 8-lane accumulators of the reference order
// take alternate groups of eight columns; four rows run side by side. Codes are converted
// arithmetically with the decoder's roundings. The sequential products run eight rows in the
// lanes through 8 x 8 transposes of decoded tiles.
#include <immintrin.h>

#include <cstring>
#include <type_traits>

#include "prefetch.h"
#include "qor/kernels/x86_simd.h"
#include "row_kernels.h"

namespace qor::ops::detail {
namespace {

using qor::DType;

using qor::ops::kHintL1;
using qor::ops::prefetchLines;
using qor::simd::load128;
using qor::simd::load64;

// Group scales d * scale[g] into A and minimums dmin * min[g] into M (Q4_K, Q5_K).
inline void scalesAndMins(const uint8_t* blk, float A[8], float M[8]) {
    const __m128i sm = qor::simd::kquantScaleMinBytes(blk);  // scales in bytes 0..7, minimums 8..15
    _mm256_storeu_ps(A, _mm256_mul_ps(_mm256_set1_ps(qor::simd::halfAt(blk)),
                                      _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(sm))));
    // Shifting by eight bytes moves the minimums into the low half, the only part the widening to
    // 32-bit lanes reads. They have their own half multiplier at blk + 2.
    _mm256_storeu_ps(
        M, _mm256_mul_ps(_mm256_set1_ps(qor::simd::halfAt(blk + 2)),
                         _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(sm, 8)))));
}

// code * scale - minimum with one rounding: a scale of a half times a six-bit factor has at
// most 17 significant bits, so its product with a code of up to five bits is exact and the
// fused form rounds where the decoder's subtraction does.
inline __m256 codeTimesScaleMinus(__m256i code, __m256 scale, __m256 minimum) {
    return _mm256_fmsub_ps(_mm256_cvtepi32_ps(code), scale, minimum);
}

// Each format hands the eight-column groups of one unit to f(g, v), g ascending.

struct F32Fmt {
    static constexpr DType kType = DType::F32;
    // kElem, the bytes per column, exists only in formats with one-group units, because only their
    // leftover columns are read singly through one().
    static constexpr size_t kUnit = 8, kBytes = 32, kElem = 4;
    template <class F>
    static void unit(const uint8_t* p, F&& f) {
        f(0, _mm256_loadu_ps(reinterpret_cast<const float*>(p)));
    }
    static float one(const uint8_t* p) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
};

struct F16Fmt {
    static constexpr DType kType = DType::F16;
    static constexpr size_t kUnit = 8, kBytes = 16, kElem = 2;
    template <class F>
    static void unit(const uint8_t* p, F&& f) {
        f(0, _mm256_cvtph_ps(load128(p)));
    }
    static float one(const uint8_t* p) { return qor::simd::halfAt(p); }
};

struct Bf16Fmt {
    static constexpr DType kType = DType::BF16;
    static constexpr size_t kUnit = 8, kBytes = 16, kElem = 2;
    template <class F>
    static void unit(const uint8_t* p, F&& f) {
        // A BF16 value is the upper half of a float, so widening and shifting by 16 is exact:
        // 0x3F80 becomes 0x3F800000, which is 1.0.
        f(0, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(load128(p)), 16)));
    }
    static float one(const uint8_t* p) {
        uint32_t u = 0;
        // Offset 2 is the upper half of u on little-endian x86. The low half must already be zero,
        // since it becomes the low mantissa bits.
        std::memcpy(reinterpret_cast<uint8_t*>(&u) + 2, p, 2);
        float v;
        std::memcpy(&v, &u, 4);
        return v;
    }
};

// A unit is a two-byte half scale followed by 32 signed codes, hence 34 bytes and the offset of 2
// in every group's load.
struct Q80Fmt {
    static constexpr DType kType = DType::Q8_0;
    static constexpr size_t kUnit = 32, kBytes = 34;
    template <class F>
    static void unit(const uint8_t* p, F&& f) {
        const __m256 d = _mm256_set1_ps(qor::simd::halfAt(p));
        for (int g = 0; g < 4; ++g)
            f(g, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(load64(p + 2 + 8 * g))), d));
    }
};

// After 16 header bytes come four runs of 32 code bytes, each covering 64 columns. For k = 1, s =
// 2 the load is p + 64..71: the low nibbles are group 10 (columns 80..87), the high nibbles group
// 14 (columns 112..119).
struct Q4KFmt {
    static constexpr DType kType = DType::Q4_K;
    static constexpr size_t kUnit = 256, kBytes = 144;
    template <class F>
    static void unit(const uint8_t* p, F&& f) {
        float A[8], M[8];
        scalesAndMins(p, A, M);
        const __m256i m4 = _mm256_set1_epi32(15);
        for (int k = 0; k < 4; ++k) {
            const __m256 d1 = _mm256_broadcast_ss(&A[2 * k]), o1 = _mm256_broadcast_ss(&M[2 * k]);
            const __m256 d2 = _mm256_broadcast_ss(&A[2 * k + 1]);
            const __m256 o2 = _mm256_broadcast_ss(&M[2 * k + 1]);
            // High-nibble groups lie 32 columns after the low ones from the same bytes. They wait
            // here until the four low groups are handed out, because g must ascend: another order
            // would change the rounding of the sums in dotGroup.
            __m256 hi[4];
            for (int s = 0; s < 4; ++s) {
                const __m256i q = _mm256_cvtepu8_epi32(load64(p + 16 + 32 * k + 8 * s));
                f(8 * k + s, codeTimesScaleMinus(_mm256_and_si256(q, m4), d1, o1));
                hi[s] = codeTimesScaleMinus(_mm256_srli_epi32(q, 4), d2, o2);
            }
            for (int s = 0; s < 4; ++s) f(8 * k + 4 + s, hi[s]);
        }
    }
};

struct Q5KFmt {
    static constexpr DType kType = DType::Q5_K;
    static constexpr size_t kUnit = 256, kBytes = 176;
    template <class F>
    static void unit(const uint8_t* p, F&& f) {
        float A[8], M[8];
        scalesAndMins(p, A, M);
        const __m256i m4 = _mm256_set1_epi32(15), one = _mm256_set1_epi32(1);
        for (int k = 0; k < 4; ++k) {
            const __m256 d1 = _mm256_broadcast_ss(&A[2 * k]), o1 = _mm256_broadcast_ss(&M[2 * k]);
            const __m256 d2 = _mm256_broadcast_ss(&A[2 * k + 1]);
            const __m256 o2 = _mm256_broadcast_ss(&M[2 * k + 1]);
            __m256 hi[4];
            for (int s = 0; s < 4; ++s) {
                const __m256i q = _mm256_cvtepu8_epi32(load64(p + 48 + 32 * k + 8 * s));
                // The 32 bytes at p + 16 are shared by all k: byte l carries the fifth code bit of
                // columns l, l + 32, l + 64 and so on, in bits 0 to 7. With k = 1, a code byte
                // 0xA7 and a bit byte 0x04, bit 2 is set and bit 3 is clear, so c1 = 7 + 16 = 23
                // and c2 = 10.
                const __m256i h = _mm256_cvtepu8_epi32(load64(p + 16 + 8 * s));
                const __m256i b1 =
                    _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(h, 2 * k), one), 4);
                const __m256i b2 =
                    _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(h, 2 * k + 1), one), 4);
                const __m256i c1 = _mm256_or_si256(_mm256_and_si256(q, m4), b1);
                const __m256i c2 = _mm256_or_si256(_mm256_srli_epi32(q, 4), b2);
                f(8 * k + s, codeTimesScaleMinus(c1, d1, o1));
                hi[s] = codeTimesScaleMinus(c2, d2, o2);
            }
            for (int s = 0; s < 4; ++s) f(8 * k + 4 + s, hi[s]);
        }
    }
};

// The layout is 128 bytes of low nibbles, 64 bytes of upper bit pairs, 16 signed scales and the
// half d at 208. Each half h of the unit covers 128 columns, and each quarter qd of a half covers
// 32.
struct Q6KFmt {
    static constexpr DType kType = DType::Q6_K;
    static constexpr size_t kUnit = 256, kBytes = 210;
    template <class F>
    static void unit(const uint8_t* p, F&& f) {
        // d * scale, exact (a half times an eight-bit integer): every product below is then
        // the decoder's (code * scale) * d, exact as well.
        const __m256 d = _mm256_set1_ps(qor::simd::halfAt(p + 208));
        const __m128i sc8 = load128(p + 192);
        float ds[16];
        _mm256_storeu_ps(ds, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(sc8)), d));
        _mm256_storeu_ps(
            ds + 8,
            _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(sc8, 8))), d));
        const __m256i off = _mm256_set1_epi32(32);
        const __m128i m4 = _mm_set1_epi8(0x0F), m2 = _mm_set1_epi8(0x03);
        for (int h = 0; h < 2; ++h) {
            const uint8_t* ql = p + 64 * h;
            const uint8_t* qh = p + 128 + 32 * h;
            for (int qd = 0; qd < 4; ++qd) {
                for (int s = 0; s < 4; ++s) {
                    // Quarters 0 and 2 share one 32-byte run and quarters 1 and 3 the other, as
                    // low and high nibbles. For h = 1, qd = 3, s = 2 the nibbles come from p +
                    // 112, the bit pairs from bits 6 and 7 at p + 176, and the result is group 30.
                    const __m128i l = load64(ql + 32 * (qd & 1) + 8 * s);
                    // The shift works on 16-bit lanes and pulls bits of the neighbouring byte in,
                    // so the mask must follow it. The same holds for hi2 below.
                    const __m128i lo4 = _mm_and_si128(qd >= 2 ? _mm_srli_epi16(l, 4) : l, m4);
                    const __m128i hi2 =
                        _mm_and_si128(_mm_srli_epi16(load64(qh + 8 * s), 2 * qd), m2);
                    const __m128i c = _mm_or_si128(lo4, _mm_slli_epi16(hi2, 4));
                    const __m256 v =
                        _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu8_epi32(c), off));
                    // A scale covers 16 columns, so two successive groups share one, hence s / 2.
                    // The product needs at most 11 + 7 + 5 = 23 significant bits and fits a
                    // float's 24.
                    f(16 * h + 4 * qd + s,
                      _mm256_mul_ps(v, _mm256_broadcast_ss(&ds[8 * h + 2 * qd + s / 2])));
                }
            }
        }
    }
};

// f(r) for r = 0 .. R - 1 as compile-time constants, so that per-row accumulators stay in
// registers.
template <int R, class F>
inline void eachRow(F&& f) {
    if constexpr (R > 0) {
        eachRow<R - 1>(f);
        f(std::integral_constant<int, R - 1>());
    }
}

// Adds the dot products of R rows with x to out. Each row has its own pair of accumulators, so its
// result does not depend on R and dotRows may mix groups of four with single rows. Columns beyond
// the last whole unit are not read.
template <class T, int R>
inline void dotGroup(const uint8_t* w, size_t rb, size_t cols, const float* x, float* out) {
    constexpr size_t kGroups = T::kUnit / 8;
    __m256 A[R], B[R];
    for (int r = 0; r < R; ++r) A[r] = B[r] = _mm256_setzero_ps();
    const size_t units = cols / T::kUnit;
    for (size_t u = 0; u < units; ++u) {
        const float* xu = x + u * T::kUnit;
        const uint8_t* wu = w + u * T::kBytes;
        // With one group per unit g is always 0, so the alternation has to come from the unit
        // index: for 24 columns of F32, units 0 and 2 go to A and unit 1 to B. Larger units hold
        // an even number of groups, so the parity of g is enough.
        const bool oddUnit = kGroups == 1 && (u & 1);
        eachRow<R>([&](auto r) {
            // For the large units, this requests the same unit 2 * R rows further on: with R = 4,
            // row r + 8, two row groups ahead.
            if constexpr (T::kBytes >= 128) prefetchLines<T::kBytes, kHintL1>(wu + (2 * R + r) * rb);
            T::unit(wu + r * rb, [&](int g, __m256 v) {
                __m256& acc = ((g & 1) != 0) != oddUnit ? B[r] : A[r];
                acc = _mm256_fmadd_ps(v, _mm256_loadu_ps(xu + 8 * g), acc);
            });
        });
    }
    // The halves are added before the horizontal sum, and the old out[r] joins last. Changing this
    // order would change the rounding.
    for (int r = 0; r < R; ++r) out[r] = qor::simd::hsum8(_mm256_add_ps(A[r], B[r])) + out[r];
}

template <class T>
void dotRows(const uint8_t* w, size_t rb, size_t cols, const float* x, float* out, size_t n) {
    // The vector path has no tail for fewer than eight columns, so such widths send all rows
    // through the scalar reference, with the same accumulation into out.
    if (cols % 8 != 0) {
        for (size_t j = 0; j < n; ++j)
            out[j] = orderedRefDot(T::kType, w + j * rb, cols, x) + out[j];
        return;
    }
    size_t j = 0;
    // With n = 10, rows 0..3 and 4..7 go in fours, then rows 8 and 9 singly.
    for (; j + 4 <= n; j += 4) dotGroup<T, 4>(w + j * rb, rb, cols, x, out + j);
    for (; j < n; ++j) dotGroup<T, 1>(w + j * rb, rb, cols, x, out + j);
}

// v[r] (row r, 8 columns) becomes v[c] (column c, 8 rows).
inline void transpose8(__m256 v[8]) {
    __m256 t[8], s[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(v[i], v[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(v[i], v[i + 1]);
    }
    // Within each 128-bit lane, 0x44 joins the low pairs and 0xEE the high pairs. Afterwards lane
    // L of s[i + m] holds column 4L + m of rows i..i + 3.
    for (int i = 0; i < 8; i += 4) {
        s[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
        s[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
        s[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        s[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
    // 0x20 joins the low lanes into column m, and 0x31 the high lanes into column 4 + m, each over
    // all eight rows.
    for (int m = 0; m < 4; ++m) {
        v[m] = _mm256_permute2f128_ps(s[m], s[4 + m], 0x20);
        v[4 + m] = _mm256_permute2f128_ps(s[m], s[4 + m], 0x31);
    }
}

// Each row is one chain of fused additions in strict column order, kept in one lane of acc. Unlike
// dotRows, the result replaces out instead of being added to it.
template <class T>
void seqRows(const uint8_t* w, size_t rb, size_t cols, const float* x, float* out, size_t n) {
    constexpr size_t kSegUnits = 256 / T::kUnit;
    alignas(32) float tile[8][256];
    // A pass with fewer than eight rows still transposes all eight tile rows, so they must be
    // initialised. Later passes may find old values there, which is harmless because lanes do not
    // mix and only the first rows results are stored.
    std::memset(tile, 0, sizeof tile);
    const size_t units = cols / T::kUnit;
    for (size_t j0 = 0; j0 < n; j0 += 8) {
        const size_t rows = n - j0 < 8 ? n - j0 : 8;
        const uint8_t* wj = w + j0 * rb;
        // acc lives across the segments of 256 columns, so cutting the row into tiles leaves the
        // order of additions unchanged.
        __m256 acc = _mm256_setzero_ps();
        for (size_t u0 = 0; u0 < units; u0 += kSegUnits) {
            const size_t segUnits = units - u0 < kSegUnits ? units - u0 : kSegUnits;
            for (size_t r = 0; r < rows; ++r) {
                const uint8_t* p = wj + r * rb + u0 * T::kBytes;
                for (size_t u = 0; u < segUnits; ++u) {
                    float* dst = tile[r] + u * T::kUnit;
                    // The aligned store relies on the tile's alignment: rows start 1024 bytes
                    // apart and groups 32 bytes apart.
                    T::unit(p + u * T::kBytes,
                            [&](int g, __m256 v) { _mm256_store_ps(dst + 8 * g, v); });
                }
            }
            const float* xs = x + u0 * T::kUnit;
            for (size_t c = 0; c < segUnits * T::kUnit; c += 8) {
                __m256 v[8];
                for (int r = 0; r < 8; ++r) v[r] = _mm256_load_ps(tile[r] + c);
                transpose8(v);
                for (int i = 0; i < 8; ++i)
                    acc = _mm256_fmadd_ps(v[i], _mm256_set1_ps(xs[c + i]), acc);
            }
        }
        // Leftover columns continue the same chain one at a time: 300 columns of F32 make 37
        // units, and columns 296..299 are handled here.
        if constexpr (T::kUnit == 8) {
            alignas(32) float col[8] = {};
            for (size_t c = units * 8; c < cols; ++c) {
                for (size_t r = 0; r < rows; ++r) col[r] = T::one(wj + r * rb + c * T::kElem);
                acc = _mm256_fmadd_ps(_mm256_load_ps(col), _mm256_set1_ps(x[c]), acc);
            }
        }
        alignas(32) float res[8];
        _mm256_store_ps(res, acc);
        for (size_t r = 0; r < rows; ++r) out[j0 + r] = res[r];
    }
}

}  // namespace

// One list fills both tables, so a format has the same index in each. A nullptr marks an index
// without a kernel here and must not be called.
#define ORDERED_ROWS(f)                                                                        \
    {                                                                                          \
        f<F32Fmt>, f<F16Fmt>, f<Bf16Fmt>, nullptr, f<Q80Fmt>, f<Q4KFmt>, f<Q5KFmt>, f<Q6KFmt>, \
            nullptr, nullptr, nullptr                                                          \
    }
const OrderedRowTable kAvx2OrderedRows = {ORDERED_ROWS(dotRows), ORDERED_ROWS(seqRows)};
#undef ORDERED_ROWS

}  // namespace qor::ops::detail
