// Super-block row kernels (Q4_K, Q5_K, Q6_K, Q8_K) for AVX-512 F/BW/DQ/VL: the scheme of the
// AVX2 kernels (codes masked in their lanes and converted, see kquant_layout.h) on sixteen
// lanes, with the scales of two Q4_K / Q5_K super-blocks unpacked together.
//
// On processors that split 512-bit operations in two, every operation counts, and the kernels
// are bound by the number of vector operations per super-block rather than by memory: a
// mask, a conversion and a multiply-add per sixteen codes, plus the scales. One row at a time
// streams best (two interleaved rows defeat the hardware prefetcher and gain little in the caches).
//
// The row functions take the inputs of up to kTileTokens tokens: the codes of a super-block are
// masked and converted once and multiplied with each token's inputs in turn, every token with its
// own accumulators and the operations of the one-token kernel in their order, so each output has
// the bits of a product with that token alone.

#include "avx512_intrin.h"

#include <cstring>
#include <vector>

#include "kquant_layout.h"
#include "prefetch.h"
#include "qor/kernels/x86_simd.h"
#include "row_kernels.h"

namespace qor::ops::detail {
namespace {

// Rows ahead of the read position that are fetched into the caches.
constexpr size_t kPrefetchRows = 2;

inline __m512i mask(uint32_t m) {
    return _mm512_set1_epi32(int(m));
}

// The masked lane as a float.
inline __m512 bits(__m512i v, __m512i m) {
    return _mm512_cvtepi32_ps(_mm512_and_si512(v, m));
}

inline float hsum512(__m512 v) {
    return simd::hsum8(_mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1)));
}

// Lanes 0..7 take entry lo, lanes 8..15 entry hi.
inline __m512i split(int lo, int hi) {
    return _mm512_mask_blend_epi32(__mmask16(0xFF00), _mm512_set1_epi32(lo), _mm512_set1_epi32(hi));
}

// Lane i takes entry g + i / 4.
inline __m512i quarters(int g) {
    return _mm512_setr_epi32(g, g, g, g, g + 1, g + 1, g + 1, g + 1, g + 2, g + 2, g + 2, g + 2,
                             g + 3, g + 3, g + 3, g + 3);
}

inline void finish(float* c, const Slice& s, __m512 dot, __m512 off) {
    const float v = hsum512(dot) * s.unscale1 * s.unscale2 - hsum512(off);
    *c = s.accumulate ? *c + v : v;
}

// Floats of the accumulators of a row and token that wait between the parts of a slice
// (kquant_layout.h). Parts begin at even super-blocks, where the one-token kernels begin their
// pairs.
constexpr size_t kStateFloats = 48;

// Accumulators of the tokens of one row.
template <int T>
struct RowSums {
    __m512 tot[T][2], off[T];
    RowSums() {
        for (int t = 0; t < T; ++t) tot[t][0] = tot[t][1] = off[t] = _mm512_setzero_ps();
    }
    // A row's pass starts: from zero, or from the accumulators the last part left for row i.
    RowSums(const Part& p, size_t i) : RowSums() {
        if (!p.resume) return;
        const float* q = p.state + i * kStateFloats * T;
        for (int t = 0; t < T; ++t, q += kStateFloats) {
            tot[t][0] = _mm512_load_ps(q);
            tot[t][1] = _mm512_load_ps(q + 16);
            off[t] = _mm512_load_ps(q + 32);
        }
    }
    void finish(const Slice* s, float* c, size_t ldc) const {
        for (int t = 0; t < T; ++t) {
            detail::finish(c + size_t(t) * ldc, s[t], _mm512_add_ps(tot[t][0], tot[t][1]), off[t]);
        }
    }
    // A row's pass ends: its sums go to c, or stay in state for the next part.
    void end(const Part& p, size_t i, const Slice* s, float* c, size_t ldc) const {
        if (!p.suspend) return finish(s, c + i, ldc);
        float* q = p.state + i * kStateFloats * T;
        for (int t = 0; t < T; ++t, q += kStateFloats) {
            _mm512_store_ps(q, tot[t][0]);
            _mm512_store_ps(q + 16, tot[t][1]);
            _mm512_store_ps(q + 32, off[t]);
        }
    }
};

