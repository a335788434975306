// Input rearrangement shared by the vector super-block kernels (internal linkage: every
// translation unit that includes this compiles its own copy for its own instruction set).
//
// The vector kernels read weight codes as 32-bit lanes, several codes per lane, and isolate a
// code with a mask instead of a shift; the masked lane converted to float is code * 2^s. Before
// the rows are visited, the inputs of every super-block are therefore copied into lane order
// and scaled by 2^-s (exact), and the sums of the inputs of every scale group are taken, so
// that the group minimums and code offsets are applied once per group.
#pragma once

#include <cstddef>
#include <cstdint>

#include "row_kernels.h"

namespace qor::ops::detail {
namespace {

// Lane slot s of a super-block reads input element `element[s]` scaled by `scale[s]`.
struct LaneLayout {
    uint8_t element[256];
    float scale[256];
};

// Q4_K / Q5_K style nibble lanes: `lanes` 32-bit lanes per vector, vector v of a super-block
// covers code bytes [4 * lanes * v, 4 * lanes * (v + 1)); nibble j (0..7) of lane i is byte
// 4i + j / 2 of that range, low nibble for even j. Code byte q holds element
// 64 (q / 32) + q % 32 (low nibble) and the same + 32 (high nibble).
constexpr LaneLayout nibbleLayout(int lanes, int topNibbleScale) {
    LaneLayout L{};
    int s = 0;
    for (int v = 0; v < 128 / (4 * lanes); ++v) {
        for (int j = 0; j < 8; ++j) {
            for (int i = 0; i < lanes; ++i, ++s) {
                const int q = 4 * lanes * v + 4 * i + j / 2;
                L.element[s] = uint8_t(64 * (q / 32) + q % 32 + (j & 1 ? 32 : 0));
                L.scale[s] = j == 7 && topNibbleScale ? 1.0f : 1.0f / float(1u << (4 * j));
            }
        }
    }
    return L;
}

// Byte lanes for codes assembled one per byte: `lanes` lanes per vector; vector v holds four
// codes per lane (byte m of lane i) whose elements are base(v, i) + 4 (i % 8) + m, where
// base(v, i) = 32 * (v * lanes / 8 + i / 8): the vectors walk the super-block in 32-element
// groups of eight lanes.
constexpr LaneLayout byteLayout(int lanes) {
    LaneLayout L{};
    int s = 0;
    for (int v = 0; v < 256 / (4 * lanes); ++v) {
        for (int m = 0; m < 4; ++m) {
            for (int i = 0; i < lanes; ++i, ++s) {
                const int base = 32 * (v * lanes / 8 + i / 8);
                L.element[s] = uint8_t(base + 4 * (i % 8) + m);
                L.scale[s] = 1.0f / float(1u << (8 * m));
            }
        }
    }
    return L;
}

// Rearranges `blocks` super-blocks of inputs and sums each group of `group` inputs, times
// `sumScale`.
inline void prepareInputs(const LaneLayout& L, const float* a, size_t blocks, float* ap,
                          float* sums, int group, float sumScale) {
    for (size_t b = 0; b < blocks; ++b) {
        const float* x = a + 256 * b;
        float* y = ap + 256 * b;
        for (int s = 0; s < 256; ++s) y[s] = x[L.element[s]] * L.scale[s];
        const int groups = 256 / group;
        for (int g = 0; g < groups; ++g) {
            float t = 0.0f;
            for (int e = 0; e < group; ++e) t += x[g * group + e];
            sums[b * groups + g] = t * sumScale;
        }
    }
}

// Visits the super-blocks in column slices that fit the stack buffers. `rows(w, ap, sums,
// blocks, n, rowBytes, c, accumulate)` computes the slice's share of every row.
template <typename Rows>
inline void sliced(const LaneLayout& L, const uint8_t* w, const float* a, float* c, size_t k,
                   size_t n, size_t rowBytes, size_t blockBytes, int group, float sumScale,
                   Rows rows) {
    const size_t blocks = k / 256;
    if (blocks == 0) {
        for (size_t i = 0; i < n; ++i) c[i] = 0.0f;
        return;
    }
    alignas(64) float ap[kSliceCols];
    alignas(64) float sums[kSliceCols / 16];
    const size_t sliceBlocks = kSliceCols / 256;
    for (size_t b0 = 0; b0 < blocks; b0 += sliceBlocks) {
        const size_t nb = blocks - b0 < sliceBlocks ? blocks - b0 : sliceBlocks;
        prepareInputs(L, a + 256 * b0, nb, ap, sums, group, sumScale);
        rows(w + b0 * blockBytes, ap, sums, nb, n, rowBytes, c, b0 > 0);
    }
}

}  // namespace
}  // namespace qor::ops::detail
