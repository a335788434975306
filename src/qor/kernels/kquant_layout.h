// Input rearrangement shared by the vector super-block kernels (internal linkage: every
// translation unit that includes this compiles its own copy for its own instruction set).
//
// The vector kernels read weight codes as 32-bit lanes, several codes per lane, isolate a code
// with a mask and convert the masked lane to a float: a code at bit p <= 23 - width becomes
// code * 2^p exactly, one conversion per vector of codes. (Reading the masked lane as the bits
// of a subnormal float instead saves the conversion, but Intel processors take a slow path of
// about 150 cycles for every subnormal operand of a multiply-add: measured on Ice Lake, a
// hundred times slower.)
//
// Before the rows are visited, the inputs of every super-block are therefore copied into lane
// order and scaled by 2^-p * 2^-E, where 2^E bounds the inputs of the column slice, and the
// sums of the inputs of every scale group are taken, so that the group minimums and code
// offsets are applied once per group. Every product is then code * a * 2^-E, a normal float
// for every input above 2^(E - 100); every row sum is scaled back by 2^E (exact). The scaling
// rounds only inputs far below the float rounding of the sum.
//
// Scaled inputs that are subnormal must not be read as zero, so the kernels run with the
// denormals-are-zero mode of the thread cleared (and restore it).
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "row_kernels.h"

