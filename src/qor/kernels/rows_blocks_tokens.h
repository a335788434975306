// Multi-token kernels of the GGUF block kinds (rows_blocks_simd.h) for eight-lane vector units:
// the inputs of every token are prepared once per product, and a tile of two tokens visits the
// rows together, so that every code vector is decoded and converted once for both. Each token's
// sums follow the data flow of the one-token kernel step by step (the same products, the same
// additions in the same order), so each result has the bits of the one-token kernel.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "row_kernels.h"
#include "rows_blocks_simd.h"

namespace qor::ops::detail {
namespace {

// Tokens of a tile: two keep both tokens' sums in the sixteen vector registers beside the codes.
constexpr size_t kBlockTile = 2;

// T tokens' eight-lane sums, and T tokens' prepared inputs.
template <int T>
struct Sums {
    __m256 v[T];
};
// Non-owning pointers to the inputs of T tokens, counted in floats. The helpers below read them
// with aligned loads, so each pointer plus offset must be a multiple of 32 bytes: steps of eight
// floats from an aligned base keep this.
template <int T>
struct Inputs {
    const float* p[T];
    // Moves the T tokens on by the same offset and leaves the original untouched, so a row loop
    // can derive each step's inputs from the slice's start.
    Inputs at(size_t offset) const {
        Inputs r;
        for (int t = 0; t < T; ++t) r.p[t] = p[t] + offset;
        return r;
    }
};

template <int T>
[[gnu::always_inline]] inline Sums<T> zeros() {
    Sums<T> s;
    for (int t = 0; t < T; ++t) s.v[t] = _mm256_setzero_ps();
    return s;
}

// Each token's vector at offset `at` of its inputs.
template <int T>
[[gnu::always_inline]] inline Sums<T> loadAt(const Inputs<T>& x, size_t at) {
    Sums<T> s;
    for (int t = 0; t < T; ++t) s.v[t] = _mm256_load_ps(x.p[t] + at);
    return s;
}

// acc + code * input, per token.
template <int T>
[[gnu::always_inline]] inline Sums<T> fmaAt(__m256 code, const Inputs<T>& x, size_t at,
                                            Sums<T> acc) {
    // The code vector is already converted when it gets here; only the load of the input and the
    // fused multiply-add are repeated per token, which is the gain of a tile.
    for (int t = 0; t < T; ++t)
        acc.v[t] = _mm256_fmadd_ps(code, _mm256_load_ps(x.p[t] + at), acc.v[t]);
    return acc;
}

// code * input, per token.
template <int T>
[[gnu::always_inline]] inline Sums<T> mulAt(__m256 code, const Inputs<T>& x, size_t at) {
    Sums<T> r;
    for (int t = 0; t < T; ++t) r.v[t] = _mm256_mul_ps(code, _mm256_load_ps(x.p[t] + at));
    return r;
}

template <int T>
[[gnu::always_inline]] inline Sums<T> add(Sums<T> a, const Sums<T>& b) {
    for (int t = 0; t < T; ++t) a.v[t] = _mm256_add_ps(a.v[t], b.v[t]);
    return a;
}

// acc + s * f, one factor for every token (fma is exact in the product: the order of its
// factors does not matter).
template <int T>
[[gnu::always_inline]] inline Sums<T> fmaBy(const Sums<T>& s, __m256 f, Sums<T> acc) {
    for (int t = 0; t < T; ++t) acc.v[t] = _mm256_fmadd_ps(s.v[t], f, acc.v[t]);
    return acc;
}

// The masked field is converted where it stands, not shifted down: a nibble of 5 under mask 0xF0
// becomes 80.0, so the input it meets must already carry the factor 1/16. The conversion is
// signed, so a field that reaches bit 31 cannot be taken this way and is shifted right first.
inline __m256 masked(__m256i v, uint32_t m) {
    return _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(int(m))));
}

