// Row kernels for AVX-512 (F, BW, DQ, VL). One 16-lane accumulator holds both 8-lane sums of
// the reference order: its low half takes columns 16s..16s+7, its high half 16s+8..16s+15.
// Four rows run side by side so that four multiply-add chains are in flight.
//
// Codes become floats in registers. Q4_K and Q5_K look values up in a table of the 16 or 32
// values of a group (code * d_scale - d_min, the decoder's two roundings), so a code costs one
// permute; Q6_K, Q8_0 and the dense kinds convert arithmetically. The sequential products
// (rowsSeqDot) run sixteen rows in the lanes: a 16 x 16 tile of decoded values is transposed
// and each column is one multiply-add of every row's chain. For several inputs (a batch of
// prompt tokens) four rows are decoded at a time and multiplied with up to four inputs.

#include "avx512_intrin.h"

#include <cstring>
#include <type_traits>

#include "qor/kernels/x86_simd.h"
#include "row_kernels.h"

namespace qor::ops::detail {
namespace {

using qor::DType;

using qor::simd::load128;
using qor::simd::load256;

// Group scales d * scale[g] (lanes 0..7) and minimums dmin * min[g] (lanes 8..15) of a Q4_K or
// Q5_K super-block.
inline __m512 scalesAndMins(const uint8_t* blk) {
    const __m128i sm = qor::simd::kquantScaleMinBytes(blk);  // scales in bytes 0..7, minimums 8..15
    const __m512 dd =
        _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_set1_ps(qor::simd::halfAt(blk))),
                           _mm256_set1_ps(qor::simd::halfAt(blk + 2)), 1);
    return _mm512_mul_ps(dd, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(sm)));
}

// The group scales and minimums, for broadcasts from memory.
struct ScalesMins {
    alignas(64) float v[16];
    ScalesMins() = default;
    explicit ScalesMins(const uint8_t* blk) { _mm512_store_ps(v, scalesAndMins(blk)); }
    __m512 scale(int g) const { return _mm512_set1_ps(v[g]); }
    __m512 min(int g) const { return _mm512_set1_ps(v[8 + g]); }
};

// Each format reads a row in units (kUnit columns in kBytes bytes). A unit is kGroups groups of
// kChunks 16-column chunks: prepare() decodes what the unit's groups share (scales), group()
// writes the float values of one group's chunks. Chunk c of group g covers columns
// 16 * (g * kChunks + c) .. + 15 of the unit.

struct NoState {};

struct F32Fmt {
    static constexpr DType kType = DType::F32;
    static constexpr size_t kUnit = 16, kBytes = 64, kElem = 4;
    static constexpr int kGroups = 1, kChunks = 1;
    using State = NoState;
    static State prepare(const uint8_t*) { return {}; }
    static void group(const State&, const uint8_t* p, int, __m512* v) {
        v[0] = _mm512_loadu_ps(reinterpret_cast<const float*>(p));
    }
    static __m256 eight(const uint8_t* p) {
        return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
    }
    static float one(const uint8_t* p) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
};

struct F16Fmt {
    static constexpr DType kType = DType::F16;
    static constexpr size_t kUnit = 16, kBytes = 32, kElem = 2;
    static constexpr int kGroups = 1, kChunks = 1;
    using State = NoState;
    static State prepare(const uint8_t*) { return {}; }
    static void group(const State&, const uint8_t* p, int, __m512* v) {
        v[0] = _mm512_cvtph_ps(load256(p));
    }
    static __m256 eight(const uint8_t* p) { return _mm256_cvtph_ps(load128(p)); }
    static float one(const uint8_t* p) { return qor::simd::halfAt(p); }
};

struct Bf16Fmt {
    static constexpr DType kType = DType::BF16;
    static constexpr size_t kUnit = 16, kBytes = 32, kElem = 2;
    static constexpr int kGroups = 1, kChunks = 1;
    using State = NoState;
    static State prepare(const uint8_t*) { return {}; }
    static void group(const State&, const uint8_t* p, int, __m512* v) {
        v[0] = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(load256(p)), 16));
    }
    static __m256 eight(const uint8_t* p) {
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(load128(p)), 16));
    }
    static float one(const uint8_t* p) {
        uint32_t u = 0;
        std::memcpy(reinterpret_cast<uint8_t*>(&u) + 2, p, 2);
        float v;
        std::memcpy(&v, &u, 4);
        return v;
    }
};

