// Single-precision building blocks of the Qwen3.5 model: bf16 conversion, L2 normalisation,
// softplus (the RMS norm, SiLU and sigmoid are the ops layer's), the row dot product and the
// matrix-vector products built on it, and the gated delta-rule update of one linear-attention head.
//
// Every function works on caller-owned arrays with explicit lengths, keeps no state and checks
// nothing; zero lengths make each a no-op. Sums of squares are formed in double, in index order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/kernels/nn.h"
#include "qor/kernels/ops.h"
#include "qor/kernels/quant/quant.h"

namespace qwen35 {

// bf16 is the upper half of a binary32 value. f32ToBf16 rounds to nearest, ties to even, with
// one rule for every bit pattern (a NaN with a small payload may become an infinity).
using qor::quant::bf16ToF32;
using qor::quant::f32ToBf16;

// The model's RMS norm is the ops layer's variant with the statistic in double:
// y[i] = (x[i] * s) * w[i], s = 1 / sqrtf(mean of squares + eps); y may be x.
inline constexpr auto& rmsNorm = qor::ops::rmsNormWide;

// Its SiLU and sigmoid are the ops layer's: x / (1 + expf(-x)) and 1 / (expf(-x) + 1).
using qor::ops::sigmoid;
using qor::ops::silu;

// y[i] = x[i] above 20, else log1pf(expf(x[i])).
void softplus(const float* x, float* y, size_t n);

// Each of `blocks` blocks of `dim` elements scaled by 1 / sqrtf(sum of squares + eps).
void l2NormBlocks(const float* x, float* y, size_t blocks, size_t dim, float eps);

// The row dot product. When n is a multiple of 8: two 8-lane accumulators take alternate
// groups of 8 products (fused multiply-adds), the second only in whole 16-element steps; their
// lane sums s are reduced as ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7)). Otherwise one
// accumulator in index order with a fused multiply-add per step. 0 for n = 0.
float dotF32(const float* a, const float* b, size_t n);

// out[j] = dot(row j, x) + out[j] for the m rows of n elements of a row-major matrix; rows are
// shared out among up to `threads` threads of the worker pool, each row computed by one of them.
void matvecF32Add(const float* w, const float* x, float* out, size_t m, size_t n, int threads);
void matvecBf16Add(const uint16_t* w, const float* x, float* out, size_t m, size_t n, int threads);

// One head of the gated delta rule over the sv x sv state S (element (i, j) at i * sv + j, i a
// key component, j a value component): S *= expf(g); delta = (v - S^T k) * beta from the decayed
// S; S += k delta^T; v = (S^T q) * scale from the updated S. Every sum is a fused multiply-add
// chain over i ascending. `delta` is caller scratch of sv floats.
void gdnStep(float* S, const float* q, const float* k, float* v, float beta, size_t sv, float g,
             float scale, float* delta);
// The same with its own scratch.
void gdnStep(float* S, const float* q, const float* k, float* v, float beta, size_t sv, float g,
             float scale);

}  // namespace qwen35