// nibblesDot for T tokens.
template <int T>
[[gnu::always_inline]] inline Sums<T> nibblesDotT(__m256i q, const Inputs<T>& x, Sums<T> init) {
    // Nibbles 4..7 move to the places of 0..3, so four masks serve all eight. It also keeps nibble
    // 7 away from the sign bit, where 0x80000000 would convert to a negative number.
    const __m256i u = _mm256_srli_epi32(q, 16);
    // init enters the lo chain alone, so it is counted once. Even nibbles add up in lo and odd
    // ones in hi, two independent chains joined at the end; moving a product to the other chain
    // would change the rounding.
    Sums<T> lo = fmaAt(masked(q, 0xF), x, 0, init);
    Sums<T> hi = fmaAt(masked(q, 0xF0), x, 8, zeros<T>());
    lo = fmaAt(masked(q, 0xF00), x, 16, lo);
    hi = fmaAt(masked(q, 0xF000), x, 24, hi);
    lo = fmaAt(masked(u, 0xF), x, 32, lo);
    hi = fmaAt(masked(u, 0xF0), x, 40, hi);
    lo = fmaAt(masked(u, 0xF00), x, 48, lo);
    hi = fmaAt(masked(u, 0xF000), x, 56, hi);
    return add(lo, hi);
}

// bytesDot for T tokens.
template <int T>
[[gnu::always_inline]] inline Sums<T> bytesDotT(__m256i c, const Inputs<T>& x, Sums<T> init) {
    // Bytes 0 and 2 follow init in one chain, bytes 1 and 3 form the other. Byte 2 is converted in
    // place, so its value comes out 65536 times too large and its input has to make up for that.
    const Sums<T> lo = fmaAt(masked(c, 0xFF0000), x, 16, fmaAt(masked(c, 0xFF), x, 0, init));
    // Byte 3 is shifted down instead of masked: in place it would hold the sign bit. The logical
    // shift leaves the byte alone in its lane, as its plain value with no position factor, but
    // unlike a mask it also keeps any stray bits above a narrower code.
    const Sums<T> hi = fmaAt(_mm256_cvtepi32_ps(_mm256_srli_epi32(c, 24)), x, 24,
                             fmaAt(masked(c, 0xFF00), x, 8, zeros<T>()));
    return add(lo, hi);
}

// levelsDot for T tokens.
template <int T>
[[gnu::always_inline]] inline Sums<T> levelsDotT(__m128i lo, __m128i hi, const Inputs<T>& x) {
    // Sign-extends only the low eight bytes of its argument, which is why the upper halves of lo
    // and hi are moved down by eight bytes before they are passed in.
    const auto wide = [](__m128i v) { return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(v)); };
    // The levels are plain signed integers, so no position factor arises. lo meets inputs 0..15
    // and hi inputs 16..31, eight at a time, and both chains start with a plain product instead of
    // a sum with zero.
    const Sums<T> a = fmaAt(wide(hi), x, 16, mulAt(wide(lo), x, 0));
    const Sums<T> b =
        fmaAt(wide(_mm_srli_si128(hi, 8)), x, 24, mulAt(wide(_mm_srli_si128(lo, 8)), x, 8));
    return add(a, b);
}

// ---- The 32-element kinds ----------------------------------------------------------------

// Each kind's step for T tokens, the data flow of its one-token step.
template <class Kind>
struct TokenStep;

template <>
struct TokenStep<Q40Lanes> {
    template <int T>
    [[gnu::always_inline]] static Sums<T> step(const uint8_t* b0, const uint8_t* b1,
                                               const Inputs<T>& x, Sums<T> acc) {
        // The step's 64 nibbles use inputs 0..63; the eight floats after them seed the sum.
        // Because they go in before the scaling, they are multiplied by the block scales together
        // with the products.
        const Sums<T> s = nibblesDotT(pairCodes(b0, b1, 2), x, loadAt(x, 64));
        return fmaBy(s, pairScales(b0, b1), acc);
    }
};