// The scales of two Q4_K / Q5_K super-blocks: the group scales (see scalesPair), the group
// minimums as floats and the two minimum factors.
struct PairScales {
    __m512 scales, mins, dmin;
};

// Scales of two Q4_K / Q5_K super-blocks (block 1 may repeat block 0): d * scale of block 0 in
// lanes 0..7 and of block 1 in lanes 8..15; dmin0 in lanes 0..7 and dmin1 in lanes 8..15 of
// dmin. The offset of a token is off += (mins * sums) * dmin over the lanes of its sums.
inline PairScales scalesPair(const uint8_t* blk0, const uint8_t* blk1) {
    // Bytes 4..19 of each block: the 12 scale bytes and 4 bytes that the unpacking ignores.
    const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(blk1 + 4),
                                          reinterpret_cast<const __m128i*>(blk0 + 4));
    const __m256i lo = _mm256_and_si256(v, _mm256_set1_epi32(0x3f3f3f3f));
    const __m256i t1 = _mm256_srlv_epi32(_mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 2, 2, 2)),
                                         _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4));
    const __m256i t2 = _mm256_and_si256(_mm256_srli_epi32(v, 2), _mm256_set1_epi32(0x30303030));
    // (t1 & 0x0f) | t2: the scales and minimums of groups 4..7.
    const __m256i hi = _mm256_ternarylogic_epi32(t1, _mm256_set1_epi32(0x0f0f0f0f), t2, 0xEA);
    // Per block: bytes 0..7 the scales, 8..15 the minimums.
    const __m256i sm = _mm256_unpacklo_epi32(lo, hi);
    const __m128i sc = _mm256_castsi256_si128(_mm256_permute4x64_epi64(sm, 0x08));
    const __m128i mn = _mm256_castsi256_si128(_mm256_permute4x64_epi64(sm, 0x0D));
    uint32_t d0, d1;
    std::memcpy(&d0, blk0, 4);
    std::memcpy(&d1, blk1, 4);
    // d0, dmin0, d1, dmin1
    const __m512 d = _mm512_castps128_ps512(
        _mm_cvtph_ps(_mm_insert_epi32(_mm_cvtsi32_si128(int(d0)), int(d1), 1)));
    return PairScales{_mm512_mul_ps(_mm512_permutexvar_ps(split(0, 2), d),
                                    _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(sc))),
                      _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(mn)),
                      _mm512_permutexvar_ps(split(1, 3), d)};
}

// The minimum terms of a super-block pair for every token (`b`: its first block in the slice).
template <int T>
inline void pairOffsets(const PairScales& p, const Slice* s, size_t b, __mmask16 lanes,
                        RowSums<T>& r) {
    for (int t = 0; t < T; ++t) {
        const __m512 m = _mm512_mul_ps(p.mins, _mm512_maskz_loadu_ps(lanes, s[t].sums + 8 * b));
        r.off[t] = _mm512_fmadd_ps(m, p.dmin, r.off[t]);
    }
}

// ---- Q4_K: a 64-byte load covers code pairs 2z (lanes 0..7) and 2z + 1 (lanes 8..15) --------

constexpr LaneLayout kQ4Layout = nibbleLayout(16);

// Constants of the Q4_K kernel, kept in registers for a whole call.
struct Q4Consts {
    __m512i nib[4];        // nibble masks at bits 0, 4, 8, 12
    __m512i sel[2][2][2];  // [block of the pair][64-byte half][parity]: group scale lanes
    Q4Consts() {
        for (int j = 0; j < 4; ++j) nib[j] = mask(0xFu << (4 * j));
        for (int h = 0; h < 2; ++h) {
            for (int z = 0; z < 2; ++z) {
                const int g = 8 * h + 4 * z;
                sel[h][z][0] = split(g, g + 2);
                sel[h][z][1] = split(g + 1, g + 3);
            }
        }
    }
};