struct Q80Fmt {
    static constexpr DType kType = DType::Q8_0;
    static constexpr size_t kUnit = 32, kBytes = 34;
    static constexpr int kGroups = 1, kChunks = 2;
    using State = NoState;
    static State prepare(const uint8_t*) { return {}; }
    static void group(const State&, const uint8_t* p, int, __m512* v) {
        const __m512 d = _mm512_set1_ps(qor::simd::halfAt(p));
        v[0] = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(load128(p + 2))), d);
        v[1] = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(load128(p + 18))), d);
    }
};

inline __m512 iota16() {
    return _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Group k of Q4_K: the 32 code bytes at qs + 32k hold columns 64k + l (low nibble) and
// 64k + 32 + l (high nibble).
struct Q4KFmt {
    static constexpr DType kType = DType::Q4_K;
    static constexpr size_t kUnit = 256, kBytes = 144;
    static constexpr int kGroups = 4, kChunks = 4;
    using State = ScalesMins;
    static State prepare(const uint8_t* p) { return ScalesMins(p); }
    static void group(const State& am, const uint8_t* p, int k, __m512* v) {
        // Values of groups 2k (low nibbles) and 2k + 1 (high nibbles) by code.
        const __m512 t1 = _mm512_sub_ps(_mm512_mul_ps(iota16(), am.scale(2 * k)), am.min(2 * k));
        const __m512 t2 =
            _mm512_sub_ps(_mm512_mul_ps(iota16(), am.scale(2 * k + 1)), am.min(2 * k + 1));
        const __m512i q0 = _mm512_cvtepu8_epi32(load128(p + 16 + 32 * k));
        const __m512i q1 = _mm512_cvtepu8_epi32(load128(p + 32 + 32 * k));
        // The permute reads the low four bits of each index.
        v[0] = _mm512_permutexvar_ps(q0, t1);
        v[1] = _mm512_permutexvar_ps(q1, t1);
        v[2] = _mm512_permutexvar_ps(_mm512_srli_epi32(q0, 4), t2);
        v[3] = _mm512_permutexvar_ps(_mm512_srli_epi32(q1, 4), t2);
    }
};

struct Q5KFmt {
    static constexpr DType kType = DType::Q5_K;
    static constexpr size_t kUnit = 256, kBytes = 176;
    static constexpr int kGroups = 4, kChunks = 4;
    using State = ScalesMins;
    static State prepare(const uint8_t* p) { return ScalesMins(p); }
    static void group(const State& am, const uint8_t* p, int k, __m512* v) {
        const __m512 iotaL = iota16(), iotaH = _mm512_add_ps(iota16(), _mm512_set1_ps(16.0f));
        const __m512i m4 = _mm512_set1_epi32(15), b4 = _mm512_set1_epi32(16);
        const __m128i qh0 = load128(p + 16), qh1 = load128(p + 32);
        const __m512 d1 = am.scale(2 * k), o1 = am.min(2 * k);
        const __m512 d2 = am.scale(2 * k + 1), o2 = am.min(2 * k + 1);
        // Tables of the 32 values of five-bit codes.
        const __m512 l1 = _mm512_sub_ps(_mm512_mul_ps(iotaL, d1), o1);
        const __m512 h1 = _mm512_sub_ps(_mm512_mul_ps(iotaH, d1), o1);
        const __m512 l2 = _mm512_sub_ps(_mm512_mul_ps(iotaL, d2), o2);
        const __m512 h2 = _mm512_sub_ps(_mm512_mul_ps(iotaH, d2), o2);
        const __m128i bit1 = _mm_set1_epi8(char(1 << (2 * k)));
        const __m128i bit2 = _mm_set1_epi8(char(2 << (2 * k)));
        const __m512i q0 = _mm512_cvtepu8_epi32(load128(p + 48 + 32 * k));
        const __m512i q1 = _mm512_cvtepu8_epi32(load128(p + 64 + 32 * k));
        // Five-bit codes: the nibble, and 16 where the element's bit of qh is set.
        const __m512i n0 = _mm512_and_si512(q0, m4), n1 = _mm512_and_si512(q1, m4);
        const __m512i u0 = _mm512_srli_epi32(q0, 4), u1 = _mm512_srli_epi32(q1, 4);
        const __m512i c0 = _mm512_mask_or_epi32(n0, _mm_test_epi8_mask(qh0, bit1), n0, b4);
        const __m512i c1 = _mm512_mask_or_epi32(n1, _mm_test_epi8_mask(qh1, bit1), n1, b4);
        const __m512i c2 = _mm512_mask_or_epi32(u0, _mm_test_epi8_mask(qh0, bit2), u0, b4);
        const __m512i c3 = _mm512_mask_or_epi32(u1, _mm_test_epi8_mask(qh1, bit2), u1, b4);
        v[0] = _mm512_permutex2var_ps(l1, c0, h1);
        v[1] = _mm512_permutex2var_ps(l1, c1, h1);
        v[2] = _mm512_permutex2var_ps(l2, c2, h2);
        v[3] = _mm512_permutex2var_ps(l2, c3, h2);
    }
};

// Group g of Q6_K: half h = g / 2, quarters 2 (g % 2) and 2 (g % 2) + 1 of it.
struct Q6KFmt {
    static constexpr DType kType = DType::Q6_K;
    static constexpr size_t kUnit = 256, kBytes = 210;
    static constexpr int kGroups = 4, kChunks = 4;
    struct State {
        __m512 d;
    };
    static State prepare(const uint8_t* p) { return {_mm512_set1_ps(qor::simd::halfAt(p + 208))}; }
    static void group(const State& st, const uint8_t* p, int g, __m512* v) {
        const int h = g / 2;
        const int8_t* sc = reinterpret_cast<const int8_t*>(p + 192);
        const __m512i off = _mm512_set1_epi32(32);
        const __m128i m4 = _mm_set1_epi8(0x0F), m2 = _mm_set1_epi8(0x03);
        const uint8_t* ql = p + 64 * h;
        const uint8_t* qh = p + 128 + 32 * h;
        for (int i = 0; i < 4; ++i) {
            const int qd = 2 * (g % 2) + i / 2, s = i % 2;
            const __m128i l = load128(ql + 32 * (qd & 1) + 16 * s);
            const __m128i lo4 = _mm_and_si128(qd >= 2 ? _mm_srli_epi16(l, 4) : l, m4);
            const __m128i hi2 = _mm_and_si128(_mm_srli_epi16(load128(qh + 16 * s), 2 * qd), m2);
            const __m128i c = _mm_or_si128(lo4, _mm_slli_epi16(hi2, 4));
            const __m512 q = _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_cvtepu8_epi32(c), off));
            // (code - 32) * scale is exact in float; one rounding by d, as the decoder.
            const __m512 s16 = _mm512_set1_ps(float(sc[8 * h + 2 * qd + s]));
            v[i] = _mm512_mul_ps(_mm512_mul_ps(q, s16), st.d);
        }
    }
};