template <>
struct TokenStep<Q41Lanes> {
    template <int T>
    [[gnu::always_inline]] static Sums<T> step(const uint8_t* b0, const uint8_t* b1,
                                               const Inputs<T>& x, Sums<T> acc) {
        // The first four bytes of both blocks, two half floats each, are joined and converted at
        // once, giving scale 0, minimum 0, scale 1, minimum 1 in lanes 0..3. The upper four lanes
        // are undefined after the cast, and the permutations below pick only indices 0..3.
        const __m256 dm = _mm256_castps128_ps256(_mm_cvtph_ps(_mm_unpacklo_epi32(
            _mm_cvtsi32_si128(int(u32At(b0))), _mm_cvtsi32_si128(int(u32At(b1))))));
        // Lanes 0..3 take the values of the first block and lanes 4..7 those of the second,
        // matching the halves of the code sums.
        const __m256 d = _mm256_permutevar8x32_ps(dm, _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2));
        const __m256 m = _mm256_permutevar8x32_ps(dm, _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3));
        const Sums<T> s = nibblesDotT(pairCodes(b0, b1, 4), x, zeros<T>());
        // The scaled code sum is added to acc first and the minimum term second. The minimum has
        // its own factor, so the vector at 64 cannot seed the sum as it does for Q40Lanes.
        return fmaBy(loadAt(x, 64), m, fmaBy(s, d, acc));
    }
};

template <>
struct TokenStep<Q50Lanes> {
    template <int T>
    [[gnu::always_inline]] static Sums<T> step(const uint8_t* b, const uint8_t*, const Inputs<T>& x,
                                               Sums<T> acc) {
        // A step here is a single block of 32 codes, so the second block pointer is ignored. The
        // vector at 32 seeds the sum and is therefore scaled with it.
        const Sums<T> s = bytesDotT(q5Codes(b + 2, b + 6), x, loadAt(x, 32));
        return fmaBy(s, _mm256_set1_ps(halfAt(b)), acc);
    }
};

template <>
struct TokenStep<Q51Lanes> {
    template <int T>
    [[gnu::always_inline]] static Sums<T> step(const uint8_t* b, const uint8_t*, const Inputs<T>& x,
                                               Sums<T> acc) {
        // Two half floats precede the codes, hence the offsets 4 and 8. The sum starts from zero
        // because the vector at 32 is multiplied by the second half float, not by the scale.
        const Sums<T> s = bytesDotT(q5Codes(b + 4, b + 8), x, zeros<T>());
        acc = fmaBy(s, _mm256_set1_ps(halfAt(b)), acc);
        return fmaBy(loadAt(x, 32), _mm256_set1_ps(halfAt(b + 2)), acc);
    }
};

template <>
struct TokenStep<IQ4NLLanes> {
    template <int T>
    [[gnu::always_inline]] static Sums<T> step(const uint8_t* b, const uint8_t*, const Inputs<T>& x,
                                               Sums<T> acc) {
        __m128i lo, hi;
        iq4Levels(b + 2, lo, hi);
        return fmaBy(levelsDotT(lo, hi, x), _mm256_set1_ps(halfAt(b)), acc);
    }
};

