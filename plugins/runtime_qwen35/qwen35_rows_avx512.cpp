// Row kernels for AVX-512 (F, BW, DQ, VL). One 16-lane accumulator holds both 8-lane sums of
// the reference order: its low half takes columns 16s..16s+7, its high half 16s+8..16s+15.
// Four rows run side by side so that four multiply-add chains are in flight.
//
// Codes become floats in registers. Q4_K and Q5_K look values up in a table of the 16 or 32
// values of a group (code * d_scale - d_min, the decoder's two roundings), so a code costs one
// permute; Q6_K, Q8_0 and the dense kinds convert arithmetically. The sequential products
// (rowsSeqDot) run sixteen rows in the lanes: a 16 x 16 tile of decoded values is transposed
// and each column is one multiply-add of every row's chain.
//
// GCC 12's AVX-512 headers build some results from a self-initialised variable, which its own
// uninitialised-use warning reports at every inlined call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstring>

#include "qwen35_rows_impl.h"

namespace qwen35::detail {
namespace {

using qor::DType;

inline __m128i load128(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m256i load256(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline float half(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return _cvtsh_ss(h);
}

// ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7))
inline float reduce8(__m256 s) {
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    t = _mm_add_ps(t, _mm_movehl_ps(t, t));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

// Group scales d * scale[g] (lanes 0..7) and minimums dmin * min[g] (lanes 8..15) of a Q4_K or
// Q5_K super-block.
inline __m512 scalesAndMins(const uint8_t* blk) {
    const __m128i v = load128(blk + 4);  // the 12 scale bytes (and 4 bytes not used here)
    const __m128i lo = _mm_and_si128(v, _mm_set1_epi32(0x3f3f3f3f));
    __m128i t1 =
        _mm_srlv_epi32(_mm_shuffle_epi32(v, _MM_SHUFFLE(2, 2, 2, 2)), _mm_setr_epi32(0, 4, 0, 4));
    t1 = _mm_and_si128(t1, _mm_set1_epi32(0x0f0f0f0f));
    const __m128i t2 = _mm_and_si128(_mm_srli_epi32(v, 2), _mm_set1_epi32(0x30303030));
    // Bytes 0..7: scales of groups 0..7; bytes 8..15: minimums.
    const __m128i sm = _mm_unpacklo_epi32(lo, _mm_or_si128(t1, t2));
    const __m512 dd = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_set1_ps(half(blk))),
                                         _mm256_set1_ps(half(blk + 2)), 1);
    return _mm512_mul_ps(dd, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(sm)));
}

inline __m512 lane(__m512 v, int i) {
    return _mm512_permutexvar_ps(_mm512_set1_epi32(i), v);
}

// Each format hands the 16-column chunks of one unit (kUnit columns, kBytes bytes) to f(c, v),
// c ascending.

struct F32Fmt {
    static constexpr DType kType = DType::F32;
    static constexpr size_t kUnit = 16, kBytes = 64, kElem = 4;
    template <class F>
    static void unit(const uint8_t* p, F&& f) {
        f(0, _mm512_loadu_ps(reinterpret_cast<const float*>(p)));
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
    template <class F>
    static void unit(const uint8_t* p, F&& f) {
        f(0, _mm512_cvtph_ps(load256(p)));
    }
    static __m256 eight(const uint8_t* p) { return _mm256_cvtph_ps(load128(p)); }
    static float one(const uint8_t* p) { return half(p); }
};

struct Bf16Fmt {
    static constexpr DType kType = DType::BF16;
    static constexpr size_t kUnit = 16, kBytes = 32, kElem = 2;
    template <class F>
    static void unit(const uint8_t* p, F&& f) {
        f(0, _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(load256(p)), 16)));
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
    template <class F>
    static void unit(const uint8_t* p, F&& f) {
        const __m512 d = _mm512_set1_ps(half(p));
        f(0, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(load128(p + 2))), d));
        f(1, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(load128(p + 18))), d));
    }
};

