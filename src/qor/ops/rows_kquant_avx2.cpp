// Super-block row kernels (Q4_K, Q5_K, Q6_K, Q8_K) for AVX2 + FMA + F16C.
//
// Codes are decoded in registers: a 32-byte load holds eight lanes of four code bytes, a code
// is isolated with a mask and converted to float, and its product with the rearranged input
// (kquant_layout.h) is summed per scale group. Each group's sum is then multiplied by the group
// scale once, and the group minimum (Q4_K, Q5_K) or the code offset 32 (Q6_K) is applied to the
// group's input sum. Two rows share every input load. Results equal the reference kernels up
// to float rounding (the order of the additions differs).
#include <immintrin.h>

#include <cstring>

#include "kquant_layout.h"
#include "row_kernels.h"

namespace qor::ops::detail {
namespace {

// Prefetch distance in rows. It is multiplied by the byte length of a row, so the lead over the
// reads grows with k.
constexpr size_t kPrefetchRows = 2;

// Folds the vector in halves: the upper four lanes onto the lower four, the upper two of those
// onto the lower two, then lane 1 onto lane 0. The order of additions is ((v0+v4)+(v2+v6)) +
// ((v1+v5)+(v3+v7)), which matters when results are compared bit for bit.
inline float hsum(__m256 v) {
    __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    return _mm_cvtss_f32(_mm_add_ss(x, _mm_movehdup_ps(x)));
}

inline __m256i load256(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline __m256i mask(uint32_t m) {
    return _mm256_set1_epi32(int(m));
}

// Code (masked lane) converted to float, times the rearranged input, added to acc.
inline __m256 madd(__m256i codes, uint32_t m, const float* x, __m256 acc) {
    // The conversion is signed, so m must not select a lane whose bit 31 can be set. Byte codes up
    // to 63 satisfy this even under 0xFF000000, but a nibble under 0xF0000000 would turn negative
    // from code 8 on. The load is aligned: x has to be a multiple of 8 floats into the 64-byte
    // aligned slice buffer.
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(codes, mask(m))), _mm256_load_ps(x),
                           acc);
}

// The same block of the row after next: a few kilobytes of requests ahead of the reads.
inline void prefetchBlock(const uint8_t* p, size_t bytes, size_t rowBytes) {
    // For the last rows this address lies beyond the matrix. It is only handed to the prefetch
    // hint, which does not fault, and is never read. A 144-byte block issues requests at offsets
    // 0, 64 and 128.
    const char* ahead = reinterpret_cast<const char*>(p) + kPrefetchRows * rowBytes;
    for (size_t o = 0; o < bytes; o += 64) _mm_prefetch(ahead + o, _MM_HINT_T0);
}

// Group scales d * scale[g] (A) and minimums dmin * min[g] (M) of a Q4_K / Q5_K super-block.
inline void scalesAM(const uint8_t* blk, __m256& A, __m256& M) {
    // Bytes 4..19: the 12 scale bytes and 4 code bytes that the unpacking ignores.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 4));
    // The low six bits of bytes 4..7 are the scales of groups 0..3, and those of bytes 8..11 the
    // minimums of groups 0..3. Groups 4..7 are split: their low four bits sit in bytes 12..15,
    // their high two bits on top of bytes 4..11.
    const __m128i lo = _mm_and_si128(v, _mm_set1_epi32(0x3f3f3f3f));
    __m128i t1 =
        _mm_srlv_epi32(_mm_shuffle_epi32(v, _MM_SHUFFLE(2, 2, 2, 2)), _mm_setr_epi32(0, 4, 0, 4));
    // Word 0 now holds the low nibbles of bytes 12..15 (scales 4..7) and word 1 their high nibbles
    // (minimums 4..7). The mask also drops the bits that the 32-bit shift dragged across byte
    // borders.
    t1 = _mm_and_si128(t1, _mm_set1_epi32(0x0f0f0f0f));
    // The top two bits of each byte become bits 4..5. Example: byte 4 = 0xC5 and byte 12 = 0x7A
    // give scale[0] = 0x05 and scale[4] = 0x0A | 0x30 = 58.
    const __m128i t2 =
        _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(v, 6), _mm_set1_epi32(0x03030303)), 4);
    // Bytes 0..7: scales of groups 0..7; bytes 8..15: minimums.
    const __m128i sm = _mm_unpacklo_epi32(lo, _mm_or_si128(t1, t2));
    // The block starts with two half floats, d and then dmin. Both are converted at once, and
    // movehdup below brings dmin to lane 0 for its broadcast.
    uint32_t dd;
    std::memcpy(&dd, blk, 4);
    const __m128 d = _mm_cvtph_ps(_mm_cvtsi32_si128(int(dd)));
    A = _mm256_mul_ps(_mm256_broadcastss_ps(d), _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(sm)));
    M = _mm256_mul_ps(_mm256_broadcastss_ps(_mm_movehdup_ps(d)),
                      _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(sm, 8))));
}

