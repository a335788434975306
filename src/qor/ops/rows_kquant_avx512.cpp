// Super-block row kernels (Q4_K, Q5_K, Q6_K) for AVX-512 F/BW/DQ/VL: the scheme of the AVX2
// kernels on sixteen lanes. Mask-isolated codes are converted as unsigned lanes, so every
// nibble of a lane is taken without a shift.
#include <immintrin.h>

#include <cstring>

#include "kquant_layout.h"
#include "row_kernels.h"

namespace qor::ops::detail {
namespace {

constexpr size_t kPrefetch = 1024;

inline __m512i mask(uint32_t m) { return _mm512_set1_epi32(int(m)); }

inline __m512 madd(__m512i codes, uint32_t m, const float* x, __m512 acc) {
    return _mm512_fmadd_ps(_mm512_cvtepu32_ps(_mm512_and_si512(codes, mask(m))),
                           _mm512_load_ps(x), acc);
}

inline __m512 mul(__m512i codes, uint32_t m, const float* x) {
    return _mm512_mul_ps(_mm512_cvtepu32_ps(_mm512_and_si512(codes, mask(m))), _mm512_load_ps(x));
}

inline void prefetchBlock(const uint8_t* p, size_t bytes) {
    for (size_t o = 0; o < bytes; o += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetch + o), _MM_HINT_T0);
    }
}

inline float hsum256(__m256 v) {
    __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    return _mm_cvtss_f32(_mm_add_ss(x, _mm_movehdup_ps(x)));
}

inline float hsum512(__m512 v) {
    return hsum256(_mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1)));
}

// Group scales (A, lanes 0..7) and minimums (M) of a Q4_K / Q5_K super-block.
inline void scalesAM(const uint8_t* blk, __m512& A, __m256& M) {
    uint32_t w[4];
    std::memcpy(w, blk + 4, 12);
    w[3] = 0;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    const __m128i lo = _mm_and_si128(v, _mm_set1_epi32(0x3f3f3f3f));
    __m128i t1 = _mm_srlv_epi32(_mm_shuffle_epi32(v, _MM_SHUFFLE(2, 2, 2, 2)), _mm_setr_epi32(0, 4, 0, 4));
    t1 = _mm_and_si128(t1, _mm_set1_epi32(0x0f0f0f0f));
    const __m128i t2 =
        _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(v, 6), _mm_set1_epi32(0x03030303)), 4);
    const __m128i sm = _mm_unpacklo_epi32(lo, _mm_or_si128(t1, t2));
    uint32_t dd;
    std::memcpy(&dd, blk, 4);
    const __m128 d = _mm_cvtph_ps(_mm_cvtsi32_si128(int(dd)));
    A = _mm512_castps256_ps512(
        _mm256_mul_ps(_mm256_broadcastss_ps(d), _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(sm))));
    M = _mm256_mul_ps(_mm256_broadcastss_ps(_mm_movehdup_ps(d)),
                      _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(sm, 8))));
}

// Lanes 0..7 take entry lo, lanes 8..15 entry hi.
inline __m512i split(int lo, int hi) {
    return _mm512_mask_blend_epi32(__mmask16(0xFF00), _mm512_set1_epi32(lo), _mm512_set1_epi32(hi));
}

inline void finish(float* c, float v, bool accumulate) { *c = accumulate ? *c + v : v; }

constexpr LaneLayout kQ4Layout = nibbleLayout(16, 0);
constexpr LaneLayout kByteLayout = byteLayout(16);

// ---- Q4_K: a 64-byte load covers code pairs 2z (lanes 0..7) and 2z + 1 (lanes 8..15) --------

