// Dense CPU kernels of the decoder: matrix-vector products over every weight kind, the same
// product split over the worker pool, the same products for several inputs at once, and RMS
// normalisation. Free functions over caller-owned buffers; the one-input products allocate
// nothing.
//
// The row kernels are chosen once per process from what the processor offers (AVX-512, else
// AVX2 with FMA and F16C, else portable scalar code). The plug-ins that run them call
// cpuSupportsKernels() first and refuse to start on a processor without AVX2, FMA and F16C.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/kernels/nn.h"
#include "qor/kernels/tensor_type.h"

namespace qor::ops {

// c[i] = sum over j of W[i][j] * a[j] for i < n; row i starts at byte i * rowBytes of w.
// c is overwritten. Block types read only the first 256 * floor(k / 256) inputs; a row of k
// columns takes tensorType(type)->wholeRowBytes(k) bytes. Returns false, writing nothing, for
// a type without a row kernel (TensorTypeInfo::hasKernel).
bool gemmK(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rowBytes,
           DType type);

// The same result as gemmK, bit for bit: each row is summed by one thread. With nthreads > 1
// the rows are split (gemmKParSplit) over the calling thread and at most nthreads - 1 workers
// of the process's worker pool.
// Returns false, writing nothing, for a type without a row kernel.
bool gemmKPar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rowBytes,
              DType type, int nthreads);

// One product of a batch: the arguments of gemmK.
struct GemmKJob {
    const uint8_t* w;
    const float* a;
    float* c;
    size_t k, n, rowBytes;
    DType type;
};

// The products of `count` jobs, each with the result of gemmK: the rows of every job split as
// by gemmKPar, and all the pieces handed out in one call of the worker pool, in the order of
// the jobs. For products that do not depend on each other (the projections of one input). A
// job whose type has no row kernel writes nothing.
void gemmKParBatch(const GemmKJob* jobs, size_t count, int nthreads);

// Two products with the same number of rows (a.n == b.n) and an operation on their results, in
// one call of the worker pool: each piece computes rows [lo, hi) of a, then of b, each with the
// bits of gemmK, and then runs then(context, lo, hi), which may read those rows of both results
// (the gating of a feed-forward layer on its gate and up projections). Returns false, writing
// nothing, when the row counts differ or a type has no row kernel.
using RowsDone = void (*)(void* context, size_t lo, size_t hi);
bool gemmKParPair(const GemmKJob& a, const GemmKJob& b, RowsDone then, void* context, int nthreads);

// The products of one matrix with m inputs, input t at a + t * lda and its results at
// c + t * ldc: each result bit for bit that of gemmK with input t alone. Every block of weights
// is read once for all the inputs (the AVX-512 super-block kernels also mask its codes once for
// several inputs; the others run the one-token kernel input after input over rows still in the
// caches, the super-block kinds on inputs prepared once per product). With
// nthreads > 1 the rows are split over the worker pool as by gemmKParSplit, each row counting
// once per input. Returns false, writing nothing, for a type without a row kernel.
bool gemmKTokens(const uint8_t* w, const float* a, size_t lda, float* c, size_t ldc, size_t m,
                 size_t k, size_t n, size_t rowBytes, DType type, int nthreads);

// One matrix of a multi-input batch: the arguments of gemmKTokens but for the input count.
struct GemmKTokensJob {
    const uint8_t* w;
    const float* a;
    size_t lda;
    float* c;
    size_t ldc;
    size_t k, n, rowBytes;
    DType type;
};

// gemmKTokens for `count` jobs of m inputs each, their pieces in one call of the worker pool
// (after one call that prepares the inputs; jobs with the same inputs share them). A job whose
// type has no row kernel writes nothing. `scratch` holds the prepared inputs; it grows to the
// largest batch, and a caller that keeps it between calls allocates only then. gemmKTokens
// allocates its own.
void gemmKParTokens(const GemmKTokensJob* jobs, size_t count, size_t m, int nthreads,
                    std::vector<float>& scratch);