// One super-block (`xo`: its first input in the slice); its group scales are in lanes
// 8h..8h + 7 of A.
template <int T>
inline void q4kBlock(const Q4Consts& k, const uint8_t* blk, const Slice* s, size_t xo, __m512 A,
                     int h, RowSums<T>& r) {
    for (int z = 0; z < 2; ++z) {
        // Nibbles 0..3 of every lane in place, 4..7 after a shift right by 16.
        const __m512i q = _mm512_loadu_si512(blk + 16 + 64 * z);
        const __m512i u = _mm512_srli_epi32(q, 16);
        __m512 codes[8];
        for (int j = 0; j < 8; ++j) codes[j] = bits(j < 4 ? q : u, k.nib[j & 3]);
        const __m512 scLo = _mm512_permutexvar_ps(k.sel[h][z][0], A);
        const __m512 scHi = _mm512_permutexvar_ps(k.sel[h][z][1], A);
        // The tokens' chains interleaved, code vector after code vector.
        __m512 acc[T][2];
        for (int t = 0; t < T; ++t) acc[t][0] = acc[t][1] = _mm512_setzero_ps();
        for (int j = 0; j < 8; ++j) {
            for (int t = 0; t < T; ++t) {
                acc[t][j & 1] = _mm512_fmadd_ps(
                    codes[j], _mm512_load_ps(s[t].x + xo + 128 * z + 16 * j), acc[t][j & 1]);
            }
        }
        for (int t = 0; t < T; ++t) {
            r.tot[t][0] = _mm512_fmadd_ps(acc[t][0], scLo, r.tot[t][0]);
            r.tot[t][1] = _mm512_fmadd_ps(acc[t][1], scHi, r.tot[t][1]);
        }
    }
}

template <int H, int T>
inline void q4kRows(const uint8_t* w, const Slice* s, size_t n, size_t rowBytes, float* c,
                    size_t ldc, const Part& part) {
    const Q4Consts k;
    const size_t blocks = s[0].blocks;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        RowSums<T> r(part, i);
        for (size_t b = part.first; b < part.end; b += 2) {
            const bool pair = b + 1 < blocks;
            const uint8_t* blk0 = row + 144 * b;
            const uint8_t* blk1 = pair ? blk0 + 144 : blk0;
            prefetchLines<288, H>(blk0 + kPrefetchRows * rowBytes);
            const PairScales p = scalesPair(blk0, blk1);
            pairOffsets(p, s, b, pair ? 0xFFFF : 0x00FF, r);
            q4kBlock(k, blk0, s, 256 * b, p.scales, 0, r);
            if (pair) q4kBlock(k, blk1, s, 256 * b + 256, p.scales, 1, r);
        }
        r.end(part, i, s, c, ldc);
    }
}

// ---- byte codes ----------------------------------------------------------------------------

constexpr LaneLayout kByteLayout = byteLayout(16, kNarrowBytes);
constexpr LaneLayout kQ6Layout = byteLayout(16, kCleanBytes);
constexpr LaneLayout kQ8Layout = byteLayout(16, kWideBytes);

// The four code bytes of each lane as floats, codes of `Bits` bits (at most 7): bytes 0..2 are
// masked in place, byte 3 after a shift right by 8 (kNarrowBytes). `Clean`: the bits above the
// code in byte 3 are zero, and a shift right by 24 alone isolates it (kCleanBytes).
struct ByteCodes {
    __m512 v[4];
};

template <int Bits, bool Clean>
inline ByteCodes byteCodes(__m512i codes) {
    constexpr uint32_t m = (1u << Bits) - 1;
    return ByteCodes{{bits(codes, mask(m)), bits(codes, mask(m << 8)), bits(codes, mask(m << 16)),
                      Clean ? _mm512_cvtepi32_ps(_mm512_srli_epi32(codes, 24))
                            : bits(_mm512_srli_epi32(codes, 8), mask(m << 16))}};
}

// Sum over the four code bytes of each lane of code * input.
inline __m512 bytesDot(const ByteCodes& c, const float* x) {
    __m512 s = _mm512_fmadd_ps(c.v[0], _mm512_load_ps(x), _mm512_setzero_ps());
    s = _mm512_fmadd_ps(c.v[1], _mm512_load_ps(x + 16), s);
    s = _mm512_fmadd_ps(c.v[2], _mm512_load_ps(x + 32), s);
    return _mm512_fmadd_ps(c.v[3], _mm512_load_ps(x + 48), s);
}

// ---- Q5_K: the 32 code bytes of pair p in both halves, low nibbles in lanes 0..7 -------------

