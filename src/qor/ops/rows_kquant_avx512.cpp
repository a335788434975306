// Super-block row kernels (Q4_K, Q5_K, Q6_K) for AVX-512 F/BW/DQ/VL: the scheme of the AVX2
// kernels on sixteen lanes. Mask-isolated codes are converted as unsigned lanes, so every
// nibble of a lane is taken without a shift.
// GCC 12's AVX-512 headers build some results from a self-initialised variable, which its own
// uninitialised-use warning reports at every inlined call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstring>

#include "kquant_layout.h"
#include "row_kernels.h"

namespace qor::ops::detail {
namespace {

constexpr size_t kPrefetchRows = 2;
constexpr int kGroupQ4 = 1, kGroupQ5 = 1, kGroupQ6 = 1;

inline __m512i mask(uint32_t m) {
    return _mm512_set1_epi32(int(m));
}

// The same block of the row after next: a few kilobytes of requests ahead of the reads.
inline void prefetchBlock(const uint8_t* p, size_t bytes, size_t rowBytes) {
    const char* ahead = reinterpret_cast<const char*>(p) + kPrefetchRows * rowBytes;
    for (size_t o = 0; o < bytes; o += 64) _mm_prefetch(ahead + o, _MM_HINT_T0);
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
    // Bytes 4..19: the 12 scale bytes and 4 code bytes that the unpacking ignores.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 4));
    const __m128i lo = _mm_and_si128(v, _mm_set1_epi32(0x3f3f3f3f));
    __m128i t1 =
        _mm_srlv_epi32(_mm_shuffle_epi32(v, _MM_SHUFFLE(2, 2, 2, 2)), _mm_setr_epi32(0, 4, 0, 4));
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

inline void finish(float* c, float v, bool accumulate) {
    *c = accumulate ? *c + v : v;
}

constexpr LaneLayout kQ4Layout = nibbleLayout(16, 0);
constexpr LaneLayout kByteLayout = byteLayout(16);

// ---- Q4_K: a 64-byte load covers code pairs 2z (lanes 0..7) and 2z + 1 (lanes 8..15) --------

template <int R>
inline void q4kRows(const uint8_t* w, const float* ap, const float* sums, size_t blocks,
                    size_t rowBytes, float* c, bool accumulate) {
    __m512 tot[R][2];
    __m256 off[R];
    for (int r = 0; r < R; ++r)
        tot[r][0] = tot[r][1] = _mm512_setzero_ps(), off[r] = _mm256_setzero_ps();
    const __m512i sel[2][2] = {{split(0, 2), split(1, 3)}, {split(4, 6), split(5, 7)}};
    for (size_t b = 0; b < blocks; ++b) {
        const float* x = ap + 256 * b;
        __m512 A[R];
        for (int r = 0; r < R; ++r) {
            const uint8_t* blk = w + r * rowBytes + 144 * b;
            prefetchBlock(blk, 144, rowBytes);
            __m256 m;
            scalesAM(blk, A[r], m);
            off[r] = _mm256_fmadd_ps(m, _mm256_loadu_ps(sums + 8 * b), off[r]);
        }
        for (int z = 0; z < 2; ++z) {
            const float* xz = x + 128 * z;
            __m512i q[R];
            __m512 lo[R], hi[R];
            for (int r = 0; r < R; ++r) {
                q[r] = _mm512_loadu_si512(w + r * rowBytes + 144 * b + 16 + 64 * z);
            }
            // Nibble j of every lane; the inputs of each nibble are loaded once for all rows.
            for (int j = 0; j < 8; ++j) {
                const __m512 xj = _mm512_load_ps(xz + 16 * j);
                const __m512i mj = mask(0xFu << (4 * j));
                for (int r = 0; r < R; ++r) {
                    const __m512 v = _mm512_cvtepu32_ps(_mm512_and_si512(q[r], mj));
                    __m512& acc = j & 1 ? hi[r] : lo[r];
                    acc = j < 2 ? _mm512_mul_ps(v, xj) : _mm512_fmadd_ps(v, xj, acc);
                }
            }
            for (int r = 0; r < R; ++r) {
                tot[r][0] =
                    _mm512_fmadd_ps(lo[r], _mm512_permutexvar_ps(sel[z][0], A[r]), tot[r][0]);
                tot[r][1] =
                    _mm512_fmadd_ps(hi[r], _mm512_permutexvar_ps(sel[z][1], A[r]), tot[r][1]);
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        finish(c + r, hsum512(_mm512_add_ps(tot[r][0], tot[r][1])) - hsum256(off[r]), accumulate);
    }
}

// For every row, the sum over the four code bytes of each lane of code * input; the inputs of
// each byte are loaded once for all rows.
template <int R>
inline void bytesDot(const __m512i* codes, const float* x, __m512* out) {
    for (int m = 0; m < 4; ++m) {
        const __m512 xm = _mm512_load_ps(x + 16 * m);
        const __m512i mm = mask(0xFFu << (8 * m));
        for (int r = 0; r < R; ++r) {
            const __m512 v = _mm512_cvtepu32_ps(_mm512_and_si512(codes[r], mm));
            out[r] = m == 0 ? _mm512_mul_ps(v, xm) : _mm512_fmadd_ps(v, xm, out[r]);
        }
    }
}

// ---- Q5_K: the 32 code bytes of pair p in both halves, low nibbles in lanes 0..7 -------------

template <int R>
inline void q5kRows(const uint8_t* w, const float* ap, const float* sums, size_t blocks,
                    size_t rowBytes, float* c, bool accumulate) {
    __m512 tot[R][2];
    __m256 off[R];
    for (int r = 0; r < R; ++r)
        tot[r][0] = tot[r][1] = _mm512_setzero_ps(), off[r] = _mm256_setzero_ps();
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
            prefetchBlock(blk, 176, rowBytes);
            __m256 m;
            scalesAM(blk, A[r], m);
            off[r] = _mm256_fmadd_ps(m, _mm256_loadu_ps(sums + 8 * b), off[r]);
            qh[r] = _mm512_broadcast_i64x4(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 16)));
        }
        for (int p = 0; p < 4; ++p) {
            __m512i codes[R];
            for (int r = 0; r < R; ++r) {
                const __m256i* qs =
                    reinterpret_cast<const __m256i*>(w + r * rowBytes + 176 * b + 48 + 32 * p);
                const __m512i q = _mm512_broadcast_i64x4(_mm256_loadu_si256(qs));
                codes[r] = _mm512_or_si512(_mm512_and_si512(_mm512_srlv_epi32(q, nibbleShift), m0F),
                                           _mm512_and_si512(_mm512_rolv_epi32(qh[r], rot[p]), m10));
            }
            __m512 s[R];
            bytesDot<R>(codes, x + 64 * p, s);
            for (int r = 0; r < R; ++r) {
                tot[r][p & 1] =
                    _mm512_fmadd_ps(s[r], _mm512_permutexvar_ps(sel[p], A[r]), tot[r][p & 1]);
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
        __m512 ds[R];
        for (int r = 0; r < R; ++r) {
            const uint8_t* blk = w + r * rowBytes + 210 * b;
            prefetchBlock(blk, 210, rowBytes);
            uint16_t dh;
            std::memcpy(&dh, blk + 208, 2);
            const __m128i sc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 192));
            ds[r] = _mm512_mul_ps(_mm512_set1_ps(_cvtsh_ss(dh)),
                                  _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(sc)));
            off[r] = _mm512_fmadd_ps(ds[r], _mm512_loadu_ps(sums + 16 * b), off[r]);
        }
        for (int h = 0; h < 2; ++h) {
            __m512i ca[R], cb[R];
            for (int r = 0; r < R; ++r) {
                const uint8_t* blk = w + r * rowBytes + 210 * b;
                const __m512i ql = _mm512_loadu_si512(blk + 64 * h);
                const __m512i qh = _mm512_srlv_epi32(
                    _mm512_broadcast_i64x4(
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 128 + 32 * h))),
                    qhShift);
                ca[r] = _mm512_or_si512(_mm512_and_si512(ql, m0F),
                                        _mm512_and_si512(_mm512_slli_epi32(qh, 4), m30));
                cb[r] = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(ql, 4), m0F),
                                        _mm512_and_si512(qh, m30));
            }
            __m512 sa[R], sb[R];
            bytesDot<R>(ca, x + 128 * h, sa);
            bytesDot<R>(cb, x + 128 * h + 64, sb);
            for (int r = 0; r < R; ++r) {
                tot[r][0] =
                    _mm512_fmadd_ps(sa[r], _mm512_permutexvar_ps(sel[h][0], ds[r]), tot[r][0]);
                tot[r][1] =
                    _mm512_fmadd_ps(sb[r], _mm512_permutexvar_ps(sel[h][1], ds[r]), tot[r][1]);
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        finish(c + r, hsum512(_mm512_add_ps(tot[r][0], tot[r][1])) - hsum512(off[r]), accumulate);
    }
}