struct Q4KFmt {
    static constexpr DType kType = DType::Q4_K;
    static constexpr size_t kUnit = 256, kBytes = 144;
    template <class F>
    static void unit(const uint8_t* p, F&& f) {
        const __m512 am = scalesAndMins(p);
        const __m512 iota = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        for (int k = 0; k < 4; ++k) {
            // Values of groups 2k (low nibbles) and 2k + 1 (high nibbles) by code.
            const __m512 t1 =
                _mm512_sub_ps(_mm512_mul_ps(iota, lane(am, 2 * k)), lane(am, 8 + 2 * k));
            const __m512 t2 =
                _mm512_sub_ps(_mm512_mul_ps(iota, lane(am, 2 * k + 1)), lane(am, 9 + 2 * k));
            const __m512i q0 = _mm512_cvtepu8_epi32(load128(p + 16 + 32 * k));
            const __m512i q1 = _mm512_cvtepu8_epi32(load128(p + 32 + 32 * k));
            // The permute reads the low four bits of each index.
            f(4 * k, _mm512_permutexvar_ps(q0, t1));
            f(4 * k + 1, _mm512_permutexvar_ps(q1, t1));
            f(4 * k + 2, _mm512_permutexvar_ps(_mm512_srli_epi32(q0, 4), t2));
            f(4 * k + 3, _mm512_permutexvar_ps(_mm512_srli_epi32(q1, 4), t2));
        }
    }
};

struct Q5KFmt {
    static constexpr DType kType = DType::Q5_K;
    static constexpr size_t kUnit = 256, kBytes = 176;
    template <class F>
    static void unit(const uint8_t* p, F&& f) {
        const __m512 am = scalesAndMins(p);
        const __m512 iotaL = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m512 iotaH = _mm512_add_ps(iotaL, _mm512_set1_ps(16.0f));
        const __m512i m4 = _mm512_set1_epi32(15), b4 = _mm512_set1_epi32(16);
        const __m128i qh0 = load128(p + 16), qh1 = load128(p + 32);
        for (int k = 0; k < 4; ++k) {
            const __m512 d1 = lane(am, 2 * k), o1 = lane(am, 8 + 2 * k);
            const __m512 d2 = lane(am, 2 * k + 1), o2 = lane(am, 9 + 2 * k);
            const __m512 l1 = _mm512_sub_ps(_mm512_mul_ps(iotaL, d1), o1);
            const __m512 h1 = _mm512_sub_ps(_mm512_mul_ps(iotaH, d1), o1);
            const __m512 l2 = _mm512_sub_ps(_mm512_mul_ps(iotaL, d2), o2);
            const __m512 h2 = _mm512_sub_ps(_mm512_mul_ps(iotaH, d2), o2);
            const __m128i bit1 = _mm_set1_epi8(char(1 << (2 * k)));
            const __m128i bit2 = _mm_set1_epi8(char(2 << (2 * k)));
            const __m512i q0 = _mm512_cvtepu8_epi32(load128(p + 48 + 32 * k));
            const __m512i q1 = _mm512_cvtepu8_epi32(load128(p + 64 + 32 * k));
            // Five-bit codes: the nibble, and 16 where the element's bit of qh is set.
            const __m512i c0 =
                _mm512_mask_or_epi32(_mm512_and_si512(q0, m4), _mm_test_epi8_mask(qh0, bit1),
                                     _mm512_and_si512(q0, m4), b4);
            const __m512i c1 =
                _mm512_mask_or_epi32(_mm512_and_si512(q1, m4), _mm_test_epi8_mask(qh1, bit1),
                                     _mm512_and_si512(q1, m4), b4);
            const __m512i c2 =
                _mm512_mask_or_epi32(_mm512_srli_epi32(q0, 4), _mm_test_epi8_mask(qh0, bit2),
                                     _mm512_srli_epi32(q0, 4), b4);
            const __m512i c3 =
                _mm512_mask_or_epi32(_mm512_srli_epi32(q1, 4), _mm_test_epi8_mask(qh1, bit2),
                                     _mm512_srli_epi32(q1, 4), b4);
            f(4 * k, _mm512_permutex2var_ps(l1, c0, h1));
            f(4 * k + 1, _mm512_permutex2var_ps(l1, c1, h1));
            f(4 * k + 2, _mm512_permutex2var_ps(l2, c2, h2));
            f(4 * k + 3, _mm512_permutex2var_ps(l2, c3, h2));
        }
    }
};

