// Super-block row kernels (Q4_K, Q5_K, Q6_K, Q8_K) for AVX-512 F/BW/DQ/VL: the scheme of the
// AVX2 kernels (codes masked and read as subnormal float bits, see kquant_layout.h) on sixteen
// lanes, with the scales of two Q4_K / Q5_K super-blocks unpacked together.
//
// On processors that split 512-bit operations in two, every operation counts, and the kernels
// are bound by the number of vector operations per super-block rather than by memory: one
// mask and one multiply-add per sixteen codes, plus the scales. One row at a time streams
// best (two interleaved rows defeat the hardware prefetcher and gain little in the caches).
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

#include "kquant_layout.h"
#include "prefetch.h"
#include "row_kernels.h"

namespace qor::ops::detail {
namespace {

// Rows ahead of the read position that are fetched into the caches.
constexpr size_t kPrefetchRows = 2;

inline __m512i mask(uint32_t m) {
    return _mm512_set1_epi32(int(m));
}

// The masked lane as float bits.
inline __m512 bits(__m512i v, __m512i m) {
    return _mm512_castsi512_ps(_mm512_and_si512(v, m));
}

inline float hsum256(__m256 v) {
    __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    return _mm_cvtss_f32(_mm_add_ss(x, _mm_movehdup_ps(x)));
}

inline float hsum512(__m512 v) {
    return hsum256(_mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1)));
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

// Scales of two Q4_K / Q5_K super-blocks (block 1 may repeat block 0): d * scale of block 0 in
// lanes 0..7 and of block 1 in lanes 8..15. off += dmin * min * sums over the lanes of `lanes`.
inline __m512 scalesPair(const uint8_t* blk0, const uint8_t* blk1, const float* sums,
                         __mmask16 lanes, __m512& off) {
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
    const __m512 m = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(mn)),
                                   _mm512_maskz_loadu_ps(lanes, sums));
    off = _mm512_fmadd_ps(m, _mm512_permutexvar_ps(split(1, 3), d), off);
    return _mm512_mul_ps(_mm512_permutexvar_ps(split(0, 2), d),
                         _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(sc)));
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

// One super-block; its group scales are in lanes 8h..8h + 7 of A.
inline void q4kBlock(const Q4Consts& k, const uint8_t* blk, const float* x, __m512 A, int h,
                     __m512 (&tot)[2]) {
    for (int z = 0; z < 2; ++z) {
        const float* xz = x + 128 * z;
        // Nibbles 0..3 of every lane in place, 4..7 after a shift right by 16.
        const __m512i q = _mm512_loadu_si512(blk + 16 + 64 * z);
        const __m512i u = _mm512_srli_epi32(q, 16);
        __m512 lo = _mm512_setzero_ps(), hi = lo;
        for (int j = 0; j < 8; ++j) {
            __m512& acc = j & 1 ? hi : lo;
            acc = _mm512_fmadd_ps(bits(j < 4 ? q : u, k.nib[j & 3]), _mm512_load_ps(xz + 16 * j),
                                  acc);
        }
        tot[0] = _mm512_fmadd_ps(lo, _mm512_permutexvar_ps(k.sel[h][z][0], A), tot[0]);
        tot[1] = _mm512_fmadd_ps(hi, _mm512_permutexvar_ps(k.sel[h][z][1], A), tot[1]);
    }
}

template <int H>
inline void q4kRows(const uint8_t* w, const Slice& s, size_t n, size_t rowBytes, float* c) {
    const Q4Consts k;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        __m512 tot[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()}, off = _mm512_setzero_ps();
        for (size_t b = 0; b < s.blocks; b += 2) {
            const bool pair = b + 1 < s.blocks;
            const uint8_t* blk0 = row + 144 * b;
            const uint8_t* blk1 = pair ? blk0 + 144 : blk0;
            prefetchLines<288, H>(blk0 + kPrefetchRows * rowBytes);
            const __m512 A = scalesPair(blk0, blk1, s.sums + 8 * b, pair ? 0xFFFF : 0x00FF, off);
            q4kBlock(k, blk0, s.x + 256 * b, A, 0, tot);
            if (pair) q4kBlock(k, blk1, s.x + 256 * b + 256, A, 1, tot);
        }
        finish(c + i, s, _mm512_add_ps(tot[0], tot[1]), off);
    }
}

// ---- byte codes ----------------------------------------------------------------------------

constexpr LaneLayout kByteLayout = byteLayout(16, kNarrowBytes);
constexpr LaneLayout kQ6Layout = byteLayout(16, kCleanBytes);
constexpr LaneLayout kQ8Layout = byteLayout(16, kWideBytes);