namespace qor::ops::detail {
namespace {

// Lane slot s of a super-block reads input element `element[s]` scaled by `scale[s]`.
struct alignas(32) LaneLayout {
    float scale[256];
    uint8_t element[256];
};

constexpr float pow2(int e) {
    float f = 1.0f;
    for (; e > 0; --e) f *= 2.0f;
    for (; e < 0; ++e) f *= 0.5f;
    return f;
}

// Q4_K / Q5_K style nibble lanes: `lanes` 32-bit lanes per vector, vector v of a super-block
// covers code bytes [4 * lanes * v, 4 * lanes * (v + 1)); nibble j (0..7) of lane i is byte
// 4i + j / 2 of that range, low nibble for even j. Code byte q holds element
// 64 (q / 32) + q % 32 (low nibble) and the same + 32 (high nibble). Nibbles 0..3 of a lane are
// masked in place, nibbles 4..7 after the lane is shifted right by 16, so nibble j sits at bit
// 4 (j % 4).
constexpr LaneLayout nibbleLayout(int lanes) {
    LaneLayout L{};
    int s = 0;
    for (int v = 0; v < 128 / (4 * lanes); ++v) {
        for (int j = 0; j < 8; ++j) {
            for (int i = 0; i < lanes; ++i, ++s) {
                const int q = 4 * lanes * v + 4 * i + j / 2;
                L.element[s] = uint8_t(64 * (q / 32) + q % 32 + (j & 1 ? 32 : 0));
                L.scale[s] = pow2(-4 * (j % 4));
            }
        }
    }
    return L;
}

// Byte lanes for codes assembled one per byte: `lanes` lanes per vector; vector v holds four
// codes per lane (byte m of lane i) whose elements are base(v, i) + 4 (i % 8) + m, where
// base(v, i) = 32 * (v * lanes / 8 + i / 8): the vectors walk the super-block in 32-element
// groups of eight lanes. Byte m sits at bit position[m] when it is masked.
constexpr LaneLayout byteLayout(int lanes, const int (&position)[4]) {
    LaneLayout L{};
    int s = 0;
    for (int v = 0; v < 256 / (4 * lanes); ++v) {
        for (int m = 0; m < 4; ++m) {
            for (int i = 0; i < lanes; ++i, ++s) {
                const int base = 32 * (v * lanes / 8 + i / 8);
                L.element[s] = uint8_t(base + 4 * (i % 8) + m);
                L.scale[s] = pow2(-position[m]);
            }
        }
    }
    return L;
}

// Codes of up to 7 bits: bytes 0..2 masked in place, byte 3 after a shift right by 8.
constexpr int kNarrowBytes[4] = {0, 8, 16, 16};
// The same with byte 3 alone after a shift right by 24 (nothing above its code).
constexpr int kCleanBytes[4] = {0, 8, 16, 0};
// Codes of 8 bits: bytes 0 and 1 masked in place, bytes 2 and 3 after a shift right by 16.
constexpr int kWideBytes[4] = {0, 8, 0, 8};

// One column slice of rearranged inputs, as the row functions see it.
struct Slice {
    const float* x;     // 256 rearranged inputs per super-block
    const float* sums;  // group sums times the kind's factor
    size_t blocks;      // super-blocks in the slice
    float unscale1;     // every row sum of codes * inputs is multiplied by both
    float unscale2;
    bool accumulate;  // add to c instead of overwriting it
};

inline float hsum8(__m256 v) {
    __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    return _mm_cvtss_f32(_mm_add_ss(x, _mm_movehdup_ps(x)));
}

// Rearranges `blocks` super-blocks of inputs, times `f` (a power of two), and sums each group
// of `group` (16 or 32) inputs, times `sumScale`.
inline void prepareInputs(const LaneLayout& L, const float* a, size_t blocks, float f, float* ap,
                          float* sums, int group, float sumScale) {
    const __m256 fv = _mm256_set1_ps(f);
    for (size_t b = 0; b < blocks; ++b) {
        const float* x = a + 256 * b;
        float* y = ap + 256 * b;
        for (int s = 0; s < 256; s += 8) {
            const __m256i idx = _mm256_cvtepu8_epi32(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(L.element + s)));
            const __m256 v = _mm256_mul_ps(_mm256_i32gather_ps(x, idx, 4), fv);
            _mm256_store_ps(y + s, _mm256_mul_ps(v, _mm256_load_ps(L.scale + s)));
        }
        const int groups = 256 / group;
        for (int g = 0; g < groups; ++g) {
            const float* xg = x + g * group;
            __m256 t = _mm256_add_ps(_mm256_loadu_ps(xg), _mm256_loadu_ps(xg + 8));
            if (group == 32) {
                t = _mm256_add_ps(
                    t, _mm256_add_ps(_mm256_loadu_ps(xg + 16), _mm256_loadu_ps(xg + 24)));
            }
            sums[b * groups + g] = hsum8(t) * sumScale;
        }
    }
}

// E with |a[j]| < 2^E for the finite inputs, within [-100, 126] (0 when all are zero); count
// is a multiple of 32.
inline int boundExponent(const float* a, size_t count) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 largest = _mm256_set1_ps(3.4028235e38f);
    __m256 m[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
    for (size_t j = 0; j < count; j += 32) {
        for (int u = 0; u < 4; ++u) {
            const __m256 v = _mm256_and_ps(_mm256_loadu_ps(a + j + 8 * u), magnitude);
            // Infinities and NaNs compare false and count as 0.
            m[u] = _mm256_max_ps(m[u], _mm256_and_ps(v, _mm256_cmp_ps(v, largest, _CMP_LE_OQ)));
        }
    }
    __m256 t = _mm256_max_ps(_mm256_max_ps(m[0], m[1]), _mm256_max_ps(m[2], m[3]));
    __m128 x = _mm_max_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    x = _mm_max_ps(x, _mm_movehl_ps(x, x));
    const float mx = _mm_cvtss_f32(_mm_max_ss(x, _mm_movehdup_ps(x)));
    if (mx == 0.0f) return 0;
    int e = 0;
    std::frexp(mx, &e);
    return e < -100 ? -100 : (e > 126 ? 126 : e);
}

// Clears the denormals-are-zero mode of the thread for its lifetime.
class SubnormalOperands {
  public:
    SubnormalOperands() : saved_(_mm_getcsr()) {
        if (saved_ & kDaz) _mm_setcsr(saved_ & ~kDaz);
    }
    ~SubnormalOperands() {
        if (saved_ & kDaz) _mm_setcsr(saved_);
    }
    SubnormalOperands(const SubnormalOperands&) = delete;
    SubnormalOperands& operator=(const SubnormalOperands&) = delete;

