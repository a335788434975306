// gemmK and gemmKPar: the row-kernel tables of every instruction-set level and the choice of
// one of them, made once per process from the processor's features; the row split of gemmKPar
// over the worker pool.
#include <thread>

#include "qor/kernels/ops.h"
#include "qor/kernels/worker_pool.h"
#include "row_kernels.h"

namespace qor::ops {
namespace detail {
namespace {

constexpr KernelTable kScalar = {{rowsQ4KScalar, rowsQ5KScalar, rowsQ6KScalar, rowsQ8KScalar,
                                  rowsF16Scalar, rowsF32Scalar, rowsBF16Scalar, rowsOtherScalar}};
// Kinds 7..254 are Q4_K data; the vector levels give them the Q4_K kernel (equal up to
// rounding to the dequantising reference path).
constexpr KernelTable kAvx2 = {{rowsQ4KAvx2, rowsQ5KAvx2, rowsQ6KAvx2, rowsQ8KAvx2, rowsF16Avx2,
                                rowsF32Avx2, rowsBF16Avx2, rowsQ4KAvx2}};
constexpr KernelTable kAvx512 = {{rowsQ4KAvx512, rowsQ5KAvx512, rowsQ6KAvx512, rowsQ8KAvx512,
                                  rowsF16Avx2, rowsF32Avx2, rowsBF16Avx2, rowsQ4KAvx512}};

const KernelTable& tableOf(KernelIsa isa) {
    switch (isa) {
        case KernelIsa::Avx512:
            return kAvx512;
        case KernelIsa::Avx2:
            return kAvx2;
        default:
            return kScalar;
    }
}

KernelIsa selectIsa() {
    if (kernelIsaAvailable(KernelIsa::Avx512)) return KernelIsa::Avx512;
    if (kernelIsaAvailable(KernelIsa::Avx2)) return KernelIsa::Avx2;
    return KernelIsa::Scalar;
}

struct Active {
    KernelIsa isa;
    const KernelTable* table;
};

const Active& active() {
    static const Active a = [] {
        const KernelIsa isa = selectIsa();
        return Active{isa, &tableOf(isa)};
    }();
    return a;
}

// Filled at start-up, before main.
[[maybe_unused]] const Active& kStartup = active();

inline int slotOf(uint8_t qtype) {
    return qtype <= kWeightBF16 ? qtype : kOtherSlot;
}

}  // namespace
}  // namespace detail

const char* kernelIsaName(KernelIsa isa) {
    switch (isa) {
        case KernelIsa::Scalar:
            return "scalar";
        case KernelIsa::Avx2:
            return "avx2";
        case KernelIsa::Avx512:
            return "avx512";
    }
    return "?";
}

bool kernelIsaAvailable(KernelIsa isa) {
    const detail::CpuFeatures& f = detail::cpuFeatures();
    const bool avx2 = f.avx2 && f.fma && f.f16c && f.osAvx;
    switch (isa) {
        case KernelIsa::Scalar:
            return true;
        case KernelIsa::Avx2:
            return avx2;
        case KernelIsa::Avx512:
            return avx2 && f.avx512f && f.avx512bw && f.avx512dq && f.avx512vl && f.osAvx512;
    }
    return false;
}

KernelIsa activeKernelIsa() {
    return detail::active().isa;
}

size_t weightRowBytes(uint8_t qtype, size_t k) {
    switch (qtype) {
        case kWeightQ5K:
            return k / 256 * 176;
        case kWeightQ6K:
            return k / 256 * 210;
        case kWeightQ8K:
            return k / 256 * 290;
        case kWeightF16:
        case kWeightBF16:
            return 2 * k;
        case kWeightF32:
            return 4 * k;
        case kWeightNone:
            return 0;
        default:
            return k / 256 * 144;
    }
}

void gemmK(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rowBytes,
           uint8_t qtype) {
    if (n == 0) return;
    detail::active().table->rows[detail::slotOf(qtype)](w, a, c, k, n, rowBytes);
}

bool gemmKWith(KernelIsa isa, const uint8_t* w, const float* a, float* c, size_t k, size_t n,
               size_t rowBytes, uint8_t qtype) {
    if (!kernelIsaAvailable(isa)) return false;
    if (n == 0) return true;
    detail::tableOf(isa).rows[detail::slotOf(qtype)](w, a, c, k, n, rowBytes);
    return true;
}

RowSplit gemmKParSplit(size_t n, size_t rowBytes, int nthreads, unsigned hardwareThreads) {
    int t = nthreads > WorkerPool::kMaxThreads ? WorkerPool::kMaxThreads : nthreads;
    if (hardwareThreads > 0 && hardwareThreads < unsigned(t)) t = int(hardwareThreads);
    // Each piece streams at least kMinPieceBytes of weights, so that handing it to a worker
    // costs little next to its work.
    const size_t byBytes = n * rowBytes / kMinPieceBytes;
    if (byBytes < size_t(t)) t = int(byBytes);
    if (t <= 1 || n < 2) return RowSplit{1, n};
    const size_t chunk = (n + size_t(t) - 1) / size_t(t);
    return RowSplit{int((n + chunk - 1) / chunk), chunk};  // no empty piece
}

void gemmKPar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rowBytes,
              uint8_t qtype, int nthreads) {
    if (nthreads <= 1 || n * rowBytes < 2 * kMinPieceBytes) {
        gemmK(w, a, c, k, n, rowBytes, qtype);
        return;
    }
    WorkerPool& pool = WorkerPool::shared();
    const RowSplit split =
        gemmKParSplit(n, rowBytes, nthreads < pool.size() ? nthreads : pool.size(),
                      std::thread::hardware_concurrency());
    if (split.pieces <= 1) {
        gemmK(w, a, c, k, n, rowBytes, qtype);
        return;
    }
    auto rows = [&](int p) {
        const size_t lo = size_t(p) * split.chunk;
        const size_t hi = lo + split.chunk < n ? lo + split.chunk : n;
        gemmK(w + lo * rowBytes, a, c + lo, k, hi - lo, rowBytes, qtype);
    };
    pool.run(split.pieces, rows);
}

}  // namespace qor::ops