using SliceRows = void (*)(const uint8_t*, const float*, const float*, size_t, size_t, float*,
                           bool);

// Rows in groups of G (sharing every input load), the rest one by one. One row at a time
// streams best from memory (measured against two and four).
template <int G, SliceRows group, SliceRows one>
inline void grouped(const uint8_t* w, const float* ap, const float* sums, size_t blocks, size_t n,
                    size_t rowBytes, float* c, bool accumulate) {
    size_t i = 0;
    for (; i + G <= n; i += G)
        group(w + i * rowBytes, ap, sums, blocks, rowBytes, c + i, accumulate);
    for (; i < n; ++i) one(w + i * rowBytes, ap, sums, blocks, rowBytes, c + i, accumulate);
}

}  // namespace

void rowsQ4KAvx512(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kQ4Layout, w, a, c, k, n, rb, 144, 32, 1.0f,
           grouped<kGroupQ4, q4kRows<kGroupQ4>, q4kRows<1>>);
}

void rowsQ5KAvx512(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kByteLayout, w, a, c, k, n, rb, 176, 32, 1.0f,
           grouped<kGroupQ5, q5kRows<kGroupQ5>, q5kRows<1>>);
}

void rowsQ6KAvx512(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kByteLayout, w, a, c, k, n, rb, 210, 16, 32.0f,
           grouped<kGroupQ6, q6kRows<kGroupQ6>, q6kRows<1>>);
}

}  // namespace qor::ops::detail