  private:
    static constexpr unsigned kDaz = 0x40;
    unsigned saved_;
};

using SliceRows = void (*)(const uint8_t* w, const Slice& s, size_t n, size_t rowBytes, float* c);

// Weights are fetched ahead into the first-level cache, unless the rearranged inputs of a slice
// take more than half of it (16 KiB, 16 super-blocks): then they go to the second level, where
// they do not evict the inputs (measured on 2048 x 5632 against 5632 x 2048).
constexpr size_t kNearBlocks = 16;

template <SliceRows near, SliceRows far>
inline void byPrefetch(const uint8_t* w, const Slice& s, size_t n, size_t rowBytes, float* c) {
    (s.blocks > kNearBlocks ? far : near)(w, s, n, rowBytes, c);
}

// Rows of one column slice for `tokens` tokens, 1 to kTileTokens, each with its own slice of
// inputs: the value of row i for token t goes to c[t * ldc + i].
using TileRows = void (*)(const uint8_t* w, const Slice* s, int tokens, size_t n, size_t rowBytes,
                          float* c, size_t ldc);

// Prepared inputs of one token: the rearranged inputs of the whole super-blocks, then the group
// sums (room for 16 per super-block), then the two unscale factors of every column slice.
inline void prepareToken(const LaneLayout& L, const float* a, size_t k, int group, float sumScale,
                         float* out) {
    const size_t blocks = k / 256, sliceBlocks = kSliceCols / 256, groups = 256 / size_t(group);
    if (blocks == 0) return;
    const SubnormalOperands subnormals;
    float* sums = out + 256 * blocks;
    float* unscale = sums + 16 * blocks;
    for (size_t b0 = 0; b0 < blocks; b0 += sliceBlocks) {
        const size_t nb = blocks - b0 < sliceBlocks ? blocks - b0 : sliceBlocks;
        const int e = boundExponent(a + 256 * b0, 256 * nb);
        const int back = e;
        unscale[2 * (b0 / sliceBlocks)] = std::ldexp(1.0f, back / 2);
        unscale[2 * (b0 / sliceBlocks) + 1] = std::ldexp(1.0f, back - back / 2);
        prepareInputs(L, a + 256 * b0, nb, std::ldexp(1.0f, -e), out + 256 * b0, sums + b0 * groups,
                      group, sumScale);
    }
}

// Bytes of the rearranged inputs that a tile of tokens keeps in the first-level cache while it
// visits the rows: the tile holds as many tokens as fit, 1 to kTileTokens.
constexpr size_t kTileInputBytes = size_t(32) << 10;

// The slices of tokens t0 .. t0 + tokens - 1 for the column slice of nb super-blocks from b0
// (of `blocks` in all), from inputs prepared by prepareToken `stride` floats apart.
inline void tileSlices(const float* prepared, size_t stride, size_t t0, size_t tokens,
                       size_t blocks, size_t b0, size_t nb, int group, Slice* s) {
    const size_t groups = 256 / size_t(group), slice = b0 / (kSliceCols / 256);
    for (size_t t = 0; t < tokens; ++t) {
        const float* p = prepared + (t0 + t) * stride;
        const float* unscale = p + 272 * blocks + 2 * slice;
        s[t] =
            Slice{p + 256 * b0, p + 256 * blocks + b0 * groups, nb, unscale[0], unscale[1], b0 > 0};
    }
}

// The products of a matrix without whole super-blocks: zero for every token.
inline void zeroRows(float* c, size_t ldc, size_t m, size_t n) {
    for (size_t t = 0; t < m; ++t) {
        for (size_t i = 0; i < n; ++i) c[t * ldc + i] = 0.0f;
    }
}

// The rows of every token from inputs prepared by prepareToken, `stride` floats apart: per
// column slice, the tokens in tiles, each tile over all n rows.
inline void tokenRows(const float* prepared, size_t stride, size_t m, size_t k, const uint8_t* w,
                      float* c, size_t ldc, size_t n, size_t rowBytes, size_t blockBytes, int group,
                      TileRows rows) {
    const size_t blocks = k / 256, sliceBlocks = kSliceCols / 256;
    if (blocks == 0) return zeroRows(c, ldc, m, n);
    const SubnormalOperands subnormals;
    for (size_t b0 = 0; b0 < blocks; b0 += sliceBlocks) {
        const size_t nb = blocks - b0 < sliceBlocks ? blocks - b0 : sliceBlocks;
        const size_t fit = kTileInputBytes / (nb * 256 * sizeof(float));
        const size_t tile = fit < 1 ? 1 : fit > kTileTokens ? kTileTokens : fit;
        for (size_t t0 = 0; t0 < m; t0 += tile) {
            const size_t tokens = m - t0 < tile ? m - t0 : tile;
            Slice s[kTileTokens];
            tileSlices(prepared, stride, t0, tokens, blocks, b0, nb, group, s);
            rows(w + b0 * blockBytes, s, int(tokens), n, rowBytes, c + t0 * ldc, ldc);
        }
    }
}

// The super-blocks [first, end) of a slice that one pass over the rows visits. A slice whose
// inputs for a tile of tokens do not fit the first-level cache is visited in several parts;
// between them the accumulators of every row stay in `state` (a kernel's own number of floats
// per row and token), so that each accumulator sees the operations of a single pass in their
// order.
struct Part {
    size_t first, end;
    float* state;
    bool resume;   // the accumulators start from state
    bool suspend;  // they go back to state instead of into c
};

using PartRows = void (*)(const uint8_t* w, const Slice* s, int tokens, size_t n, size_t rowBytes,
                          float* c, size_t ldc, const Part& part);

// tokenRows with full tiles on every width: per column slice, the tokens in tiles of Tile, each
// tile over all n rows once per part of PartBlocks super-blocks, its accumulators (StateFloats
// per row and token) kept between the parts in a buffer of the calling thread.
template <size_t Tile, size_t PartBlocks, size_t StateFloats>
inline void tokenRowsInParts(const float* prepared, size_t stride, size_t m, size_t k,
                             const uint8_t* w, float* c, size_t ldc, size_t n, size_t rowBytes,
                             size_t blockBytes, int group, PartRows rows) {
    static_assert(Tile * StateFloats % 16 == 0, "whole lines of state per row");
    const size_t blocks = k / 256, sliceBlocks = kSliceCols / 256;
    if (blocks == 0) return zeroRows(c, ldc, m, n);
    const SubnormalOperands subnormals;
    struct alignas(64) Line {
        float v[16];
    };
    static thread_local std::vector<Line> state;
    for (size_t b0 = 0; b0 < blocks; b0 += sliceBlocks) {
        const size_t nb = blocks - b0 < sliceBlocks ? blocks - b0 : sliceBlocks;
        const size_t parts = (nb + PartBlocks - 1) / PartBlocks;
        if (parts > 1 && state.size() < n * Tile * StateFloats / 16)
            state.resize(n * Tile * StateFloats / 16);
        for (size_t t0 = 0; t0 < m; t0 += Tile) {
            const size_t tokens = m - t0 < Tile ? m - t0 : Tile;
            Slice s[Tile];
            tileSlices(prepared, stride, t0, tokens, blocks, b0, nb, group, s);
            for (size_t q = 0; q < parts; ++q) {
                const size_t first = q * PartBlocks;
                const Part part{first, first + PartBlocks < nb ? first + PartBlocks : nb,
                                reinterpret_cast<float*>(state.data()), q > 0, q + 1 < parts};
                rows(w + b0 * blockBytes, s, int(tokens), n, rowBytes, c + t0 * ldc, ldc, part);
            }
        }
    }
}

// Visits the super-blocks in column slices that fit the stack buffers. `rows(w, slice, n,
// rowBytes, c)` computes the slice's share of every row.
template <typename Rows>
inline void sliced(const LaneLayout& L, const uint8_t* w, const float* a, float* c, size_t k,
                   size_t n, size_t rowBytes, size_t blockBytes, int group, float sumScale,
                   Rows rows) {
    const size_t blocks = k / 256;
    if (blocks == 0) {
        for (size_t i = 0; i < n; ++i) c[i] = 0.0f;
        return;
    }
    const SubnormalOperands subnormals;
    alignas(64) float ap[kSliceCols];
    alignas(64) float sums[kSliceCols / 16];
    const size_t sliceBlocks = kSliceCols / 256;
    for (size_t b0 = 0; b0 < blocks; b0 += sliceBlocks) {
        const size_t nb = blocks - b0 < sliceBlocks ? blocks - b0 : sliceBlocks;
        const int e = boundExponent(a + 256 * b0, 256 * nb);
        const int back = e;  // within [-100, 126]: two factors
        const Slice s{
            ap, sums, nb, std::ldexp(1.0f, back / 2), std::ldexp(1.0f, back - back / 2), b0 > 0};
        prepareInputs(L, a + 256 * b0, nb, std::ldexp(1.0f, -e), ap, sums, group, sumScale);
        rows(w + b0 * blockBytes, s, n, rowBytes, c);
    }
}

}  // namespace
}  // namespace qor::ops::detail