template <int T>
inline void q5kBlock(const uint8_t* blk, const Slice* s, size_t xo, __m512 A, int h,
                     RowSums<T>& r) {
    const __m512i nibbleShift = split(0, 4);
    // Rotation that brings bit 2p (lanes 0..7) or 2p + 1 (lanes 8..15) of every byte to bit 4.
    const __m512i rot[4] = {split(4, 3), split(2, 1), split(0, 31), split(30, 29)};
    const __m512i qh =
        _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 16)));
    for (int p = 0; p < 4; ++p) {
        const __m512i q = _mm512_broadcast_i64x4(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 48 + 32 * p)));
        // Bits 0..3 of every byte from the nibble, 4..7 from the rotated fifth bits.
        const ByteCodes codes = byteCodes<5, false>(
            _mm512_ternarylogic_epi32(_mm512_srlv_epi32(q, nibbleShift),
                                      _mm512_rolv_epi32(qh, rot[p]), mask(0x0F0F0F0F), 0xE4));
        const int g = 8 * h + 2 * p;
        const __m512 sc = _mm512_permutexvar_ps(split(g, g + 1), A);
        for (int t = 0; t < T; ++t) {
            r.tot[t][p & 1] =
                _mm512_fmadd_ps(bytesDot(codes, s[t].x + xo + 64 * p), sc, r.tot[t][p & 1]);
        }
    }
}

template <int H, int T>
inline void q5kRows(const uint8_t* w, const Slice* s, size_t n, size_t rowBytes, float* c,
                    size_t ldc, const Part& part) {
    const size_t blocks = s[0].blocks;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        RowSums<T> r(part, i);
        for (size_t b = part.first; b < part.end; b += 2) {
            const bool pair = b + 1 < blocks;
            const uint8_t* blk0 = row + 176 * b;
            const uint8_t* blk1 = pair ? blk0 + 176 : blk0;
            prefetchLines<352, H>(blk0 + kPrefetchRows * rowBytes);
            const PairScales p = scalesPair(blk0, blk1);
            pairOffsets(p, s, b, pair ? 0xFFFF : 0x00FF, r);
            q5kBlock(blk0, s, 256 * b, p.scales, 0, r);
            if (pair) q5kBlock(blk1, s, 256 * b + 256, p.scales, 1, r);
        }
        r.end(part, i, s, c, ldc);
    }
}

// ---- Q6_K: per half, the 64 ql bytes as one vector; qh in both halves -----------------------

template <int H, int T>
inline void q6kRows(const uint8_t* w, const Slice* s, size_t n, size_t rowBytes, float* c,
                    size_t ldc, const Part& part) {
    const __m512i qhShift = split(0, 2), m0F = mask(0x0F0F0F0F), m33 = mask(0x33333333);
    // Lane i of the codes of half h, part t, reads group 8h + 4t + i / 4.
    const __m512i sel[2][2] = {{quarters(0), quarters(4)}, {quarters(8), quarters(12)}};
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        RowSums<T> r(part, i);
        for (size_t b = part.first; b < part.end; ++b) {
            const uint8_t* blk = row + 210 * b;
            prefetchLines<256, H>(blk + kPrefetchRows * rowBytes);
            uint16_t dh;
            std::memcpy(&dh, blk + 208, 2);
            const __m128i sc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 192));
            const __m512 ds = _mm512_mul_ps(_mm512_set1_ps(_cvtsh_ss(dh)),
                                            _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(sc)));
            for (int t = 0; t < T; ++t) {
                r.off[t] = _mm512_fmadd_ps(ds, _mm512_loadu_ps(s[t].sums + 16 * b), r.off[t]);
            }
            for (int h = 0; h < 2; ++h) {
                const __m512i ql = _mm512_loadu_si512(blk + 64 * h);
                // The two high bits of both codes of every byte at bits 0..1 and 4..5.
                const __m512i qh = _mm512_and_si512(
                    _mm512_srlv_epi32(_mm512_broadcast_i64x4(_mm256_loadu_si256(
                                          reinterpret_cast<const __m256i*>(blk + 128 + 32 * h))),
                                      qhShift),
                    m33);
                // Bits 0..3 of every byte from ql, 4..5 from qh, 6..7 clear.
                const ByteCodes ca = byteCodes<6, true>(
                    _mm512_ternarylogic_epi32(ql, _mm512_slli_epi32(qh, 4), m0F, 0xE4));
                const ByteCodes cb = byteCodes<6, true>(
                    _mm512_ternarylogic_epi32(_mm512_srli_epi32(ql, 4), qh, m0F, 0xE4));
                const __m512 sa = _mm512_permutexvar_ps(sel[h][0], ds);
                const __m512 sb = _mm512_permutexvar_ps(sel[h][1], ds);
                for (int t = 0; t < T; ++t) {
                    const float* x = s[t].x + 256 * b + 128 * h;
                    r.tot[t][0] = _mm512_fmadd_ps(bytesDot(ca, x), sa, r.tot[t][0]);
                    r.tot[t][1] = _mm512_fmadd_ps(bytesDot(cb, x + 64), sb, r.tot[t][1]);
                }
            }
        }
        r.end(part, i, s, c, ldc);
    }
}

