// Super-block row kernels (Q4_K, Q5_K, Q6_K, Q8_K) for AVX2 + FMA + F16C.
//
// Codes are decoded in registers: a 32-byte load holds eight lanes of four code bytes, and a
// code is isolated with a mask and converted to a float in place (kquant_layout.h). Its products
// with the rearranged inputs are summed per scale group; each group's sum is then multiplied by the
// group scale once, and the group minimum (Q4_K, Q5_K) or the code offset (Q6_K 32, Q8_K 128, whose
// signed codes are read as code + 128) is applied to the group's input sum. Results equal the
// reference kernels up to float rounding (the order of the additions differs).
#include <immintrin.h>

#include <cstring>

#include "kquant_layout.h"
#include "prefetch.h"
#include "qor/kernels/x86_simd.h"
#include "row_kernels.h"

namespace qor::ops::detail {
namespace {

// Rows ahead of the read position that are fetched into the caches.
constexpr size_t kPrefetchRows = 2;

using qor::simd::load256;

inline __m256i mask(uint32_t m) {
    return _mm256_set1_epi32(int(m));
}

// The masked lane as a float.
inline __m256 bits(__m256i v, uint32_t m) {
    return _mm256_cvtepi32_ps(_mm256_and_si256(v, mask(m)));
}

// acc + bits(v, m) * x; the first product of a sum is added to zero.
inline __m256 madd(__m256i v, uint32_t m, const float* x, __m256 acc) {
    return _mm256_fmadd_ps(bits(v, m), _mm256_load_ps(x), acc);
}

// Group scales d * scale[g] (A) and minimums dmin * min[g] (M) of a Q4_K / Q5_K super-block.
inline void scalesAM(const uint8_t* blk, __m256& A, __m256& M) {
    const __m128i sm = simd::kquantScaleMinBytes(blk);  // scales in bytes 0..7, minimums 8..15
    uint32_t dd;
    std::memcpy(&dd, blk, 4);
    const __m128 d = _mm_cvtph_ps(_mm_cvtsi32_si128(int(dd)));
    A = _mm256_mul_ps(_mm256_broadcastss_ps(d), _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(sm)));
    M = _mm256_mul_ps(_mm256_broadcastss_ps(_mm_movehdup_ps(d)),
                      _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(sm, 8))));
}

inline void finish(float* c, const Slice& s, __m256 dot, __m256 off) {
    const float v = simd::hsum8(dot) * s.unscale1 * s.unscale2 - simd::hsum8(off);
    *c = s.accumulate ? *c + v : v;
}

// Sum over the four code bytes of each lane of code * input, codes of `Bits` bits (at most 7)
// with every bit above a code in its byte clear: bytes 0..2 are masked in place, byte 3 is
// isolated by a shift right by 24 (kCleanBytes).
template <int Bits>
inline __m256 bytesDot(__m256i codes, const float* x) {
    constexpr uint32_t m = (1u << Bits) - 1;
    __m256 s = madd(codes, m, x, _mm256_setzero_ps());
    s = madd(codes, m << 8, x + 8, s);
    s = madd(codes, m << 16, x + 16, s);
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(codes, 24)), _mm256_load_ps(x + 24),
                           s);
}

constexpr LaneLayout kQ4Layout = nibbleLayout(8);
constexpr LaneLayout kByteLayout = byteLayout(8, kCleanBytes);
constexpr LaneLayout kQ8Layout = byteLayout(8, kWideBytes);

// ---- Q4_K ----------------------------------------------------------------------------------