// The second argument leaves the inputs of nibble 7 unscaled, because q4kRows shifts that nibble
// down instead of masking it. The flag and the shift by 28 must change together.
constexpr LaneLayout kQ4Layout = nibbleLayout(8, 1);
// Shared by Q5_K and Q6_K. Their assembled codes stay below 64, so even byte 3 of a lane converts
// as a non-negative number and needs no special case.
constexpr LaneLayout kByteLayout = byteLayout(8);

// The first slice overwrites the output and later slices add to it, so the caller need not clear
// c.
inline void finish(float* c, float v, bool accumulate) {
    *c = accumulate ? *c + v : v;
}

// ---- Q4_K ----------------------------------------------------------------------------------

template <int R>
inline void q4kRows(const uint8_t* w, const float* ap, const float* sums, size_t blocks,
                    size_t rowBytes, float* c, bool accumulate) {
    // totL collects the even groups and totH the odd ones, already scaled. off collects minimum
    // times input sum, one group per lane, and is subtracted once at the end.
    __m256 totL[R], totH[R], off[R];
    for (int r = 0; r < R; ++r) totL[r] = totH[r] = off[r] = _mm256_setzero_ps();
    for (size_t b = 0; b < blocks; ++b) {
        const float* x = ap + 256 * b;
        // The scales are spilled to memory so that the loop below can broadcast any single one by
        // its group index.
        alignas(32) float A[R][8];
        for (int r = 0; r < R; ++r) {
            const uint8_t* blk = w + r * rowBytes + 144 * b;
            prefetchBlock(blk, 144, rowBytes);
            __m256 a, m;
            scalesAM(blk, a, m);
            _mm256_store_ps(A[r], a);
            off[r] = _mm256_fmadd_ps(m, _mm256_loadu_ps(sums + 8 * b), off[r]);
        }
        // Each 32-byte load covers 64 elements: low nibbles are group 2p, high nibbles group 2p +
        // 1. For p = 1 the first code byte holds elements 64 and 96, which belong to groups 2 and
        // 3.
        for (int p = 0; p < 4; ++p) {
            const float* xp = x + 64 * p;
            for (int r = 0; r < R; ++r) {
                const __m256i q = load256(w + r * rowBytes + 144 * b + 16 + 32 * p);
                __m256 lo = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(q, mask(0xF))),
                                          _mm256_load_ps(xp));
                __m256 hi = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(q, mask(0xF0))),
                                          _mm256_load_ps(xp + 8));
                // Nibble j pairs with the eight inputs at xp + 8j. Example: code 9 in nibble 2
                // converts to 9 * 256 = 2304, and its input was scaled by 1/256, so the product is
                // exactly 9 times the input before rounding.
                lo = madd(q, 0xF00, xp + 16, lo);
                hi = madd(q, 0xF000, xp + 24, hi);
                lo = madd(q, 0xF0000, xp + 32, lo);
                hi = madd(q, 0xF00000, xp + 40, hi);
                lo = madd(q, 0xF000000, xp + 48, lo);
                // A logical shift keeps codes 8..15 of the top nibble positive under the signed
                // conversion; its inputs carry scale 1 to match.
                hi = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(q, 28)),
                                     _mm256_load_ps(xp + 56), hi);
                totL[r] = _mm256_fmadd_ps(lo, _mm256_broadcast_ss(&A[r][2 * p]), totL[r]);
                totH[r] = _mm256_fmadd_ps(hi, _mm256_broadcast_ss(&A[r][2 * p + 1]), totH[r]);
            }
        }
    }
    // A weight is scale * code - minimum, hence the subtraction of the two sums.
    for (int r = 0; r < R; ++r) {
        finish(c + r, hsum(_mm256_add_ps(totL[r], totH[r])) - hsum(off[r]), accumulate);
    }
}

