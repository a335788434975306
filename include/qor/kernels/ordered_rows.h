// Row products in the decoded-row order, a variant of the row kernels of gemmK for models whose
// results are fixed by that order (the Qwen3.5 family). Codes are decoded in registers; each
// row's value is exactly that of decoding the row to floats (TensorTypeInfo::decodeRow) and then:
//   rowsDotAdd: the two-accumulator dot product (two 8-lane accumulators take alternate groups
//               of eight columns, the second only in whole 16-column steps; lane sums s reduced
//               as ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7)); for a width that is no
//               multiple of 8 one fused multiply-add chain in index order), added to out[j];
//   rowsSeqDot: one fused multiply-add chain over the columns in index order, into out[j].
// Types: every container type (the vector levels decode F32, F16, BF16, Q8_0, Q4_K, Q5_K and Q6_K
// in registers, the others through the reference); block types need `cols` to be a whole number
// of blocks. The level is the one gemmK runs (activeKernelIsa()); every level gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/kernels/ops.h"
#include "qor/kernels/tensor_type.h"

namespace qor::ops {

// True for the types above.
bool rowTypeSupported(DType type);

// Rows [0, n) of a weight whose row j starts at w + j * rowBytes and holds `cols` elements.
void rowsDotAdd(DType type, const uint8_t* w, size_t rowBytes, size_t cols, const float* x,
                float* out, size_t n);
void rowsSeqDot(DType type, const uint8_t* w, size_t rowBytes, size_t cols, const float* x,
                float* out, size_t n);

// rowsDotAdd for m inputs at once, input t at x + t * ldx added into out + t * ldo: each output
// the bits of rowsDotAdd with that input alone. The rows are taken in blocks that stay in the
// caches while every input passes over them; the AVX-512 level decodes each block of weights
// once for up to four inputs.
void rowsDotAddTokens(DType type, const uint8_t* w, size_t rowBytes, size_t cols, const float* x,
                      size_t ldx, float* out, size_t ldo, size_t n, size_t m);

// The same through one instruction-set level (tests and benchmarks); false, writing nothing,
// when the processor lacks it or the type is not supported.
bool rowsDotAddWith(KernelIsa isa, DType type, const uint8_t* w, size_t rowBytes, size_t cols,
                    const float* x, float* out, size_t n);
bool rowsSeqDotWith(KernelIsa isa, DType type, const uint8_t* w, size_t rowBytes, size_t cols,
                    const float* x, float* out, size_t n);
bool rowsDotAddTokensWith(KernelIsa isa, DType type, const uint8_t* w, size_t rowBytes, size_t cols,
                          const float* x, size_t ldx, float* out, size_t ldo, size_t n, size_t m);

}  // namespace qor::ops