// stepRows for T tokens: rows [0, n) over one column slice, token t's value of row i to
// c[t * ldc + i].
template <class Kind, int H, int T>
void stepRowsT(const uint8_t* w, const Inputs<T>& x, size_t blocks, float* c, size_t ldc, size_t n,
               size_t rowBytes, const float (&unscale)[T][2], bool accumulate) {
    // Stands in for the missing second block when a row ends in half a step. Its scale and minimum
    // read as zero, so that half adds nothing. It must be at least as long as a block of any kind
    // that takes two blocks per step.
    alignas(32) static constexpr uint8_t kZeroBlock[32] = {};
    constexpr size_t kB = Kind::kBytes, kN = Kind::kBlocks, kX = kStepFloats<Kind>;
    const size_t steps = blocks / kN;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        // Steps alternate between two accumulators, so that one fused multiply-add need not wait
        // for the one before it. Which step goes where is part of the result's bits.
        Sums<T> acc0 = zeros<T>(), acc1 = zeros<T>();
        size_t t = 0;
        for (; t + 2 <= steps; t += 2) {
            const uint8_t* p = row + t * kN * kB;
            prefetchLines<2 * kN * kB, H>(p + kPrefetchRows * rowBytes);
            acc0 = TokenStep<Kind>::step(p, p + kB, x.at(t * kX), acc0);
            acc1 = TokenStep<Kind>::step(p + kN * kB, p + (kN + 1) * kB, x.at((t + 1) * kX), acc1);
        }
        // A last unpaired whole step goes to acc0, and t moves past it so that the half step below
        // starts at the right block. With 7 blocks, two per step, steps 0 and 1 run in the loop,
        // step 2 runs here, and block 6 is left for acc1 with t = 3.
        if (t < steps) {
            const uint8_t* p = row + t * kN * kB;
            acc0 = TokenStep<Kind>::step(p, p + kB, x.at(t * kX), acc0);
            ++t;
        }
        if (blocks % kN != 0)
            acc1 = TokenStep<Kind>::step(row + t * kN * kB, kZeroBlock, x.at(t * kX), acc1);
        for (int k = 0; k < T; ++k) {
            // The two factors are applied one after the other, since their product may lie outside
            // the range of a float even where the final value does not.
            const float v = qor::simd::hsum8(_mm256_add_ps(acc0.v[k], acc1.v[k])) * unscale[k][0] *
                            unscale[k][1];
            float& out = c[size_t(k) * ldc + i];
            // Without accumulate the old content of c is overwritten unread, so the caller need
            // not clear it; later slices add to what the first one stored.
            out = accumulate ? out + v : v;
        }
    }
}

// Prepared inputs of one token of a step kind: per column slice its steps (rowsSteps' stack
// buffer), the slices one after the other, then the two unscale factors of every slice.
template <class Kind>
struct StepTokens {
    // Slices must hold whole steps, because the code below finds a slice's inputs with b0 /
    // Kind::kBlocks; a slice starting in mid-step would share a step with its neighbour.
    static constexpr size_t kSliceBlocks = kSliceCols / 32;
    static_assert(kSliceBlocks % Kind::kBlocks == 0, "slices of whole steps");

    // Rounds up, so a half step still gets room for its inputs: 5 blocks at two per step need 3
    // steps.
    static size_t steps(size_t blocks) { return (blocks + Kind::kBlocks - 1) / Kind::kBlocks; }
    static size_t slices(size_t blocks) { return (blocks + kSliceBlocks - 1) / kSliceBlocks; }
    // The size is rounded up to 16 floats, 64 bytes, so tokens laid out at this stride keep the
    // alignment of the first one. A need of 74 floats gives (74 + 15) / 16 * 16 = 80.
    static size_t floats(size_t k) {
        const size_t blocks = k / 32;
        return (steps(blocks) * kStepFloats<Kind> + 2 * slices(blocks) + 15) / 16 * 16;
    }

    static void prepare(const float* a, size_t k, float* out) {
        const size_t blocks = k / 32;
        // With fewer than 32 inputs nothing is written; rows takes the same exit and stores zeros
        // without reading the buffer.
        if (blocks == 0) return;
        const SubnormalOperands subnormals;
        // The factors follow the steps of the whole row, not those of one slice, so their place
        // depends on the total block count. tile computes the same address and must change
        // together with this line.
        float* unscale = out + steps(blocks) * kStepFloats<Kind>;
        for (size_t b0 = 0; b0 < blocks; b0 += kSliceBlocks) {
            const size_t nb = blocks - b0 < kSliceBlocks ? blocks - b0 : kSliceBlocks;
            // Each slice has its own exponent e, taken from its own inputs. The inputs are scaled
            // by 2^-e and the row sums are multiplied by 2^e again after the horizontal sum.
            const int e = boundExponent(a + 32 * b0, 32 * nb);
            prepareSteps<Kind>(a + 32 * b0, nb, std::ldexp(1.0f, -e),
                               out + b0 / Kind::kBlocks * kStepFloats<Kind>);
            // 2^e is stored as two factors because it may not fit in one float: 2^200 overflows,
            // 2^100 twice does not. The second exponent is e - e / 2, so odd values come out
            // right: 7 splits into 3 and 4, -5 into -2 and -3.
            unscale[2 * (b0 / kSliceBlocks)] = std::ldexp(1.0f, e / 2);
            unscale[2 * (b0 / kSliceBlocks) + 1] = std::ldexp(1.0f, e - e / 2);
        }
    }