// ---- Q8_K: signed codes read as code + 128, four groups of 16 per vector --------------------

template <int H, int T>
inline void q8kRows(const uint8_t* w, const Slice* s, size_t n, size_t rowBytes, float* c,
                    size_t ldc, const Part& part) {
    const __m512i lo = mask(0xFF), hi = mask(0xFF00), flip = mask(0x80808080);
    const __m512i sel[4] = {quarters(0), quarters(4), quarters(8), quarters(12)};
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        RowSums<T> r(part, i);
        for (size_t b = part.first; b < part.end; ++b) {
            const uint8_t* blk = row + 290 * b;
            prefetchLines<320, H>(blk + kPrefetchRows * rowBytes);
            uint16_t dh;
            std::memcpy(&dh, blk, 2);
            const __m512 ds = _mm512_mul_ps(
                _mm512_set1_ps(_cvtsh_ss(dh)),
                _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 258))));
            for (int t = 0; t < T; ++t) {
                r.off[t] = _mm512_fmadd_ps(ds, _mm512_loadu_ps(s[t].sums + 16 * b), r.off[t]);
            }
            for (int v = 0; v < 4; ++v) {
                const __m512i u = _mm512_xor_si512(_mm512_loadu_si512(blk + 2 + 64 * v), flip);
                const __m512i q = _mm512_srli_epi32(u, 16);
                const __m512 c0 = bits(u, lo), c1 = bits(u, hi), c2 = bits(q, lo), c3 = bits(q, hi);
                const __m512 sc = _mm512_permutexvar_ps(sel[v], ds);
                for (int t = 0; t < T; ++t) {
                    const float* xv = s[t].x + 256 * b + 64 * v;
                    __m512 sum = _mm512_fmadd_ps(c0, _mm512_load_ps(xv), _mm512_setzero_ps());
                    sum = _mm512_fmadd_ps(c1, _mm512_load_ps(xv + 16), sum);
                    sum = _mm512_fmadd_ps(c2, _mm512_load_ps(xv + 32), sum);
                    sum = _mm512_fmadd_ps(c3, _mm512_load_ps(xv + 48), sum);
                    r.tot[t][v & 1] = _mm512_fmadd_ps(sum, sc, r.tot[t][v & 1]);
                }
            }
        }
        r.end(part, i, s, c, ldc);
    }
}

// One part of a slice of every kind for 1 to kTileTokens tokens, with the prefetch hint of the
// inputs that the part visits.
template <template <int, int> class Kind>
struct Tiled {
    static void rows(const uint8_t* w, const Slice* s, int tokens, size_t n, size_t rowBytes,
                     float* c, size_t ldc, const Part& part) {
        if (part.end - part.first > kNearBlocks) {
            run<kHintL2>(w, s, tokens, n, rowBytes, c, ldc, part);
        } else {
            run<kHintL1>(w, s, tokens, n, rowBytes, c, ldc, part);
        }
    }
    // The whole slice in one pass.
    static void rows(const uint8_t* w, const Slice* s, int tokens, size_t n, size_t rowBytes,
                     float* c, size_t ldc) {
        rows(w, s, tokens, n, rowBytes, c, ldc, Part{0, s[0].blocks, nullptr, false, false});
    }
    template <int H>
    static void run(const uint8_t* w, const Slice* s, int tokens, size_t n, size_t rowBytes,
                    float* c, size_t ldc, const Part& part) {
        static_assert(kTileTokens == 4, "one case per tile size");
        switch (tokens) {
            case 1:
                return Kind<H, 1>::rows(w, s, n, rowBytes, c, ldc, part);
            case 2:
                return Kind<H, 2>::rows(w, s, n, rowBytes, c, ldc, part);
            case 3:
                return Kind<H, 3>::rows(w, s, n, rowBytes, c, ldc, part);
            default:
                return Kind<H, 4>::rows(w, s, n, rowBytes, c, ldc, part);
        }
    }
};