// ---- Q5_K ----------------------------------------------------------------------------------

template <int R>
inline void q5kRows(const uint8_t* w, const float* ap, const float* sums, size_t blocks,
                    size_t rowBytes, float* c, bool accumulate) {
    // Same accumulators as in q4kRows. The codes need a fifth bit first, so they are assembled one
    // per byte and use the byte layout.
    __m256 totL[R], totH[R], off[R];
    for (int r = 0; r < R; ++r) totL[r] = totH[r] = off[r] = _mm256_setzero_ps();
    const __m256i m0F = mask(0x0F0F0F0F), m10 = mask(0x10101010);
    for (size_t b = 0; b < blocks; ++b) {
        const float* x = ap + 256 * b;
        alignas(32) float A[R][8];
        __m256i qh[R];
        for (int r = 0; r < R; ++r) {
            const uint8_t* blk = w + r * rowBytes + 176 * b;
            prefetchBlock(blk, 176, rowBytes);
            __m256 a, m;
            scalesAM(blk, a, m);
            _mm256_store_ps(A[r], a);
            off[r] = _mm256_fmadd_ps(m, _mm256_loadu_ps(sums + 8 * b), off[r]);
            // These 32 bytes hold the fifth bits of all 256 codes. Byte i serves byte i of each of
            // the four code loads: bit 2p for the low nibble, bit 2p + 1 for the high one.
            qh[r] = load256(blk + 16);
        }
        for (int p = 0; p < 4; ++p) {
            const float* xl = x + 64 * p;
            const float* xh = xl + 32;
            for (int r = 0; r < R; ++r) {
                const __m256i q = load256(w + r * rowBytes + 176 * b + 48 + 32 * p);
                // Fifth bit of every code moved to bit 4 of its byte.
                __m256i hl, hh;
                // The shifts act on 32-bit lanes and carry bits into neighbouring bytes; the mask
                // m10 below removes them. For p = 3, bits 6 and 7 move right by 2 and 3 to reach
                // bit 4.
                switch (p) {
                    case 0:
                        hl = _mm256_slli_epi32(qh[r], 4), hh = _mm256_slli_epi32(qh[r], 3);
                        break;
                    case 1:
                        hl = _mm256_slli_epi32(qh[r], 2), hh = _mm256_slli_epi32(qh[r], 1);
                        break;
                    case 2:
                        hl = qh[r], hh = _mm256_srli_epi32(qh[r], 1);
                        break;
                    default:
                        hl = _mm256_srli_epi32(qh[r], 2), hh = _mm256_srli_epi32(qh[r], 3);
                        break;
                }
                // Example for p = 0: code byte 0xB6 with fifth-bit byte 0x02 gives low code 6 and
                // high code 0x0B | 0x10 = 27.
                const __m256i cl =
                    _mm256_or_si256(_mm256_and_si256(q, m0F), _mm256_and_si256(hl, m10));
                const __m256i ch = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(q, 4), m0F),
                                                   _mm256_and_si256(hh, m10));
                // cl holds elements 64p to 64p + 31 and ch the next 32, so each product sum
                // belongs to one scale group and takes a single broadcast scale.
                __m256 lo = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(cl, mask(0xFF))),
                                          _mm256_load_ps(xl));
                __m256 hi = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(ch, mask(0xFF))),
                                          _mm256_load_ps(xh));
                lo = madd(cl, 0xFF00, xl + 8, lo);
                hi = madd(ch, 0xFF00, xh + 8, hi);
                lo = madd(cl, 0xFF0000, xl + 16, lo);
                hi = madd(ch, 0xFF0000, xh + 16, hi);
                lo = madd(cl, 0xFF000000, xl + 24, lo);
                hi = madd(ch, 0xFF000000, xh + 24, hi);
                totL[r] = _mm256_fmadd_ps(lo, _mm256_broadcast_ss(&A[r][2 * p]), totL[r]);
                totH[r] = _mm256_fmadd_ps(hi, _mm256_broadcast_ss(&A[r][2 * p + 1]), totH[r]);
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        finish(c + r, hsum(_mm256_add_ps(totL[r], totH[r])) - hsum(off[r]), accumulate);
    }
}

// ---- Q6_K ----------------------------------------------------------------------------------

