// Row kernels behind qor::ops::gemmK: one function per weight kind and instruction-set level,
// each computing c[0..n) for a whole matrix. Only declarations and internal-linkage helpers
// live here, so translation units built for different instruction sets never share an inline
// definition.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/kernels/tensor_type.h"

namespace qor::ops::detail {

using RowKernel = void (*)(const uint8_t* w, const float* a, float* c, size_t k, size_t n,
                           size_t rowBytes);

struct OrderedRowTable;
struct OrderedTokenRowTable;

// The row kernels of one instruction-set level, indexed by type code (qor::DType); null for a
// type without one: those of gemmK, and the decoded-row-order variant (below), whose products
// for several inputs are null at a level without them.
struct KernelTable {
    RowKernel rows[kDTypeCount];
    const OrderedRowTable* ordered;
    const OrderedTokenRowTable* orderedTokens;
};

// Portable reference code (rows_scalar.cpp): the summation order of the kernel description.
void rowsQ4KScalar(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ5KScalar(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ6KScalar(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ8KScalar(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsF16Scalar(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsF32Scalar(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsBF16Scalar(const uint8_t*, const float*, float*, size_t, size_t, size_t);
// The GGUF block kinds, each block decoded to floats (quant.h, quant_blocks.h) and summed in
// index order.
void rowsQ80Scalar(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ40Scalar(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ41Scalar(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ50Scalar(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ51Scalar(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsIQ4NLScalar(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ2KScalar(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ3KScalar(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsIQ4XSScalar(const uint8_t*, const float*, float*, size_t, size_t, size_t);

// AVX2 + FMA + F16C, dense kinds (rows_dense_avx2.cpp): the same summation order as the
// reference, several rows interleaved.
void rowsF16Avx2(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsF32Avx2(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsBF16Avx2(const uint8_t*, const float*, float*, size_t, size_t, size_t);

// AVX2 + FMA + F16C, super-block kinds (rows_kquant_avx2.cpp): codes decoded in registers and
// summed per group before the group scale is applied (equal to the reference up to rounding).
// They clear the thread's denormals-are-zero mode while they run (kquant_layout.h).
void rowsQ4KAvx2(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ5KAvx2(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ6KAvx2(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ8KAvx2(const uint8_t*, const float*, float*, size_t, size_t, size_t);

// AVX-512 F/BW/DQ/VL, super-block kinds (rows_kquant_avx512.cpp), the same scheme.
void rowsQ4KAvx512(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ5KAvx512(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ6KAvx512(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ8KAvx512(const uint8_t*, const float*, float*, size_t, size_t, size_t);

// The GGUF block kinds for AVX2 + FMA + F16C and for AVX-512 (rows_blocks_simd.h): codes
// decoded in registers, summed per group before the group scale is applied (equal to the
// reference up to rounding). All but Q8_0 read rearranged inputs and clear the thread's
// denormals-are-zero mode while they run, as the super-block kinds do.
void rowsQ80Avx2(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ40Avx2(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ41Avx2(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ50Avx2(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ51Avx2(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsIQ4NLAvx2(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ2KAvx2(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ3KAvx2(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsIQ4XSAvx2(const uint8_t*, const float*, float*, size_t, size_t, size_t);

void rowsQ80Avx512(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ40Avx512(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ41Avx512(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ50Avx512(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ51Avx512(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsIQ4NLAvx512(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ2KAvx512(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsQ3KAvx512(const uint8_t*, const float*, float*, size_t, size_t, size_t);
void rowsIQ4XSAvx512(const uint8_t*, const float*, float*, size_t, size_t, size_t);

// The two inner loops of attention for one query head, per instruction-set level, each with
// the bits of the portable code:
//   scores: scores[t] = dot4(q, keys + t * stride, hd) * scale for t in [first, T), -1e30
//           before first;
//   mix:    out[d] = sum over t in order of p[t] * (values + t * stride)[d], each product
//           rounded before its addition, t with p[t] == 0 skipped; out is written whole;
//   chainMix: out[d] = the fused multiply-add chain over t in order of p[t] and
//           (values + t * stride)[d] from 0, no t skipped; out is written whole;
//   mixMore, chainMixMore: the same sums going on from the values in out.
//   scoresQuad (null: none): scores of four queries q[h] over the same keys into scores[h],
//           each with the bits of scores, for hd <= kQuadMaxDim.
using AttentionMixFn = void (*)(const float* p, const float* values, size_t stride, size_t hd,
                                size_t T, float* out);
constexpr size_t kQuadMaxDim = 256;
struct AttentionKernel {
    void (*scores)(const float* q, const float* keys, size_t stride, size_t hd, size_t first,
                   size_t T, float scale, float* scores);
    AttentionMixFn mix, chainMix, mixMore, chainMixMore;
    void (*scoresQuad)(const float* const q[4], const float* keys, size_t stride, size_t hd,
                       size_t first, size_t T, float scale, float* const scores[4]);
    // mixPair (null: none): mix (more: mixMore) of two weightings of the same values.
    void (*mixPair)(const float* p0, const float* p1, const float* values, size_t stride, size_t hd,
                    size_t T, float* out0, float* out1, bool more);
};
void attentionScoresScalar(const float*, const float*, size_t, size_t, size_t, size_t, float,
                           float*);
void attentionMixScalar(const float*, const float*, size_t, size_t, size_t, float*);
void attentionScoresAvx2(const float*, const float*, size_t, size_t, size_t, size_t, float, float*);
void attentionMixAvx2(const float*, const float*, size_t, size_t, size_t, float*);
void attentionChainMixScalar(const float*, const float*, size_t, size_t, size_t, float*);
void attentionChainMixAvx2(const float*, const float*, size_t, size_t, size_t, float*);
void attentionMixMoreScalar(const float*, const float*, size_t, size_t, size_t, float*);
void attentionChainMixMoreScalar(const float*, const float*, size_t, size_t, size_t, float*);
void attentionMixMoreAvx2(const float*, const float*, size_t, size_t, size_t, float*);
void attentionChainMixMoreAvx2(const float*, const float*, size_t, size_t, size_t, float*);
void attentionMixPairAvx2(const float*, const float*, const float*, size_t, size_t, size_t, float*,
                          float*, bool);
void attentionScoresQuadAvx2(const float* const[4], const float*, size_t, size_t, size_t, size_t,
                             float, float* const[4]);

// Columns whose rearranged inputs one pass of the vector super-block kernels keeps on the
// stack; wider matrices are processed in column slices of this size.
constexpr size_t kSliceCols = 8192;

// Tokens whose products one pass of the multi-token kernels computes side by side.
constexpr size_t kTileTokens = 4;

// Multi-token kernels of the super-block kinds: the inputs of every token are prepared once
// (preparedFloats(k) floats, from a 64-byte boundary), then any range of rows is computed for
// m tokens at once, token t's prepared inputs at prepared + t * stride and its results at
// c + t * ldc, each with the bits of the one-token kernel. Null members: no such kernel; a null
// `floats` (the prepared floats of a token for k columns): preparedFloats(k).
struct TokenKernel {
    void (*prepare)(const float* a, size_t k, float* out);
    void (*rows)(const uint8_t* w, const float* prepared, size_t stride, size_t m, size_t k,
                 float* c, size_t ldc, size_t n, size_t rowBytes);
    size_t (*floats)(size_t k);
};

struct TokenKernelTable {
    TokenKernel kinds[kDTypeCount];
};

namespace {
// The rearranged inputs, 16 group sums per super-block and two factors per column slice, in
// whole 64-byte lines.
constexpr size_t preparedFloats(size_t k) {
    const size_t blocks = k / 256, slices = (blocks + kSliceCols / 256 - 1) / (kSliceCols / 256);
    return (272 * blocks + 2 * slices + 15) / 16 * 16;
}
}  // namespace

// Multi-token kernels (rows_kquant_avx512.cpp, rows_kquant_avx2.cpp), indexed by type code. At
// the AVX2 level Q4_K runs tiles of two tokens; Q5_K, Q6_K and Q8_K share only the prepared
// inputs and run the one-token rows token after token.
extern const TokenKernelTable kAvx512Tokens;
extern const TokenKernelTable kAvx2Tokens;
// The GGUF block kinds at the AVX2 level (rows_blocks_avx2.cpp, rows_blocks_tokens.h): tiles of
// two tokens.
extern const TokenKernelTable kAvx2BlockTokens;

// Row products in the decoded-row order (rows_ordered_*.cpp): each row's value is exactly that
// of decoding the row to floats (TensorTypeInfo::decodeRow) and then
//   dotAdd: summing in two 8-lane accumulators (a chain in index order for a width that is no
//           multiple of 8), added to out[j];
//   chain:  one fused multiply-add chain over the columns in index order, into out[j];
// with the same bits at every instruction-set level. Indexed by type code; null for a type
// without one.
using OrderedRowsFn = void (*)(const uint8_t* w, size_t rowBytes, size_t cols, const float* x,
                               float* out, size_t n);
struct OrderedRowTable {
    OrderedRowsFn dotAdd[kDTypeCount];
    OrderedRowsFn chain[kDTypeCount];
};
// dotAdd for m inputs at once, where a level has it: input t at x + t * ldx, added into
// out + t * ldo.
using OrderedTokenRowsFn = void (*)(const uint8_t* w, size_t rowBytes, size_t cols, const float* x,
                                    size_t ldx, float* out, size_t ldo, size_t n, size_t m);
struct OrderedTokenRowTable {
    OrderedTokenRowsFn dotAdd[kDTypeCount];
};
extern const OrderedRowTable kScalarOrderedRows;
extern const OrderedRowTable kAvx2OrderedRows;
extern const OrderedRowTable kAvx512OrderedRows;
extern const OrderedTokenRowTable kAvx512OrderedTokenRows;

// The reference forms of one row (rows_ordered_scalar.cpp).
float orderedRefDot(DType type, const uint8_t* row, size_t cols, const float* x);
float orderedRefChain(DType type, const uint8_t* row, size_t cols, const float* x);

// Processor features (cpu_features.cpp, plain code).
struct CpuFeatures {
    bool avx2 = false, fma = false, f16c = false, osAvx = false;
    bool avx512f = false, avx512bw = false, avx512dq = false, avx512vl = false, osAvx512 = false;
};
const CpuFeatures& cpuFeatures();

}  // namespace qor::ops::detail