// Sum over the four code bytes of each lane of code * input, codes of `Bits` bits (at most 7):
// bytes 0..2 are masked in place, byte 3 after a shift right by 8 (kNarrowBytes). `Clean`: the
// bits above the code in byte 3 are zero, and a shift right by 24 alone isolates it
// (kCleanBytes).
template <int Bits, bool Clean>
inline __m512 bytesDot(__m512i codes, const float* x) {
    constexpr uint32_t m = (1u << Bits) - 1;
    __m512 s = _mm512_fmadd_ps(bits(codes, mask(m)), _mm512_load_ps(x), _mm512_setzero_ps());
    s = _mm512_fmadd_ps(bits(codes, mask(m << 8)), _mm512_load_ps(x + 16), s);
    s = _mm512_fmadd_ps(bits(codes, mask(m << 16)), _mm512_load_ps(x + 32), s);
    const __m512 top = Clean ? _mm512_castsi512_ps(_mm512_srli_epi32(codes, 24))
                             : bits(_mm512_srli_epi32(codes, 8), mask(m << 16));
    return _mm512_fmadd_ps(top, _mm512_load_ps(x + 48), s);
}

// ---- Q5_K: the 32 code bytes of pair p in both halves, low nibbles in lanes 0..7 -------------

inline void q5kBlock(const uint8_t* blk, const float* x, __m512 A, int h, __m512 (&tot)[2]) {
    const __m512i nibbleShift = split(0, 4);
    // Rotation that brings bit 2p (lanes 0..7) or 2p + 1 (lanes 8..15) of every byte to bit 4.
    const __m512i rot[4] = {split(4, 3), split(2, 1), split(0, 31), split(30, 29)};
    const __m512i qh =
        _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 16)));
    for (int p = 0; p < 4; ++p) {
        const __m512i q = _mm512_broadcast_i64x4(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 48 + 32 * p)));
        // Bits 0..3 of every byte from the nibble, 4..7 from the rotated fifth bits.
        const __m512i codes =
            _mm512_ternarylogic_epi32(_mm512_srlv_epi32(q, nibbleShift),
                                      _mm512_rolv_epi32(qh, rot[p]), mask(0x0F0F0F0F), 0xE4);
        const int g = 8 * h + 2 * p;
        tot[p & 1] = _mm512_fmadd_ps(bytesDot<5, false>(codes, x + 64 * p),
                                     _mm512_permutexvar_ps(split(g, g + 1), A), tot[p & 1]);
    }
}

template <int H>
inline void q5kRows(const uint8_t* w, const Slice& s, size_t n, size_t rowBytes, float* c) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        __m512 tot[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()}, off = _mm512_setzero_ps();
        for (size_t b = 0; b < s.blocks; b += 2) {
            const bool pair = b + 1 < s.blocks;
            const uint8_t* blk0 = row + 176 * b;
            const uint8_t* blk1 = pair ? blk0 + 176 : blk0;
            prefetchLines<352, H>(blk0 + kPrefetchRows * rowBytes);
            const __m512 A = scalesPair(blk0, blk1, s.sums + 8 * b, pair ? 0xFFFF : 0x00FF, off);
            q5kBlock(blk0, s.x + 256 * b, A, 0, tot);
            if (pair) q5kBlock(blk1, s.x + 256 * b + 256, A, 1, tot);
        }
        finish(c + i, s, _mm512_add_ps(tot[0], tot[1]), off);
    }
}

// ---- Q6_K: per half, the 64 ql bytes as one vector; qh in both halves -----------------------