template <int H>
inline void q4kRow(const uint8_t* w, const Slice& s, size_t rowBytes, float* c) {
    __m256 totL = _mm256_setzero_ps(), totH = totL, off = totL;
    for (size_t b = 0; b < s.blocks; ++b) {
        const uint8_t* blk = w + 144 * b;
        const float* x = s.x + 256 * b;
        prefetchLines<144, H>(blk + kPrefetchRows * rowBytes);
        alignas(32) float A[8];
        __m256 a, m;
        scalesAM(blk, a, m);
        _mm256_store_ps(A, a);
        off = _mm256_fmadd_ps(m, _mm256_loadu_ps(s.sums + 8 * b), off);
        for (int p = 0; p < 4; ++p) {
            const float* xp = x + 64 * p;
            // Nibbles 0..3 of every lane in place, 4..7 after a shift right by 16.
            const __m256i q = load256(blk + 16 + 32 * p);
            const __m256i u = _mm256_srli_epi32(q, 16);
            __m256 lo = madd(q, 0xF, xp, _mm256_setzero_ps());
            __m256 hi = madd(q, 0xF0, xp + 8, _mm256_setzero_ps());
            lo = madd(q, 0xF00, xp + 16, lo);
            hi = madd(q, 0xF000, xp + 24, hi);
            lo = madd(u, 0xF, xp + 32, lo);
            hi = madd(u, 0xF0, xp + 40, hi);
            lo = madd(u, 0xF00, xp + 48, lo);
            hi = madd(u, 0xF000, xp + 56, hi);
            totL = _mm256_fmadd_ps(lo, _mm256_broadcast_ss(&A[2 * p]), totL);
            totH = _mm256_fmadd_ps(hi, _mm256_broadcast_ss(&A[2 * p + 1]), totH);
        }
    }
    finish(c, s, _mm256_add_ps(totL, totH), off);
}

// ---- Several tokens at once ------------------------------------------------------------------

// The batched kernels visit a column slice in parts of a few super-blocks (kquant_layout.h), so
// that the part's rearranged inputs of a tile of tokens stay in the first-level cache; between
// the parts the accumulators of every row and token wait in kStateFloats floats.
constexpr size_t kStateFloats = 24;

// Tokens of a tile: with more, the accumulators of a row's tokens no longer fit the sixteen
// vector registers beside the codes and masks (measured: four tokens, whose sums went to the
// stack, ran slower than two).
constexpr size_t kTile = 2;

// Bytes of the rearranged inputs of a part for a full tile: half of a 32 KiB first-level cache.
constexpr size_t kPartInputBytes = size_t(16) << 10;
constexpr size_t kPartBlocks = kPartInputBytes / (kTile * 256 * sizeof(float));
static_assert(kPartBlocks >= 1, "parts of whole super-blocks");