    template <int H, int T>
    static void tile(const uint8_t* w, const float* prepared, size_t stride, size_t blocks,
                     size_t b0, size_t nb, float* c, size_t ldc, size_t n, size_t rowBytes) {
        Inputs<T> x;
        // Gathered per token, since the tokens of a tile were scaled with different exponents
        // although they share the weights.
        float unscale[T][2];
        for (int t = 0; t < T; ++t) {
            const float* p = prepared + size_t(t) * stride;
            x.p[t] = p + b0 / Kind::kBlocks * kStepFloats<Kind>;
            const float* u = p + steps(blocks) * kStepFloats<Kind> + 2 * (b0 / kSliceBlocks);
            unscale[t][0] = u[0], unscale[t][1] = u[1];
        }
        // Only the slice at block 0 overwrites c; the others add. The slice loop in rows must
        // therefore visit slice 0 first.
        stepRowsT<Kind, H, T>(w + b0 * Kind::kBytes, x, nb, c, ldc, n, rowBytes, unscale, b0 > 0);
    }

    static void rows(const uint8_t* w, const float* prepared, size_t stride, size_t m, size_t k,
                     float* c, size_t ldc, size_t n, size_t rowBytes) {
        const size_t blocks = k / 32;
        // A product without a whole block still has to define its output, so the m by n results
        // are set to zero.
        if (blocks == 0) return zeroRows(c, ldc, m, n);
        const SubnormalOperands subnormals;
        // Slices are the outer loop and tokens the inner one, so the same columns of the weights
        // serve all tokens before the next columns are read.
        for (size_t b0 = 0; b0 < blocks; b0 += kSliceBlocks) {
            const size_t nb = blocks - b0 < kSliceBlocks ? blocks - b0 : kSliceBlocks;
            // The weights go to the first-level cache unless the tile's inputs take more than
            // half of it.
            const bool near =
                kBlockTile * nb * kStepFloats<Kind> * sizeof(float) / Kind::kBlocks <= (16 << 10);
            for (size_t t0 = 0; t0 < m; t0 += kBlockTile) {
                const float* p = prepared + t0 * stride;
                float* ct = c + t0 * ldc;
                // An odd last token runs alone: 5 tokens go as 2, 2 and 1. Its result does not
                // depend on the pairing, because the tokens of a tile share codes but no sums.
                if (m - t0 >= 2) {
                    (near ? tile<kHintL1, 2> : tile<kHintL2, 2>)(w, p, stride, blocks, b0, nb, ct,
                                                                 ldc, n, rowBytes);
                } else {
                    (near ? tile<kHintL1, 1> : tile<kHintL2, 1>)(w, p, stride, blocks, b0, nb, ct,
                                                                 ldc, n, rowBytes);
                }
            }
        }
    }

    static constexpr TokenKernel kernel{prepare, rows, floats};
};

// ---- The super-block kinds ---------------------------------------------------------------

template <class Kind>
struct TokenBlock;