struct Q6KFmt {
    static constexpr DType kType = DType::Q6_K;
    static constexpr size_t kUnit = 256, kBytes = 210;
    template <class F>
    static void unit(const uint8_t* p, F&& f) {
        const __m512 d = _mm512_set1_ps(half(p + 208));
        const int8_t* sc = reinterpret_cast<const int8_t*>(p + 192);
        const __m512i off = _mm512_set1_epi32(32);
        const __m128i m4 = _mm_set1_epi8(0x0F), m2 = _mm_set1_epi8(0x03);
        for (int h = 0; h < 2; ++h) {
            const uint8_t* ql = p + 64 * h;
            const uint8_t* qh = p + 128 + 32 * h;
            for (int qd = 0; qd < 4; ++qd) {
                for (int s = 0; s < 2; ++s) {
                    const __m128i l = load128(ql + 32 * (qd & 1) + 16 * s);
                    const __m128i lo4 = _mm_and_si128(qd >= 2 ? _mm_srli_epi16(l, 4) : l, m4);
                    const __m128i hi2 =
                        _mm_and_si128(_mm_srli_epi16(load128(qh + 16 * s), 2 * qd), m2);
                    const __m128i c = _mm_or_si128(lo4, _mm_slli_epi16(hi2, 4));
                    const __m512 v =
                        _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_cvtepu8_epi32(c), off));
                    // (code - 32) * scale is exact in float; one rounding by d, as the decoder.
                    const __m512 s16 = _mm512_set1_ps(float(sc[8 * h + 2 * qd + s]));
                    f(8 * h + 2 * qd + s, _mm512_mul_ps(_mm512_mul_ps(v, s16), d));
                }
            }
        }
    }
};

template <class T>
constexpr bool kDense = T::kUnit == 16;

template <class T, int R>
inline void dotGroup(const uint8_t* w, size_t rb, size_t cols, const float* x, float* out) {
    __m512 C[R];
    for (int r = 0; r < R; ++r) C[r] = _mm512_setzero_ps();
    const size_t units = cols / T::kUnit;
    for (size_t u = 0; u < units; ++u) {
        const float* xu = x + u * T::kUnit;
        const uint8_t* wu = w + u * T::kBytes;
        for (int r = 0; r < R; ++r) {
            T::unit(wu + r * rb, [&](int c, __m512 v) {
                C[r] = _mm512_fmadd_ps(v, _mm512_loadu_ps(xu + 16 * c), C[r]);
            });
        }
    }
    for (int r = 0; r < R; ++r) {
        __m256 A = _mm512_castps512_ps256(C[r]);
        const __m256 B = _mm512_extractf32x8_ps(C[r], 1);
        if constexpr (kDense<T>) {
            // A last group of eight goes to the first accumulator.
            if (cols % 16)
                A = _mm256_fmadd_ps(T::eight(w + r * rb + units * T::kBytes),
                                    _mm256_loadu_ps(x + units * 16), A);
        }
        out[r] = reduce8(_mm256_add_ps(A, B)) + out[r];
    }
}

template <class T>
void dotRows(const uint8_t* w, size_t rb, size_t cols, const float* x, float* out, size_t n) {
    if (cols % 8 != 0) {
        for (size_t j = 0; j < n; ++j) out[j] = refDot(T::kType, w + j * rb, cols, x) + out[j];
        return;
    }
    size_t j = 0;
    for (; j + 4 <= n; j += 4) dotGroup<T, 4>(w + j * rb, rb, cols, x, out + j);
    for (; j < n; ++j) dotGroup<T, 1>(w + j * rb, rb, cols, x, out + j);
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
                    T::unit(p + u * T::kBytes,
                            [&](int c, __m512 v) { _mm512_store_ps(dst + 16 * c, v); });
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

#define QWEN35_ROWS(f)                                                                         \
    {                                                                                          \
        f<F32Fmt>, f<F16Fmt>, f<Bf16Fmt>, nullptr, f<Q80Fmt>, f<Q4KFmt>, f<Q5KFmt>, f<Q6KFmt>, \
            nullptr, nullptr, nullptr                                                          \
    }
const RowTable kAvx512Rows = {QWEN35_ROWS(dotRows), QWEN35_ROWS(seqRows)};
#undef QWEN35_ROWS

}  // namespace qwen35::detail