// Q4_K for T (1 or 2) tokens at once, each with the bits of q4kRow: every code vector is masked
// and converted once for both tokens.
template <int H, int T>
inline void q4kTileRow(const uint8_t* w, const Slice* s, size_t rowBytes, float* c, size_t ldc,
                       const Part& part, float* state) {
    static_assert(T == 1 || T == 2, "one or two tokens");
    constexpr int U = T - 1;  // the second token's index (0: the first again, unused)
    __m256 totL0, totH0, off0, totL1, totH1, off1;
    if (part.resume) {
        totL0 = _mm256_load_ps(state), totH0 = _mm256_load_ps(state + 8);
        off0 = _mm256_load_ps(state + 16);
        totL1 = _mm256_load_ps(state + kStateFloats * U);
        totH1 = _mm256_load_ps(state + kStateFloats * U + 8);
        off1 = _mm256_load_ps(state + kStateFloats * U + 16);
    } else {
        totL0 = totH0 = off0 = totL1 = totH1 = off1 = _mm256_setzero_ps();
    }
    const float* x0 = s[0].x;
    const float* x1 = s[U].x;
    for (size_t b = part.first; b < part.end; ++b) {
        const uint8_t* blk = w + 144 * b;
        prefetchLines<144, H>(blk + kPrefetchRows * rowBytes);
        alignas(32) float A[8];
        __m256 a, m;
        scalesAM(blk, a, m);
        _mm256_store_ps(A, a);
        off0 = _mm256_fmadd_ps(m, _mm256_loadu_ps(s[0].sums + 8 * b), off0);
        if constexpr (T == 2) off1 = _mm256_fmadd_ps(m, _mm256_loadu_ps(s[1].sums + 8 * b), off1);
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p) {
            const size_t at = 256 * b + 64 * p;
            const float* y0 = x0 + at;
            const float* y1 = x1 + at;
            // The order of q4kRow: nibbles 0..3 of every lane in place, 4..7 after a shift right
            // by 16; even code vectors into lo, odd ones into hi.
            const __m256i q = load256(blk + 16 + 32 * p);
            const __m256i u = _mm256_srli_epi32(q, 16);
            __m256 k = bits(q, 0xF);
            __m256 lo0 = _mm256_fmadd_ps(k, _mm256_load_ps(y0), _mm256_setzero_ps()), lo1 = lo0;
            if constexpr (T == 2) lo1 = _mm256_fmadd_ps(k, _mm256_load_ps(y1), _mm256_setzero_ps());
            k = bits(q, 0xF0);
            __m256 hi0 = _mm256_fmadd_ps(k, _mm256_load_ps(y0 + 8), _mm256_setzero_ps()), hi1 = hi0;
            if constexpr (T == 2)
                hi1 = _mm256_fmadd_ps(k, _mm256_load_ps(y1 + 8), _mm256_setzero_ps());
            auto both = [&](__m256 code, int at8, __m256& acc0, __m256& acc1) {
                acc0 = _mm256_fmadd_ps(code, _mm256_load_ps(y0 + at8), acc0);
                if constexpr (T == 2) acc1 = _mm256_fmadd_ps(code, _mm256_load_ps(y1 + at8), acc1);
            };
            both(bits(q, 0xF00), 16, lo0, lo1);
            both(bits(q, 0xF000), 24, hi0, hi1);
            both(bits(u, 0xF), 32, lo0, lo1);
            both(bits(u, 0xF0), 40, hi0, hi1);
            both(bits(u, 0xF00), 48, lo0, lo1);
            both(bits(u, 0xF000), 56, hi0, hi1);
            const __m256 a0 = _mm256_broadcast_ss(&A[2 * p]);
            const __m256 a1 = _mm256_broadcast_ss(&A[2 * p + 1]);
            totL0 = _mm256_fmadd_ps(lo0, a0, totL0);
            totH0 = _mm256_fmadd_ps(hi0, a1, totH0);
            if constexpr (T == 2) {
                totL1 = _mm256_fmadd_ps(lo1, a0, totL1);
                totH1 = _mm256_fmadd_ps(hi1, a1, totH1);
            }
        }
    }
    if (part.suspend) {
        _mm256_store_ps(state, totL0), _mm256_store_ps(state + 8, totH0);
        _mm256_store_ps(state + 16, off0);
        if constexpr (T == 2) {
            _mm256_store_ps(state + kStateFloats, totL1);
            _mm256_store_ps(state + kStateFloats + 8, totH1);
            _mm256_store_ps(state + kStateFloats + 16, off1);
        }
    } else {
        finish(c, s[0], _mm256_add_ps(totL0, totH0), off0);
        if constexpr (T == 2) finish(c + ldc, s[1], _mm256_add_ps(totL1, totH1), off1);
    }
}

// Rows of a tile of one or two tokens over one part.
template <template <int, int> class Kind>
struct Tiled {
    template <int H, int T>
    static void rowsOf(const uint8_t* w, const Slice* s, size_t n, size_t rowBytes, float* c,
                       size_t ldc, const Part& part) {
        for (size_t i = 0; i < n; ++i) {
            // The state is there only for a slice of several parts.
            float* state =
                part.resume || part.suspend ? part.state + i * kStateFloats * kTile : nullptr;
            Kind<H, T>::row(w + i * rowBytes, s, rowBytes, c + i, ldc, part, state);
        }
    }
    template <int H>
    static void rowsNear(const uint8_t* w, const Slice* s, int tokens, size_t n, size_t rowBytes,
                         float* c, size_t ldc, const Part& part) {
        static_assert(kTile == 2, "tiles of one or two tokens");
        if (tokens == 2) return rowsOf<H, 2>(w, s, n, rowBytes, c, ldc, part);
        rowsOf<H, 1>(w, s, n, rowBytes, c, ldc, part);
    }
    static void rows(const uint8_t* w, const Slice* s, int tokens, size_t n, size_t rowBytes,
                     float* c, size_t ldc, const Part& part) {
        (part.end - part.first > kNearBlocks ? rowsNear<kHintL2> : rowsNear<kHintL1>)(w, s, tokens,
                                                                                      n, rowBytes,
                                                                                      c, ldc, part);
    }
};