// Each token's group scale products, the data flow of Q2KSteps::block.
template <>
struct TokenBlock<Q2KSteps> {
    template <int T>
    [[gnu::always_inline]] static void block(const uint8_t* b, const Inputs<T>& x,
                                             const Inputs<T>& sums, Sums<T> tot[2], Sums<T>& off) {
        // q2kScales: the scales once, each token's minimum terms. (Written again rather than
        // shared, so that the code of the one-token kernels, AVX-512 among them, stays as it
        // is: moving the minimum terms out of q2kScales' loop changed their schedule.)
        __m256 dl[2];
        // Each of the first 16 bytes packs a group's scale in the low nibble and its minimum in
        // the high one. The 16-bit shift drags in bits of the neighbouring byte, which the mask
        // with 15 removes.
        const __m128i sc = load128(b), m = _mm_set1_epi8(15);
        const __m128i lo = _mm_and_si128(sc, m), hi = _mm_and_si128(_mm_srli_epi16(sc, 4), m);
        const __m256 d = _mm256_set1_ps(halfAt(b + 80)), dmin = _mm256_set1_ps(halfAt(b + 82));
        for (int i = 0; i < 2; ++i) {
            // The widening below reads only the low eight bytes, so for groups 8..15 the upper
            // half is moved down first.
            const __m128i l8 = i ? _mm_unpackhi_epi64(lo, lo) : lo;
            const __m128i h8 = i ? _mm_unpackhi_epi64(hi, hi) : hi;
            dl[i] = _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(l8)));
            const __m256 ml = _mm256_mul_ps(dmin, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(h8)));
            for (int t = 0; t < T; ++t)
                off.v[t] = _mm256_fmadd_ps(ml, _mm256_loadu_ps(sums.p[t] + 8 * i), off.v[t]);
        }
        // Each half is 32 bytes, holding 128 codes of two bits. A pass of s takes one code from
        // each byte, 32 in all.
        for (int h = 0; h < 2; ++h) {
            const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 16 + 32 * h));
            const __m256i u = _mm256_srli_epi32(q, 16);
            for (int s = 0; s < 4; ++s) {
                // Inputs lie in the order the codes are visited, 32 per pass: h = 1, s = 2 starts
                // at 32 * 6 = 192.
                const size_t xv = 32 * (4 * h + s);
                // For s = 2 the masks are 0x30 and 0x3000, the same field of bytes 0 and 1;
                // applied to u they reach bytes 2 and 3. The codes stay 4^s times too large, which
                // the inputs must offset.
                const uint32_t m0 = 3u << (2 * s), m1 = m0 << 8;
                const Sums<T> a =
                    fmaAt(masked(u, m0), x, xv + 16, fmaAt(masked(q, m0), x, xv, zeros<T>()));
                const Sums<T> c =
                    fmaAt(masked(u, m1), x, xv + 24, fmaAt(masked(q, m1), x, xv + 8, zeros<T>()));
                // Even passes go to tot[0] and odd ones to tot[1]. The 32 codes of a pass belong
                // to two groups, so the factor holds two scales, not one.
                tot[s & 1] = fmaBy(add(a, c), groupPair(dl[h], s), tot[s & 1]);
            }
        }
    }
};

template <>
struct TokenBlock<Q3KSteps> {
    template <int T>
    [[gnu::always_inline]] static void block(const uint8_t* b, const Inputs<T>& x,
                                             const Inputs<T>& sums, Sums<T> tot[2], Sums<T>& off) {
        __m256 dl[2];
        // q3kScales, each token's offset terms from the same scales.
        __m256 none = _mm256_setzero_ps();
        // Called for the scales in dl. The offset sum it also builds, for the first token only,
        // lands in none and is not read; the loop below forms that sum for each token, the first
        // included.
        q3kScales(b, sums.p[0], dl, none);
        for (int t = 0; t < T; ++t) {
            // The offset is the same for all codes, so it needs no minimum of its own: the group
            // scale times the prepared input sum is enough. superBlockRowsT subtracts the total.
            off.v[t] = _mm256_fmadd_ps(dl[0], _mm256_loadu_ps(sums.p[t]), off.v[t]);
            off.v[t] = _mm256_fmadd_ps(dl[1], _mm256_loadu_ps(sums.p[t] + 8), off.v[t]);
        }
        const __m256i three = _mm256_set1_epi8(3), four = _mm256_set1_epi8(4);
        // 32 bytes with the third bit of all 256 codes: bit v of a byte belongs to code vector v =
        // 4 * h + s.
        const __m256i hm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        for (int h = 0; h < 2; ++h) {
            const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 + 32 * h));
            for (int s = 0; s < 4; ++s) {
                // Brings bit v to bit 2: v = 5 shifts right by 3, v = 0 left by 2, v = 2 not at
                // all. Bits that cross into the other byte of a 16-bit lane are dropped by the
                // mask with four.
                const __m256i hb = 4 * h + s >= 2 ? _mm256_srli_epi16(hm, 4 * h + s - 2)
                                                  : _mm256_slli_epi16(hm, 2 - (4 * h + s));
                const __m256i c =
                    _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q, 2 * s), three),
                                    _mm256_and_si256(hb, four));
                // bytesDotT takes byte 3 without a mask, so the codes must be clean; the two masks
                // above leave values 0..7 in every byte.
                const Sums<T> sum = bytesDotT(c, x.at(32 * (4 * h + s)), zeros<T>());
                tot[s & 1] = fmaBy(sum, groupPair(dl[h], s), tot[s & 1]);
            }
        }
    }
};

