// Row products over stored weights of every element type the Qwen3.5 model computes with
// (F32, F16, BF16, Q8_0, Q4_K, Q5_K, Q6_K). Codes are decoded in registers; each row's value is
// exactly that of decoding the row to floats (the container library's decoders) and then:
//   rowsDotAdd: dotF32 of the decoded row with x (two 8-lane accumulators), added to out[j];
//   rowsSeqDot: one fused multiply-add chain over the columns in index order, into out[j].
// The instruction-set level is chosen once per process; every level gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/kernels/ops.h"
#include "qor/kernels/tensor_type.h"

namespace qwen35 {

// True for the types above; block types need `cols` to be a whole number of blocks.
bool rowTypeSupported(qor::DType type);

// Rows [0, n) of a weight whose row j starts at w + j * rowBytes and holds `cols` elements.
void rowsDotAdd(qor::DType type, const uint8_t* w, size_t rowBytes, size_t cols, const float* x,
                float* out, size_t n);
void rowsSeqDot(qor::DType type, const uint8_t* w, size_t rowBytes, size_t cols, const float* x,
                float* out, size_t n);

// rowsDotAdd for m inputs at once, input t at x + t * ldx added into out + t * ldo: each
// output the bits of rowsDotAdd with that input alone. The rows are taken in blocks that stay
// in the caches while every input passes over them; the AVX-512 level decodes each block of
// weights once for up to four inputs.
void rowsDotAddTokens(qor::DType type, const uint8_t* w, size_t rowBytes, size_t cols,
                      const float* x, size_t ldx, float* out, size_t ldo, size_t n, size_t m);

// The same through one instruction-set level (tests and benchmarks); false, writing nothing,
// when the processor lacks it or the type is not supported.
bool rowsDotAddWith(qor::ops::KernelIsa isa, qor::DType type, const uint8_t* w, size_t rowBytes,
                    size_t cols, const float* x, float* out, size_t n);
bool rowsSeqDotWith(qor::ops::KernelIsa isa, qor::DType type, const uint8_t* w, size_t rowBytes,
                    size_t cols, const float* x, float* out, size_t n);
bool rowsDotAddTokensWith(qor::ops::KernelIsa isa, qor::DType type, const uint8_t* w,
                          size_t rowBytes, size_t cols, const float* x, size_t ldx, float* out,
                          size_t ldo, size_t n, size_t m);

qor::ops::KernelIsa activeRowIsa();

}  // namespace qwen35