// Sum over the four code bytes of each lane of code * input (codes 0..63, offset not applied).
inline __m256 bytesDot(__m256i codes, const float* x) {
    // Lane i of the result covers elements 4i to 4i + 3 of the 32. Lanes 0..3 therefore form one
    // 16-element group and lanes 4..7 the next, which is what the scale selection in q6kRows
    // relies on.
    __m256 s =
        _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(codes, mask(0xFF))), _mm256_load_ps(x));
    s = madd(codes, 0xFF00, x + 8, s);
    s = madd(codes, 0xFF0000, x + 16, s);
    return madd(codes, 0xFF000000, x + 24, s);
}

// Computes scale * (code - 32) without subtracting 32 from every code: the codes are summed as
// 0..63 and the offset is taken off through the group input sums. A block is 128 bytes of low
// nibbles, 64 bytes of high bit pairs, 16 signed scales and one half float.
template <int R>
inline void q6kRows(const uint8_t* w, const float* ap, const float* sums, size_t blocks,
                    size_t rowBytes, float* c, bool accumulate) {
    __m256 tot[R][2], off[R];
    for (int r = 0; r < R; ++r) tot[r][0] = tot[r][1] = off[r] = _mm256_setzero_ps();
    const __m256i m0F = mask(0x0F0F0F0F), m30 = mask(0x30303030);
    // Lanes 0..3 read group 2x, lanes 4..7 group 2x + 1 of the half.
    const __m256i sel[4] = {
        _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3),
        _mm256_setr_epi32(4, 4, 4, 4, 5, 5, 5, 5), _mm256_setr_epi32(6, 6, 6, 6, 7, 7, 7, 7)};
    for (size_t b = 0; b < blocks; ++b) {
        const float* x = ap + 256 * b;
        for (int r = 0; r < R; ++r) {
            const uint8_t* blk = w + r * rowBytes + 210 * b;
            prefetchBlock(blk, 210, rowBytes);
            // The scales are signed bytes, so they are sign-extended, unlike the unsigned six-bit
            // scales of Q4_K and Q5_K.
            const __m128i sc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 192));
            uint16_t dh;
            std::memcpy(&dh, blk + 208, 2);
            const __m256 d = _mm256_set1_ps(_cvtsh_ss(dh));
            const __m256 ds[2] = {
                _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(sc))),
                _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(sc, 8))))};
            // The sums arrive already multiplied by 32 (see rowsQ6KAvx2), so the plain group scale
            // is enough here. Example: code 20 contributes 20x to the total and 32x to off,
            // leaving -12x.
            off[r] = _mm256_fmadd_ps(ds[0], _mm256_loadu_ps(sums + 16 * b), off[r]);
            off[r] = _mm256_fmadd_ps(ds[1], _mm256_loadu_ps(sums + 16 * b + 8), off[r]);
            // Each half has 128 elements. The low nibbles of qa and qb are elements 0..31 and
            // 32..63, the high nibbles 64..95 and 96..127; c1 to c4 follow that order.
            for (int h = 0; h < 2; ++h) {
                const __m256i qa = load256(blk + 64 * h);
                const __m256i qb = load256(blk + 64 * h + 32);
                const __m256i qh = load256(blk + 128 + 32 * h);
                // Each qh byte carries four bit pairs, lowest pair for c1, highest for c4, and
                // each is moved to bits 4..5. Example: qa byte 0x7C with qh byte 0xB1 gives c1 =
                // 0x1C = 28 and c3 = 0x37 = 55.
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
                // One vector spans two scale groups, so the scales are repeated four lanes each
                // instead of broadcast.
                tot[r][0] = _mm256_fmadd_ps(bytesDot(c1, xh), _mm256_permutevar8x32_ps(dsh, sel[0]),
                                            tot[r][0]);
                tot[r][1] = _mm256_fmadd_ps(bytesDot(c2, xh + 32),
                                            _mm256_permutevar8x32_ps(dsh, sel[1]), tot[r][1]);
                tot[r][0] = _mm256_fmadd_ps(bytesDot(c3, xh + 64),
                                            _mm256_permutevar8x32_ps(dsh, sel[2]), tot[r][0]);
                tot[r][1] = _mm256_fmadd_ps(bytesDot(c4, xh + 96),
                                            _mm256_permutevar8x32_ps(dsh, sel[3]), tot[r][1]);
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        finish(c + r, hsum(_mm256_add_ps(tot[r][0], tot[r][1])) - hsum(off[r]), accumulate);
    }
}

// ---- drivers -------------------------------------------------------------------------------