template <>
struct TokenBlock<IQ4XSSteps> {
    template <int T>
    [[gnu::always_inline]] static void block(const uint8_t* b, const Inputs<T>& x, const Inputs<T>&,
                                             Sums<T> tot[2], Sums<T>&) {
        alignas(32) float dl[8];
        // One scale for each group of 32 codes, eight in a block. The levels are signed and need
        // no offset, so this kind ignores the input sums and leaves off at zero.
        IQ4XSSteps::scales(b, dl);
        for (int g = 0; g < 8; ++g) {
            __m128i lo, hi;
            // Eight bytes precede the codes, then each group takes 16 bytes, two codes to a byte.
            iq4Levels(b + 8 + 16 * g, lo, hi);
            const Sums<T> sum = levelsDotT(lo, hi, x.at(32 * g));
            tot[g & 1] = fmaBy(sum, _mm256_broadcast_ss(dl + g), tot[g & 1]);
        }
    }
};

// superBlockRows for a tile of T tokens.
template <class Kind, int H, int T>
void superBlockRowsT(const uint8_t* w, const Slice* s, size_t n, size_t rowBytes, float* c,
                     size_t ldc) {
    // Input sums per super-block, the stride that keeps sums in step with x: groups of 16 codes
    // give 16 sums for 256 inputs.
    constexpr size_t kGroups = 256 / Kind::kGroup;
    // Taken from the first token, so the slices of a tile must cover the same columns.
    const size_t blocks = s[0].blocks;
    Inputs<T> x, sums;
    for (int t = 0; t < T; ++t) x.p[t] = s[t].x, sums.p[t] = s[t].sums;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        Sums<T> tot[2] = {zeros<T>(), zeros<T>()}, off = zeros<T>();
        for (size_t b = 0; b < blocks; ++b) {
            const uint8_t* blk = row + Kind::kBytes * b;
            prefetchLines<Kind::kBytes, H>(blk + kPrefetchRows * rowBytes);
            TokenBlock<Kind>::block(blk, x.at(256 * b), sums.at(kGroups * b), tot, off);
        }
        for (int t = 0; t < T; ++t) {
            // Only the dot product is multiplied by the unscale factors. off is subtracted as it
            // is, so the input sums must be in the scale of the original inputs, not of the
            // rearranged ones.
            const float v = qor::simd::hsum8(_mm256_add_ps(tot[0].v[t], tot[1].v[t])) *
                                s[t].unscale1 * s[t].unscale2 -
                            qor::simd::hsum8(off.v[t]);
            float& out = c[size_t(t) * ldc + i];
            out = s[t].accumulate ? out + v : v;
        }
    }
}

// Tiles of up to kBlockTile tokens (tokenRows hands out up to kTileTokens: they go in pairs).
template <class Kind>
void superBlockTile(const uint8_t* w, const Slice* s, int tokens, size_t n, size_t rowBytes,
                    float* c, size_t ldc) {
    // Judged once, for a full pair, so a token left over uses the same cache level as the pairs
    // before it.
    const bool near = s[0].blocks * kBlockTile <= kNearBlocks;
    for (int t0 = 0; t0 < tokens; t0 += int(kBlockTile)) {
        const Slice* st = s + t0;
        float* ct = c + size_t(t0) * ldc;
        if (tokens - t0 >= 2) {
            (near ? superBlockRowsT<Kind, kHintL1, 2>
                  : superBlockRowsT<Kind, kHintL2, 2>)(w, st, n, rowBytes, ct, ldc);
        } else {
            (near ? superBlockRowsT<Kind, kHintL1, 1>
                  : superBlockRowsT<Kind, kHintL2, 1>)(w, st, n, rowBytes, ct, ldc);
        }
    }
}