template <int H, int T>
struct Q4K {
    static void row(const uint8_t* w, const Slice* s, size_t rowBytes, float* c, size_t ldc,
                    const Part& part, float* state) {
        q4kTileRow<H, T>(w, s, rowBytes, c, ldc, part, state);
    }
};

// ---- Q5_K ----------------------------------------------------------------------------------

template <int H>
inline void q5kRow(const uint8_t* w, const Slice& s, size_t rowBytes, float* c) {
    __m256 totL = _mm256_setzero_ps(), totH = totL, off = totL;
    const __m256i m0F = mask(0x0F0F0F0F), m10 = mask(0x10101010);
    for (size_t b = 0; b < s.blocks; ++b) {
        const uint8_t* blk = w + 176 * b;
        const float* x = s.x + 256 * b;
        prefetchLines<176, H>(blk + kPrefetchRows * rowBytes);
        alignas(32) float A[8];
        __m256 a, m;
        scalesAM(blk, a, m);
        _mm256_store_ps(A, a);
        off = _mm256_fmadd_ps(m, _mm256_loadu_ps(s.sums + 8 * b), off);
        const __m256i qh = load256(blk + 16);
        for (int p = 0; p < 4; ++p) {
            const __m256i q = load256(blk + 48 + 32 * p);
            // Fifth bit of every code moved to bit 4 of its byte.
            __m256i hl, hh;
            switch (p) {
                case 0:
                    hl = _mm256_slli_epi32(qh, 4), hh = _mm256_slli_epi32(qh, 3);
                    break;
                case 1:
                    hl = _mm256_slli_epi32(qh, 2), hh = _mm256_slli_epi32(qh, 1);
                    break;
                case 2:
                    hl = qh, hh = _mm256_srli_epi32(qh, 1);
                    break;
                default:
                    hl = _mm256_srli_epi32(qh, 2), hh = _mm256_srli_epi32(qh, 3);
                    break;
            }
            const __m256i cl = _mm256_or_si256(_mm256_and_si256(q, m0F), _mm256_and_si256(hl, m10));
            const __m256i ch = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(q, 4), m0F),
                                               _mm256_and_si256(hh, m10));
            const __m256 lo = bytesDot<5>(cl, x + 64 * p);
            const __m256 hi = bytesDot<5>(ch, x + 64 * p + 32);
            totL = _mm256_fmadd_ps(lo, _mm256_broadcast_ss(&A[2 * p]), totL);
            totH = _mm256_fmadd_ps(hi, _mm256_broadcast_ss(&A[2 * p + 1]), totH);
        }
    }
    finish(c, s, _mm256_add_ps(totL, totH), off);
}

// ---- Q6_K ----------------------------------------------------------------------------------

// Lanes 0..3 read entry 2t, lanes 4..7 entry 2t + 1.
inline __m256i halves(int t) {
    return _mm256_setr_epi32(2 * t, 2 * t, 2 * t, 2 * t, 2 * t + 1, 2 * t + 1, 2 * t + 1,
                             2 * t + 1);
}