template <class T>
constexpr bool kDense = T::kUnit == 16;

// f(r) for r = 0 .. R - 1 as compile-time constants, so that per-row values stay in registers.
template <int R, class F>
inline void eachRow(F&& f) {
    if constexpr (R > 0) {
        eachRow<R - 1>(f);
        f(std::integral_constant<int, R - 1>());
    }
}

// One byte of every cache line of a unit. Run row after row before the rows are read side by
// side, it makes the unit's lines arrive in the order of memory: misses issued across the
// rows in 32-byte steps come back at about half the rate (measured on Q4_K).
template <size_t Bytes>
inline void touchLines(const uint8_t* p) {
    for (size_t b = 0; b < Bytes; b += 64) {
        const uint8_t v = *reinterpret_cast<const volatile uint8_t*>(p + b);
        (void)v;
    }
    const uint8_t v = *reinterpret_cast<const volatile uint8_t*>(p + Bytes - 1);
    (void)v;
}

// R rows and M inputs side by side, chunk by chunk, so that their multiply-add chains overlap:
// every unit of the rows is decoded once and multiplied with each input's columns. Each (input,
// row) pair has one 16-lane accumulator whose two halves are added and then summed by hsum8, so
// its result does not depend on R or M.
template <class T, int R, int M>
inline void dotTile(const uint8_t* w, size_t rb, size_t cols, const float* x, size_t ldx,
                    float* out, size_t ldo) {
    __m512 C[M][R];
    for (int t = 0; t < M; ++t)
        for (int r = 0; r < R; ++r) C[t][r] = _mm512_setzero_ps();
    const size_t units = cols / T::kUnit;
    for (size_t u = 0; u < units; ++u) {
        const float* xu = x + u * T::kUnit;
        const uint8_t* wu = w + u * T::kBytes;
        if constexpr (!kDense<T>) eachRow<R>([&](auto r) { touchLines<T::kBytes>(wu + r * rb); });
        typename T::State st[R];
        eachRow<R>([&](auto r) { st[r] = T::prepare(wu + r * rb); });
        for (int g = 0; g < T::kGroups; ++g) {
            __m512 v[R][T::kChunks];
            eachRow<R>([&](auto r) { T::group(st[r], wu + r * rb, g, v[r]); });
            for (int c = 0; c < T::kChunks; ++c) {
                for (int t = 0; t < M; ++t) {
                    const __m512 xv = _mm512_loadu_ps(xu + t * ldx + 16 * (g * T::kChunks + c));
                    eachRow<R>([&](auto r) { C[t][r] = _mm512_fmadd_ps(v[r][c], xv, C[t][r]); });
                }
            }
        }
    }
    for (int t = 0; t < M; ++t) {
        for (int r = 0; r < R; ++r) {
            __m256 A = _mm512_castps512_ps256(C[t][r]);
            const __m256 B = _mm512_extractf32x8_ps(C[t][r], 1);
            if constexpr (kDense<T>) {
                // A last group of eight goes to the first half.
                if (cols % 16)
                    A = _mm256_fmadd_ps(T::eight(w + r * rb + units * T::kBytes),
                                        _mm256_loadu_ps(x + t * ldx + units * 16), A);
            }
            float& o = out[t * ldo + r];
            o = qor::simd::hsum8(_mm256_add_ps(A, B)) + o;
        }
    }
}