// Weights of one piece of the row split: at least kMinPieceBytes; beyond one piece per
// thread, about kTargetPieceBytes, at most kPiecesPerThread per thread.
constexpr size_t kMinPieceBytes = size_t(32) << 10;
constexpr size_t kTargetPieceBytes = size_t(128) << 10;
constexpr size_t kPiecesPerThread = 8;

// Row split of gemmKPar for a processor reporting `hardwareThreads` (0 = unknown), with
// t = min(nthreads, 16, hardware threads): fewer than t pieces when the weights hold fewer
// than t pieces of kMinPieceBytes, else t times the number of kTargetPieceBytes pieces per
// thread (1 to kPiecesPerThread), at most n; the threads take the pieces as they come. Piece
// p computes rows [p * chunk, min((p + 1) * chunk, n)), none of them empty. One piece means a
// serial call.
struct RowSplit {
    int pieces;
    size_t chunk;
};
RowSplit gemmKParSplit(size_t n, size_t rowBytes, int nthreads, unsigned hardwareThreads);

// out[i] = x[i] * (1 / sqrt(mean(x^2) + eps)) * w[i]; w may be null, out may equal x.
void rmsNorm(const float* x, const float* w, float* out, size_t n, float eps);
// The variant with its statistic in double precision, as the trainer's passes use it: the
// squares added in double in index order, their mean rounded to float, then
// scale = 1 / sqrtf(mean + eps) and out[i] = (x[i] * scale) * w[i]. rmsScaleWide gives the scale.
float rmsScaleWide(const float* x, size_t n, float eps);
void rmsNormWide(const float* x, const float* w, float* out, size_t n, float eps);

// True when the processor and the operating system provide AVX2, FMA and F16C (the baseline
// of the kernels). Otherwise false, with `why` (if not null) naming what is missing.
bool cpuSupportsKernels(std::string* why);

// Instruction-set levels of the row kernels.
enum class KernelIsa : uint8_t {
    Scalar = 0,  // portable reference code, the summation order of the kernel description
    Avx2 = 1,    // AVX2 + FMA + F16C
    Avx512 = 2,  // AVX-512 F/BW/DQ/VL on top of the AVX2 level
};

const char* kernelIsaName(KernelIsa isa);
bool kernelIsaAvailable(KernelIsa isa);
// The level gemmK uses in this process: the best this processor runs, or lower where the
// environment variable QEL_CPU_LEVEL ("scalar", "avx2", "avx512") caps it, read once at start-up
// (an unknown name leaves the best level, with one line on the standard error).
KernelIsa activeKernelIsa();
// The level a name gives (false, `isa` untouched, for an unknown name) and the lower of two.
bool parseKernelIsa(const char* name, KernelIsa* isa);
KernelIsa cappedKernelIsa(KernelIsa best, KernelIsa cap);

// gemmK through the row kernels of one level (tests and benchmarks). Returns false without
// writing when that level is not available on this processor or the type has no row kernel.
bool gemmKWith(KernelIsa isa, const uint8_t* w, const float* a, float* c, size_t k, size_t n,
               size_t rowBytes, DType type);
// attentionHeads (nn.h) through the kernels of one level, likewise; every level gives the bits
// of the portable code.
bool attentionHeadsWith(KernelIsa isa, const float* q, const float* keys, const float* values,
                        float* out, float* scores, const AttentionShape& shape, size_t first,
                        size_t count);
// attentionShared (nn.h) through the kernels of one level, likewise.
bool attentionSharedWith(KernelIsa isa, const float* keys, const float* values,
                         const AttentionShape& shape, const AttentionQueries& queries,
                         float* scores, size_t scoreStride, bool chained = false);
// attentionHeadsChained (nn.h) through the kernels of one level, likewise.
bool attentionHeadsChainedWith(KernelIsa isa, const float* q, const float* keys,
                               const float* values, float* out, float* scores,
                               const AttentionShape& shape, size_t first, size_t count);
// gemmKTokens through the kernels of one level, likewise.
bool gemmKTokensWith(KernelIsa isa, const uint8_t* w, const float* a, size_t lda, float* c,
                     size_t ldc, size_t m, size_t k, size_t n, size_t rowBytes, DType type,
                     int nthreads);

}  // namespace qor::ops