using SliceRows = void (*)(const uint8_t*, const float*, const float*, size_t, size_t, float*,
                           bool);

// One row at a time: a single read stream keeps the memory system busiest (measured against
// two and four interleaved rows).
template <SliceRows one>
inline void rowByRow(const uint8_t* w, const float* ap, const float* sums, size_t blocks, size_t n,
                     size_t rowBytes, float* c, bool accumulate) {
    // With one row per call, rowBytes serves the kernel only as prefetch distance. The inputs and
    // sums are shared by all rows of the slice.
    for (size_t i = 0; i < n; ++i)
        one(w + i * rowBytes, ap, sums, blocks, rowBytes, c + i, accumulate);
}

// ---- Q8_K ----------------------------------------------------------------------------------

template <int R>
inline void q8kRows(const uint8_t* w, const float* a, size_t blocks, size_t rowBytes, float* c) {
    // Codes are whole signed bytes, so the inputs are read in their original order, without the
    // rearranged copy or group sums. The caller's array may be unaligned, hence the loadu reads.
    __m256 tot[R][4];
    for (int r = 0; r < R; ++r) {
        for (int t = 0; t < 4; ++t) tot[r][t] = _mm256_setzero_ps();
    }
    for (size_t b = 0; b < blocks; ++b) {
        const float* x = a + 256 * b;
        alignas(32) float S[R][16];
        for (int r = 0; r < R; ++r) {
            const uint8_t* blk = w + r * rowBytes + 290 * b;
            prefetchBlock(blk, 290, rowBytes);
            uint16_t dh;
            std::memcpy(&dh, blk, 2);
            const __m256 d = _mm256_set1_ps(_cvtsh_ss(dh));
            // A block is a half float d, 256 codes from byte 2, and 16 half-float group scales
            // from byte 258, 290 bytes in all. Group g is weighted by d * scale[g].
            const __m128i* gs = reinterpret_cast<const __m128i*>(blk + 258);
            _mm256_store_ps(S[r], _mm256_mul_ps(d, _mm256_cvtph_ps(_mm_loadu_si128(gs))));
            _mm256_store_ps(S[r] + 8, _mm256_mul_ps(d, _mm256_cvtph_ps(_mm_loadu_si128(gs + 1))));
        }
        for (int g = 0; g < 16; ++g) {
            const __m256 x0 = _mm256_loadu_ps(x + 16 * g), x1 = _mm256_loadu_ps(x + 16 * g + 8);
            for (int r = 0; r < R; ++r) {
                const uint8_t* q = w + r * rowBytes + 290 * b + 2 + 16 * g;
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
                __m256 s = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(v)), x0);
                s = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(v, 8))),
                                    x1, s);
                // Consecutive groups go to different accumulators, so their additions do not wait
                // on each other.
                tot[r][g & 3] = _mm256_fmadd_ps(s, _mm256_broadcast_ss(&S[r][g]), tot[r][g & 3]);
            }
        }
    }
    // Overwrites c, as the whole row is handled in one call. With no blocks the totals are still
    // zero and c becomes 0.
    for (int r = 0; r < R; ++r) {
        c[r] = hsum(_mm256_add_ps(_mm256_add_ps(tot[r][0], tot[r][1]),
                                  _mm256_add_ps(tot[r][2], tot[r][3])));
    }
}

}  // namespace

void rowsQ4KAvx2(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    // Blocks of 144 bytes with one minimum per 32 inputs, so the input sums need no extra factor.
    sliced(kQ4Layout, w, a, c, k, n, rb, 144, 32, 1.0f, rowByRow<q4kRows<1>>);
}

void rowsQ5KAvx2(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    sliced(kByteLayout, w, a, c, k, n, rb, 176, 32, 1.0f, rowByRow<q5kRows<1>>);
}

void rowsQ6KAvx2(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    // Groups of 16 fill the sums buffer of a full slice exactly. The factor 32 is the code offset,
    // folded into the sums once for all rows.
    sliced(kByteLayout, w, a, c, k, n, rb, 210, 16, 32.0f, rowByRow<q6kRows<1>>);
}

void rowsQ8KAvx2(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rb) {
    // Only whole super-blocks count; a remainder of k below 256 is ignored.
    const size_t blocks = k / 256;
    for (size_t i = 0; i < n; ++i) q8kRows<1>(w + i * rb, a, blocks, rb, c + i);
}

}  // namespace qor::ops::detail