template <int R>
inline void q4kRows(const uint8_t* w, const float* ap, const float* sums, size_t blocks,
                    size_t rowBytes, float* c, bool accumulate) {
    __m512 tot[R][2];
    __m256 off[R];
    for (int r = 0; r < R; ++r) tot[r][0] = tot[r][1] = _mm512_setzero_ps(), off[r] = _mm256_setzero_ps();
    const __m512i sel[2][2] = {{split(0, 2), split(1, 3)}, {split(4, 6), split(5, 7)}};
    for (size_t b = 0; b < blocks; ++b) {
        const float* x = ap + 256 * b;
        __m512 A[R];
        for (int r = 0; r < R; ++r) {
            const uint8_t* blk = w + r * rowBytes + 144 * b;
            prefetchBlock(blk, 144);
            __m256 m;
            scalesAM(blk, A[r], m);
            off[r] = _mm256_fmadd_ps(m, _mm256_loadu_ps(sums + 8 * b), off[r]);
        }
        for (int z = 0; z < 2; ++z) {
            const float* xz = x + 128 * z;
            for (int r = 0; r < R; ++r) {
                const __m512i q = _mm512_loadu_si512(w + r * rowBytes + 144 * b + 16 + 64 * z);
                __m512 lo = mul(q, 0xF, xz);
                __m512 hi = mul(q, 0xF0, xz + 16);
                lo = madd(q, 0xF00, xz + 32, lo);
                hi = madd(q, 0xF000, xz + 48, hi);
                lo = madd(q, 0xF0000, xz + 64, lo);
                hi = madd(q, 0xF00000, xz + 80, hi);
                lo = madd(q, 0xF000000, xz + 96, lo);
                hi = madd(q, 0xF0000000u, xz + 112, hi);
                tot[r][0] = _mm512_fmadd_ps(lo, _mm512_permutexvar_ps(sel[z][0], A[r]), tot[r][0]);
                tot[r][1] = _mm512_fmadd_ps(hi, _mm512_permutexvar_ps(sel[z][1], A[r]), tot[r][1]);
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        finish(c + r, hsum512(_mm512_add_ps(tot[r][0], tot[r][1])) - hsum256(off[r]), accumulate);
    }
}

// Sum over the four code bytes of each lane of code * input.
inline __m512 bytesDot(__m512i codes, const float* x) {
    __m512 s = mul(codes, 0xFF, x);
    s = madd(codes, 0xFF00, x + 16, s);
    s = madd(codes, 0xFF0000, x + 32, s);
    return madd(codes, 0xFF000000u, x + 48, s);
}

// ---- Q5_K: the 32 code bytes of pair p in both halves, low nibbles in lanes 0..7 -------------

template <int R>
inline void q5kRows(const uint8_t* w, const float* ap, const float* sums, size_t blocks,
                    size_t rowBytes, float* c, bool accumulate) {
    __m512 tot[R][2];
    __m256 off[R];
    for (int r = 0; r < R; ++r) tot[r][0] = tot[r][1] = _mm512_setzero_ps(), off[r] = _mm256_setzero_ps();
    const __m512i m0F = mask(0x0F0F0F0F), m10 = mask(0x10101010);
    const __m512i nibbleShift = split(0, 4);
    // Rotation that brings bit 2p (lanes 0..7) or 2p + 1 (lanes 8..15) of every byte to bit 4.
    const __m512i rot[4] = {split(4, 3), split(2, 1), split(0, 31), split(30, 29)};
    const __m512i sel[4] = {split(0, 1), split(2, 3), split(4, 5), split(6, 7)};
    for (size_t b = 0; b < blocks; ++b) {
        const float* x = ap + 256 * b;
        __m512 A[R];
        __m512i qh[R];
        for (int r = 0; r < R; ++r) {
            const uint8_t* blk = w + r * rowBytes + 176 * b;
            prefetchBlock(blk, 176);
            __m256 m;
            scalesAM(blk, A[r], m);
            off[r] = _mm256_fmadd_ps(m, _mm256_loadu_ps(sums + 8 * b), off[r]);
            qh[r] = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 16)));
        }
        for (int p = 0; p < 4; ++p) {
            const float* xp = x + 64 * p;
            for (int r = 0; r < R; ++r) {
                const __m256i* qs = reinterpret_cast<const __m256i*>(w + r * rowBytes + 176 * b + 48 + 32 * p);
                const __m512i q = _mm512_broadcast_i64x4(_mm256_loadu_si256(qs));
                const __m512i codes = _mm512_or_si512(
                    _mm512_and_si512(_mm512_srlv_epi32(q, nibbleShift), m0F),
                    _mm512_and_si512(_mm512_rolv_epi32(qh[r], rot[p]), m10));
                const __m512 s = bytesDot(codes, xp);
                tot[r][p & 1] = _mm512_fmadd_ps(s, _mm512_permutexvar_ps(sel[p], A[r]), tot[r][p & 1]);
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        finish(c + r, hsum512(_mm512_add_ps(tot[r][0], tot[r][1])) - hsum256(off[r]), accumulate);
    }
}

// ---- Q6_K: per half, the 64 ql bytes as one vector; qh in both halves -----------------------

template <int R>
inline void q6kRows(const uint8_t* w, const float* ap, const float* sums, size_t blocks,
                    size_t rowBytes, float* c, bool accumulate) {
    __m512 tot[R][2], off[R];
    for (int r = 0; r < R; ++r) tot[r][0] = tot[r][1] = off[r] = _mm512_setzero_ps();
    const __m512i m0F = mask(0x0F0F0F0F), m30 = mask(0x30303030);
    const __m512i qhShift = split(0, 2);
    // Lane i of the codes of half h, part t, reads group 8h + 4t + i / 4.
    __m512i sel[2][2];
    for (int h = 0; h < 2; ++h) {
        for (int t = 0; t < 2; ++t) {
            const int g = 8 * h + 4 * t;
            sel[h][t] = _mm512_setr_epi32(g, g, g, g, g + 1, g + 1, g + 1, g + 1, g + 2, g + 2,
                                          g + 2, g + 2, g + 3, g + 3, g + 3, g + 3);
        }
    }
    for (size_t b = 0; b < blocks; ++b) {
        const float* x = ap + 256 * b;
        for (int r = 0; r < R; ++r) {
            const uint8_t* blk = w + r * rowBytes + 210 * b;
            prefetchBlock(blk, 210);
            uint16_t dh;
            std::memcpy(&dh, blk + 208, 2);
            const __m512 ds = _mm512_mul_ps(
                _mm512_set1_ps(_cvtsh_ss(dh)),
                _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 192)))));
            off[r] = _mm512_fmadd_ps(ds, _mm512_loadu_ps(sums + 16 * b), off[r]);
            for (int h = 0; h < 2; ++h) {
                const __m512i ql = _mm512_loadu_si512(blk + 64 * h);
                const __m512i qh = _mm512_srlv_epi32(
                    _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 128 + 32 * h))),
                    qhShift);
                const __m512i ca = _mm512_or_si512(_mm512_and_si512(ql, m0F),
                                                   _mm512_and_si512(_mm512_slli_epi32(qh, 4), m30));
                const __m512i cb = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(ql, 4), m0F),
                                                   _mm512_and_si512(qh, m30));
                const float* xh = x + 128 * h;
                tot[r][0] = _mm512_fmadd_ps(bytesDot(ca, xh), _mm512_permutexvar_ps(sel[h][0], ds), tot[r][0]);
                tot[r][1] = _mm512_fmadd_ps(bytesDot(cb, xh + 64), _mm512_permutexvar_ps(sel[h][1], ds), tot[r][1]);
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        finish(c + r, hsum512(_mm512_add_ps(tot[r][0], tot[r][1])) - hsum512(off[r]), accumulate);
    }
}

using SliceRows = void (*)(const uint8_t*, const float*, const float*, size_t, size_t, float*,
                           bool);

template <SliceRows two, SliceRows one>
inline void pairs(const uint8_t* w, const float* ap, const float* sums, size_t blocks, size_t n,
                  size_t rowBytes, float* c, bool accumulate) {
    size_t i = 0;
    for (; i + 2 <= n; i += 2) two(w + i * rowBytes, ap, sums, blocks, rowBytes, c + i, accumulate);
    if (i < n) one(w + i * rowBytes, ap, sums, blocks, rowBytes, c + i, accumulate);
}

}  // namespace

void rowsQ4KAvx512(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kQ4Layout, w, a, c, k, n, rb, 144, 32, 1.0f, pairs<q4kRows<2>, q4kRows<1>>);
}

void rowsQ5KAvx512(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kByteLayout, w, a, c, k, n, rb, 176, 32, 1.0f, pairs<q5kRows<2>, q5kRows<1>>);
}

void rowsQ6KAvx512(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kByteLayout, w, a, c, k, n, rb, 210, 16, 32.0f, pairs<q6kRows<2>, q6kRows<1>>);
}

}  // namespace qor::ops::detail