// Inputs per pass over the rows.
constexpr int kTileInputs = 4;

template <class T, int M>
void tileRows(const uint8_t* w, size_t rb, size_t cols, const float* x, size_t ldx, float* out,
              size_t ldo, size_t n) {
    size_t j = 0;
    for (; j + 4 <= n; j += 4) dotTile<T, 4, M>(w + j * rb, rb, cols, x, ldx, out + j, ldo);
    for (; j < n; ++j) dotTile<T, 1, M>(w + j * rb, rb, cols, x, ldx, out + j, ldo);
}

// One input: the tile of one, R = 4 rows side by side so that their multiply-add chains overlap.
template <class T>
void dotRows(const uint8_t* w, size_t rb, size_t cols, const float* x, float* out, size_t n) {
    if (cols % 8 != 0) {
        for (size_t j = 0; j < n; ++j)
            out[j] = orderedRefDot(T::kType, w + j * rb, cols, x) + out[j];
        return;
    }
    tileRows<T, 1>(w, rb, cols, x, 0, out, 0, n);
}

template <class T>
void dotRowsTokens(const uint8_t* w, size_t rb, size_t cols, const float* x, size_t ldx, float* out,
                   size_t ldo, size_t n, size_t m) {
    if (cols % 8 != 0) {
        for (size_t t = 0; t < m; ++t) dotRows<T>(w, rb, cols, x + t * ldx, out + t * ldo, n);
        return;
    }
    static_assert(kTileInputs == 4, "one case per tile size");
    for (size_t t0 = 0; t0 < m; t0 += kTileInputs) {
        const float* xt = x + t0 * ldx;
        float* ot = out + t0 * ldo;
        switch (m - t0 < kTileInputs ? m - t0 : kTileInputs) {
            case 1:
                tileRows<T, 1>(w, rb, cols, xt, ldx, ot, ldo, n);
                break;
            case 2:
                tileRows<T, 2>(w, rb, cols, xt, ldx, ot, ldo, n);
                break;
            case 3:
                tileRows<T, 3>(w, rb, cols, xt, ldx, ot, ldo, n);
                break;
            default:
                tileRows<T, 4>(w, rb, cols, xt, ldx, ot, ldo, n);
        }
    }
}