template <int H>
inline void q6kRows(const uint8_t* w, const Slice& s, size_t n, size_t rowBytes, float* c) {
    const __m512i qhShift = split(0, 2), m0F = mask(0x0F0F0F0F), m33 = mask(0x33333333);
    // Lane i of the codes of half h, part t, reads group 8h + 4t + i / 4.
    const __m512i sel[2][2] = {{quarters(0), quarters(4)}, {quarters(8), quarters(12)}};
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        __m512 tot[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()}, off = _mm512_setzero_ps();
        for (size_t b = 0; b < s.blocks; ++b) {
            const uint8_t* blk = row + 210 * b;
            const float* x = s.x + 256 * b;
            prefetchLines<256, H>(blk + kPrefetchRows * rowBytes);
            uint16_t dh;
            std::memcpy(&dh, blk + 208, 2);
            const __m128i sc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 192));
            const __m512 ds = _mm512_mul_ps(_mm512_set1_ps(_cvtsh_ss(dh)),
                                            _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(sc)));
            off = _mm512_fmadd_ps(ds, _mm512_loadu_ps(s.sums + 16 * b), off);
            for (int h = 0; h < 2; ++h) {
                const __m512i ql = _mm512_loadu_si512(blk + 64 * h);
                // The two high bits of both codes of every byte at bits 0..1 and 4..5.
                const __m512i qh = _mm512_and_si512(
                    _mm512_srlv_epi32(_mm512_broadcast_i64x4(_mm256_loadu_si256(
                                          reinterpret_cast<const __m256i*>(blk + 128 + 32 * h))),
                                      qhShift),
                    m33);
                // Bits 0..3 of every byte from ql, 4..5 from qh, 6..7 clear.
                const __m512i ca =
                    _mm512_ternarylogic_epi32(ql, _mm512_slli_epi32(qh, 4), m0F, 0xE4);
                const __m512i cb =
                    _mm512_ternarylogic_epi32(_mm512_srli_epi32(ql, 4), qh, m0F, 0xE4);
                tot[0] = _mm512_fmadd_ps(bytesDot<6, true>(ca, x + 128 * h),
                                         _mm512_permutexvar_ps(sel[h][0], ds), tot[0]);
                tot[1] = _mm512_fmadd_ps(bytesDot<6, true>(cb, x + 128 * h + 64),
                                         _mm512_permutexvar_ps(sel[h][1], ds), tot[1]);
            }
        }
        finish(c + i, s, _mm512_add_ps(tot[0], tot[1]), off);
    }
}

// ---- Q8_K: signed codes read as code + 128, four groups of 16 per vector --------------------

template <int H>
inline void q8kRows(const uint8_t* w, const Slice& s, size_t n, size_t rowBytes, float* c) {
    const __m512i lo = mask(0xFF), hi = mask(0xFF00), flip = mask(0x80808080);
    const __m512i sel[4] = {quarters(0), quarters(4), quarters(8), quarters(12)};
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        __m512 tot[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()}, off = _mm512_setzero_ps();
        for (size_t b = 0; b < s.blocks; ++b) {
            const uint8_t* blk = row + 290 * b;
            const float* x = s.x + 256 * b;
            prefetchLines<320, H>(blk + kPrefetchRows * rowBytes);
            uint16_t dh;
            std::memcpy(&dh, blk, 2);
            const __m512 ds = _mm512_mul_ps(
                _mm512_set1_ps(_cvtsh_ss(dh)),
                _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 258))));
            off = _mm512_fmadd_ps(ds, _mm512_loadu_ps(s.sums + 16 * b), off);
            for (int v = 0; v < 4; ++v) {
                const __m512i u = _mm512_xor_si512(_mm512_loadu_si512(blk + 2 + 64 * v), flip);
                const __m512i t = _mm512_srli_epi32(u, 16);
                const float* xv = x + 64 * v;
                __m512 sum = _mm512_fmadd_ps(bits(u, lo), _mm512_load_ps(xv), _mm512_setzero_ps());
                sum = _mm512_fmadd_ps(bits(u, hi), _mm512_load_ps(xv + 16), sum);
                sum = _mm512_fmadd_ps(bits(t, lo), _mm512_load_ps(xv + 32), sum);
                sum = _mm512_fmadd_ps(bits(t, hi), _mm512_load_ps(xv + 48), sum);
                tot[v & 1] = _mm512_fmadd_ps(sum, _mm512_permutexvar_ps(sel[v], ds), tot[v & 1]);
            }
        }
        finish(c + i, s, _mm512_add_ps(tot[0], tot[1]), off);
    }
}

}  // namespace

void rowsQ4KAvx512(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kQ4Layout, w, a, c, k, n, rb, 144, 32, 1.0f,
           byPrefetch<q4kRows<kHintL1>, q4kRows<kHintL2>>);
}

void rowsQ5KAvx512(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kByteLayout, w, a, c, k, n, rb, 176, 32, 1.0f,
           byPrefetch<q5kRows<kHintL1>, q5kRows<kHintL2>>);
}

void rowsQ6KAvx512(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kQ6Layout, w, a, c, k, n, rb, 210, 16, 32.0f,
           byPrefetch<q6kRows<kHintL1>, q6kRows<kHintL2>>);
}

void rowsQ8KAvx512(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kQ8Layout, w, a, c, k, n, rb, 290, 16, 128.0f,
           byPrefetch<q8kRows<kHintL1>, q8kRows<kHintL2>>);
}

}  // namespace qor::ops::detail