#define QEL_ROWS_KIND(name, fn)                                                                 \
    template <int H, int T>                                                                     \
    struct name {                                                                               \
        static void rows(const uint8_t* w, const Slice* s, size_t n, size_t rowBytes, float* c, \
                         size_t ldc, const Part& part) {                                        \
            fn<H, T>(w, s, n, rowBytes, c, ldc, part);                                          \
        }                                                                                       \
    };
QEL_ROWS_KIND(Q4K, q4kRows)
QEL_ROWS_KIND(Q5K, q5kRows)
QEL_ROWS_KIND(Q6K, q6kRows)
QEL_ROWS_KIND(Q8K, q8kRows)
#undef QEL_ROWS_KIND

}  // namespace

namespace {

// The one-token kernels: a tile of one token.
template <template <int, int> class Kind>
void oneToken(const uint8_t* w, const Slice& s, size_t n, size_t rowBytes, float* c) {
    Tiled<Kind>::rows(w, &s, 1, n, rowBytes, c, 0);
}

}  // namespace

void rowsQ4KAvx512(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kQ4Layout, w, a, c, k, n, rb, 144, 32, 1.0f, oneToken<Q4K>);
}

void rowsQ5KAvx512(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kByteLayout, w, a, c, k, n, rb, 176, 32, 1.0f, oneToken<Q5K>);
}

void rowsQ6KAvx512(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kQ6Layout, w, a, c, k, n, rb, 210, 16, 32.0f, oneToken<Q6K>);
}

void rowsQ8KAvx512(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kQ8Layout, w, a, c, k, n, rb, 290, 16, 128.0f, oneToken<Q8K>);
}

namespace {

// Super-blocks of a part for a full tile: the tile's inputs of the part within kTileInputBytes.
constexpr size_t kPartBlocks = kTileInputBytes / (kTileTokens * 256 * sizeof(float)) / 2 * 2;
static_assert(kPartBlocks >= 2, "parts of whole super-block pairs");

// A kind's multi-token kernel: its lane layout, block bytes, group and sum factor.
template <const LaneLayout& L, template <int, int> class Kind, size_t BlockBytes, int Group,
          int SumScale>
struct Tokens {
    static void prepare(const float* a, size_t k, float* out) {
        prepareToken(L, a, k, Group, float(SumScale), out);
    }
    static void rows(const uint8_t* w, const float* prepared, size_t stride, size_t m, size_t k,
                     float* c, size_t ldc, size_t n, size_t rowBytes) {
        tokenRowsInParts<kTileTokens, kPartBlocks, kStateFloats>(
            prepared, stride, m, k, w, c, ldc, n, rowBytes, BlockBytes, Group, Tiled<Kind>::rows);
    }
    static constexpr TokenKernel kernel{prepare, rows, nullptr};
};

}  // namespace

// Indexed by type code: F32, F16, BF16, Q4_0, Q8_0, Q4_K, Q5_K, Q6_K, Q8_K, Q5_0, Q5_1.
const TokenKernelTable kAvx512Tokens = {{{},
                                         {},
                                         {},
                                         {},
                                         {},
                                         Tokens<kQ4Layout, Q4K, 144, 32, 1>::kernel,
                                         Tokens<kByteLayout, Q5K, 176, 32, 1>::kernel,
                                         Tokens<kQ6Layout, Q6K, 210, 16, 32>::kernel,
                                         Tokens<kQ8Layout, Q8K, 290, 16, 128>::kernel,
                                         {},
                                         {}}};

}  // namespace qor::ops::detail