// v[r] (row r, 16 columns) becomes v[c] (column c, 16 rows).
inline void transpose16(__m512 v[16]) {
    __m512 t[16], u[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_ps(v[i], v[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(v[i], v[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
        const __m512d a = _mm512_castps_pd(t[i]), b = _mm512_castps_pd(t[i + 1]);
        const __m512d c = _mm512_castps_pd(t[i + 2]), d = _mm512_castps_pd(t[i + 3]);
        u[i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
        u[i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
        u[i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
        u[i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
    }
    // u[4g + m], lane L: column 4L + m of rows 4g .. 4g + 3.
    for (int m = 0; m < 4; ++m) {
        const __m512 p = _mm512_shuffle_f32x4(u[m], u[4 + m], 0x88);
        const __m512 q = _mm512_shuffle_f32x4(u[m], u[4 + m], 0xDD);
        const __m512 p2 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0x88);
        const __m512 q2 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0xDD);
        v[m] = _mm512_shuffle_f32x4(p, p2, 0x88);
        v[8 + m] = _mm512_shuffle_f32x4(p, p2, 0xDD);
        v[4 + m] = _mm512_shuffle_f32x4(q, q2, 0x88);
        v[12 + m] = _mm512_shuffle_f32x4(q, q2, 0xDD);
    }
}

template <class T>
void seqRows(const uint8_t* w, size_t rb, size_t cols, const float* x, float* out, size_t n) {
    constexpr size_t kSegUnits = 256 / T::kUnit;  // 256 columns decoded per row at a time
    alignas(64) float tile[16][256];
    std::memset(tile, 0, sizeof tile);
    const size_t units = cols / T::kUnit;
    for (size_t j0 = 0; j0 < n; j0 += 16) {
        const size_t rows = n - j0 < 16 ? n - j0 : 16;
        const uint8_t* wj = w + j0 * rb;
        __m512 acc = _mm512_setzero_ps();
        for (size_t u0 = 0; u0 < units; u0 += kSegUnits) {
            const size_t segUnits = units - u0 < kSegUnits ? units - u0 : kSegUnits;
            for (size_t r = 0; r < rows; ++r) {
                const uint8_t* p = wj + r * rb + u0 * T::kBytes;
                for (size_t u = 0; u < segUnits; ++u) {
                    float* dst = tile[r] + u * T::kUnit;
                    const typename T::State st = T::prepare(p + u * T::kBytes);
                    for (int g = 0; g < T::kGroups; ++g) {
                        __m512 v[T::kChunks];
                        T::group(st, p + u * T::kBytes, g, v);
                        for (int c = 0; c < T::kChunks; ++c)
                            _mm512_store_ps(dst + 16 * (g * T::kChunks + c), v[c]);
                    }
                }
            }
            const float* xs = x + u0 * T::kUnit;
            for (size_t c = 0; c < segUnits * T::kUnit; c += 16) {
                __m512 v[16];
                for (int r = 0; r < 16; ++r) v[r] = _mm512_load_ps(tile[r] + c);
                transpose16(v);
                for (int i = 0; i < 16; ++i)
                    acc = _mm512_fmadd_ps(v[i], _mm512_set1_ps(xs[c + i]), acc);
            }
        }
        if constexpr (kDense<T>) {
            alignas(64) float col[16] = {};
            for (size_t c = units * 16; c < cols; ++c) {
                for (size_t r = 0; r < rows; ++r) col[r] = T::one(wj + r * rb + c * T::kElem);
                acc = _mm512_fmadd_ps(_mm512_load_ps(col), _mm512_set1_ps(x[c]), acc);
            }
        }
        alignas(64) float res[16];
        _mm512_store_ps(res, acc);
        for (size_t r = 0; r < rows; ++r) out[j0 + r] = res[r];
    }
}

}  // namespace

#define ORDERED_ROWS(f)                                                                        \
    {                                                                                          \
        f<F32Fmt>, f<F16Fmt>, f<Bf16Fmt>, nullptr, f<Q80Fmt>, f<Q4KFmt>, f<Q5KFmt>, f<Q6KFmt>, \
            nullptr, nullptr, nullptr                                                          \
    }
const OrderedRowTable kAvx512OrderedRows = {ORDERED_ROWS(dotRows), ORDERED_ROWS(seqRows)};
const OrderedTokenRowTable kAvx512OrderedTokenRows = {ORDERED_ROWS(dotRowsTokens)};
#undef ORDERED_ROWS

}  // namespace qor::ops::detail