template <int H>
inline void q6kRow(const uint8_t* w, const Slice& s, size_t rowBytes, float* c) {
    __m256 tot0 = _mm256_setzero_ps(), tot1 = tot0, off = tot0;
    const __m256i m0F = mask(0x0F0F0F0F), m30 = mask(0x30303030);
    for (size_t b = 0; b < s.blocks; ++b) {
        const uint8_t* blk = w + 210 * b;
        const float* x = s.x + 256 * b;
        prefetchLines<256, H>(blk + kPrefetchRows * rowBytes);
        const __m128i sc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 192));
        uint16_t dh;
        std::memcpy(&dh, blk + 208, 2);
        const __m256 d = _mm256_set1_ps(_cvtsh_ss(dh));
        const __m256 ds[2] = {
            _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(sc))),
            _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(sc, 8))))};
        off = _mm256_fmadd_ps(ds[0], _mm256_loadu_ps(s.sums + 16 * b), off);
        off = _mm256_fmadd_ps(ds[1], _mm256_loadu_ps(s.sums + 16 * b + 8), off);
        for (int h = 0; h < 2; ++h) {
            const __m256i qa = load256(blk + 64 * h);
            const __m256i qb = load256(blk + 64 * h + 32);
            const __m256i qh = load256(blk + 128 + 32 * h);
            const __m256i c1 = _mm256_or_si256(_mm256_and_si256(qa, m0F),
                                               _mm256_and_si256(_mm256_slli_epi32(qh, 4), m30));
            const __m256i c2 = _mm256_or_si256(_mm256_and_si256(qb, m0F),
                                               _mm256_and_si256(_mm256_slli_epi32(qh, 2), m30));
            const __m256i c3 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(qa, 4), m0F),
                                               _mm256_and_si256(qh, m30));
            const __m256i c4 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(qb, 4), m0F),
                                               _mm256_and_si256(_mm256_srli_epi32(qh, 2), m30));
            const float* xh = x + 128 * h;
            const __m256 dsh = ds[h];
            tot0 = _mm256_fmadd_ps(bytesDot<6>(c1, xh), _mm256_permutevar8x32_ps(dsh, halves(0)),
                                   tot0);
            tot1 = _mm256_fmadd_ps(bytesDot<6>(c2, xh + 32),
                                   _mm256_permutevar8x32_ps(dsh, halves(1)), tot1);
            tot0 = _mm256_fmadd_ps(bytesDot<6>(c3, xh + 64),
                                   _mm256_permutevar8x32_ps(dsh, halves(2)), tot0);
            tot1 = _mm256_fmadd_ps(bytesDot<6>(c4, xh + 96),
                                   _mm256_permutevar8x32_ps(dsh, halves(3)), tot1);
        }
    }
    finish(c, s, _mm256_add_ps(tot0, tot1), off);
}

// ---- Q8_K ----------------------------------------------------------------------------------

template <int H>
inline void q8kRow(const uint8_t* w, const Slice& s, size_t rowBytes, float* c) {
    __m256 tot0 = _mm256_setzero_ps(), tot1 = tot0, off = tot0;
    const __m256i flip = mask(0x80808080);
    for (size_t b = 0; b < s.blocks; ++b) {
        const uint8_t* blk = w + 290 * b;
        const float* x = s.x + 256 * b;
        prefetchLines<290, H>(blk + kPrefetchRows * rowBytes);
        uint16_t dh;
        std::memcpy(&dh, blk, 2);
        const __m256 d = _mm256_set1_ps(_cvtsh_ss(dh));
        const __m128i* gs = reinterpret_cast<const __m128i*>(blk + 258);
        const __m256 ds[2] = {_mm256_mul_ps(d, _mm256_cvtph_ps(_mm_loadu_si128(gs))),
                              _mm256_mul_ps(d, _mm256_cvtph_ps(_mm_loadu_si128(gs + 1)))};
        off = _mm256_fmadd_ps(ds[0], _mm256_loadu_ps(s.sums + 16 * b), off);
        off = _mm256_fmadd_ps(ds[1], _mm256_loadu_ps(s.sums + 16 * b + 8), off);
        // Vector v: 32 consecutive codes, groups 2v (lanes 0..3) and 2v + 1 (lanes 4..7).
        for (int v = 0; v < 8; ++v) {
            const __m256i u = _mm256_xor_si256(load256(blk + 2 + 32 * v), flip);
            const __m256i t = _mm256_srli_epi32(u, 16);
            const float* xv = x + 32 * v;
            __m256 sum = madd(u, 0xFF, xv, _mm256_setzero_ps());
            sum = madd(u, 0xFF00, xv + 8, sum);
            sum = madd(t, 0xFF, xv + 16, sum);
            sum = madd(t, 0xFF00, xv + 24, sum);
            __m256& tot = v & 1 ? tot1 : tot0;
            tot = _mm256_fmadd_ps(sum, _mm256_permutevar8x32_ps(ds[v / 4], halves(v % 4)), tot);
        }
    }
    finish(c, s, _mm256_add_ps(tot0, tot1), off);
}