template <class Kind>
struct SuperBlockTokens {
    static void prepare(const float* a, size_t k, float* out) {
        // kSumScale goes into the input sums here, so the block kernels can multiply them by the
        // group factors directly.
        prepareToken(Kind::kLayout, a, k, Kind::kGroup, Kind::kSumScale, out);
    }
    static void rows(const uint8_t* w, const float* prepared, size_t stride, size_t m, size_t k,
                     float* c, size_t ldc, size_t n, size_t rowBytes) {
        // tokenRows is given the block and group sizes and superBlockTile as the kernel to run on
        // the slices of a tile.
        tokenRows(prepared, stride, m, k, w, c, ldc, n, rowBytes, Kind::kBytes, Kind::kGroup,
                  superBlockTile<Kind>);
    }
    // The third entry is null, where the step kinds supply their own buffer size; users of the
    // table have to handle both cases.
    static constexpr TokenKernel kernel{prepare, rows, nullptr};
};

// ---- Q8_0 --------------------------------------------------------------------------------

// rowsBlocks<Q80Rows> for T tokens, from the inputs as they are (copied once per product).
template <int T>
void q80RowsT(const uint8_t* w, const Inputs<T>& a, float* c, size_t ldc, size_t k, size_t n,
              size_t rowBytes) {
    const size_t blocks = k / 32;
    // Adds one block of 34 bytes, a half-float scale and 32 signed codes. The products form a
    // single chain and are scaled once at the end.
    auto dot = [](const uint8_t* b, const Inputs<T>& x, Sums<T> acc) {
        __m256 v[4];
        bytesToFloats(reinterpret_cast<const int8_t*>(b + 2), v);
        Sums<T> t = mulAt(v[0], x, 0);
        t = fmaAt(v[1], x, 8, t);
        t = fmaAt(v[2], x, 16, t);
        t = fmaAt(v[3], x, 24, t);
        return fmaBy(t, _mm256_set1_ps(halfAt(b)), acc);
    };
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* row = w + i * rowBytes;
        Sums<T> acc0 = zeros<T>(), acc1 = zeros<T>();
        size_t b = 0;
        for (; b + 2 <= blocks; b += 2) {
            acc0 = dot(row + b * 34, a.at(32 * b), acc0);
            acc1 = dot(row + (b + 1) * 34, a.at(32 * (b + 1)), acc1);
        }
        // An odd last block joins acc0, as the next turn of the loop would have done.
        if (b < blocks) acc0 = dot(row + b * 34, a.at(32 * b), acc0);
        // The row is done in one pass without slices or input scaling, so c is overwritten
        // directly. With no whole block the sums are still zero and c gets 0.
        for (int t = 0; t < T; ++t)
            c[size_t(t) * ldc + i] = qor::simd::hsum8(_mm256_add_ps(acc0.v[t], acc1.v[t]));
    }
}

struct Q80Tokens {
    static size_t floats(size_t k) { return (k + 15) / 16 * 16; }
    static void prepare(const float* a, size_t k, float* out) {
        // The values are unchanged; the copy serves the aligned loads of q80RowsT, which the
        // caller's array need not satisfy. Padding past k stays unwritten and is not read, since
        // only whole blocks of 32 are visited.
        std::memcpy(out, a, sizeof(float) * k);
    }
    static void rows(const uint8_t* w, const float* prepared, size_t stride, size_t m, size_t k,
                     float* c, size_t ldc, size_t n, size_t rowBytes) {
        for (size_t t0 = 0; t0 < m; t0 += kBlockTile) {
            const float* p = prepared + t0 * stride;
            if (m - t0 >= 2) {
                q80RowsT<2>(w, Inputs<2>{{p, p + stride}}, c + t0 * ldc, ldc, k, n, rowBytes);
            } else {
                q80RowsT<1>(w, Inputs<1>{{p}}, c + t0 * ldc, ldc, k, n, rowBytes);
            }
        }
    }
    static constexpr TokenKernel kernel{prepare, rows, floats};
};

}  // namespace
}  // namespace qor::ops::detail
