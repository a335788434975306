// Dense CPU kernels of the decoder: matrix-vector products over every weight kind, the same
// product split over worker threads, and RMS normalisation. Free functions over caller-owned
// buffers; the products allocate nothing.
//
// The row kernels are chosen once per process from what the processor offers (AVX-512, else
// AVX2 with FMA and F16C, else portable scalar code). The plug-ins that run them call
// cpuSupportsKernels() first and refuse to start on a processor without AVX2, FMA and F16C.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qor/kernels/tensor_type.h"

namespace qor::ops {

// c[i] = sum over j of W[i][j] * a[j] for i < n; row i starts at byte i * rowBytes of w.
// c is overwritten. Block types read only the first 256 * floor(k / 256) inputs; a row of k
// columns takes tensorType(type)->wholeRowBytes(k) bytes. Returns false, writing nothing, for
// a type without a row kernel (TensorTypeInfo::hasKernel).
bool gemmK(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rowBytes,
           DType type);

// The same result as gemmK; rows are split over up to min(nthreads, 16, hardware threads)
// short-lived threads when nthreads > 1, n > 128 and n * rowBytes >= 8 MiB.
bool gemmKPar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rowBytes,
              DType type, int nthreads);

// Row split of gemmKPar for a processor reporting `hardwareThreads` (0 = unknown): piece p
// computes rows [min(p * chunk, n), min((p + 1) * chunk, n)); the caller's thread takes piece
// 0. One piece means a serial call.
struct RowSplit {
    int pieces;
    size_t chunk;
};
RowSplit gemmKParSplit(size_t n, size_t rowBytes, int nthreads, unsigned hardwareThreads);

// out[i] = x[i] * (1 / sqrt(mean(x^2) + eps)) * w[i]; w may be null, out may equal x.
void rmsNorm(const float* x, const float* w, float* out, size_t n, float eps);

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
KernelIsa activeKernelIsa();  // the level gemmK uses in this process

// gemmK through the row kernels of one level (tests and benchmarks). Returns false without
// writing when that level is not available on this processor or the type has no row kernel.
bool gemmKWith(KernelIsa isa, const uint8_t* w, const float* a, float* c, size_t k, size_t n,
               size_t rowBytes, DType type);

}  // namespace qor::ops