// One row at a time: a single read stream keeps the memory system busiest (measured against
// two and four interleaved rows).
template <void (*row)(const uint8_t*, const Slice&, size_t, float*)>
inline void eachRow(const uint8_t* w, const Slice& s, size_t n, size_t rowBytes, float* c) {
    for (size_t i = 0; i < n; ++i) row(w + i * rowBytes, s, rowBytes, c + i);
}

template <void (*near)(const uint8_t*, const Slice&, size_t, float*),
          void (*far)(const uint8_t*, const Slice&, size_t, float*)>
inline void rows(const uint8_t* w, const Slice& s, size_t n, size_t rowBytes, float* c) {
    byPrefetch<eachRow<near>, eachRow<far>>(w, s, n, rowBytes, c);
}

// A tile of tokens: each token's rows in turn, from inputs prepared once per product.
template <void (*near)(const uint8_t*, const Slice&, size_t, float*),
          void (*far)(const uint8_t*, const Slice&, size_t, float*)>
void tokenTile(const uint8_t* w, const Slice* s, int tokens, size_t n, size_t rowBytes, float* c,
               size_t ldc) {
    for (int t = 0; t < tokens; ++t) rows<near, far>(w, s[t], n, rowBytes, c + size_t(t) * ldc);
}

template <const LaneLayout& L, PartRows Tile, size_t BlockBytes, int Group, int SumScale>
struct PartTokens {
    static void prepare(const float* a, size_t k, float* out) {
        prepareToken(L, a, k, Group, float(SumScale), out);
    }
    static void rows(const uint8_t* w, const float* prepared, size_t stride, size_t m, size_t k,
                     float* c, size_t ldc, size_t n, size_t rowBytes) {
        tokenRowsInParts<kTile, kPartBlocks, kStateFloats>(prepared, stride, m, k, w, c, ldc, n,
                                                           rowBytes, BlockBytes, Group, Tile);
    }
    static constexpr TokenKernel kernel{prepare, rows, nullptr};
};

template <const LaneLayout& L, TileRows Tile, size_t BlockBytes, int Group, int SumScale>
struct Tokens {
    static void prepare(const float* a, size_t k, float* out) {
        prepareToken(L, a, k, Group, float(SumScale), out);
    }
    static void rows(const uint8_t* w, const float* prepared, size_t stride, size_t m, size_t k,
                     float* c, size_t ldc, size_t n, size_t rowBytes) {
        tokenRows(prepared, stride, m, k, w, c, ldc, n, rowBytes, BlockBytes, Group, Tile);
    }
    static constexpr TokenKernel kernel{prepare, rows, nullptr};
};

}  // namespace

// Indexed by type code: F32, F16, BF16, Q4_0, Q8_0, Q4_K, Q5_K, Q6_K, Q8_K, Q5_0, Q5_1.
const TokenKernelTable kAvx2Tokens = {
    {{},
     {},
     {},
     {},
     {},
     PartTokens<kQ4Layout, Tiled<Q4K>::rows, 144, 32, 1>::kernel,
     Tokens<kByteLayout, tokenTile<q5kRow<kHintL1>, q5kRow<kHintL2>>, 176, 32, 1>::kernel,
     Tokens<kByteLayout, tokenTile<q6kRow<kHintL1>, q6kRow<kHintL2>>, 210, 16, 32>::kernel,
     Tokens<kQ8Layout, tokenTile<q8kRow<kHintL1>, q8kRow<kHintL2>>, 290, 16, 128>::kernel,
     {},
     {}}};

void rowsQ4KAvx2(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kQ4Layout, w, a, c, k, n, rb, 144, 32, 1.0f, rows<q4kRow<kHintL1>, q4kRow<kHintL2>>);
}

void rowsQ5KAvx2(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kByteLayout, w, a, c, k, n, rb, 176, 32, 1.0f, rows<q5kRow<kHintL1>, q5kRow<kHintL2>>);
}

void rowsQ6KAvx2(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kByteLayout, w, a, c, k, n, rb, 210, 16, 32.0f, rows<q6kRow<kHintL1>, q6kRow<kHintL2>>);
}

void rowsQ8KAvx2(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kQ8Layout, w, a, c, k, n, rb, 290, 16, 128.0f, rows<q8kRow<kHintL1>, q8kRow<kHintL2>>);
}

}  // namespace qor::ops::detail
