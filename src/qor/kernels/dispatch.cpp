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

// Indexed by type code: F32, F16, BF16, Q4_0, Q8_0, Q4_K, Q5_K, Q6_K, Q8_K, Q5_0, Q5_1.
constexpr KernelTable kScalar = {{rowsF32Scalar, rowsF16Scalar, rowsBF16Scalar, nullptr, nullptr,
                                  rowsQ4KScalar, rowsQ5KScalar, rowsQ6KScalar, rowsQ8KScalar,
                                  nullptr, nullptr}};
constexpr KernelTable kAvx2 = {{rowsF32Avx2, rowsF16Avx2, rowsBF16Avx2, nullptr, nullptr,
                                rowsQ4KAvx2, rowsQ5KAvx2, rowsQ6KAvx2, rowsQ8KAvx2, nullptr,
                                nullptr}};
constexpr KernelTable kAvx512 = {{rowsF32Avx2, rowsF16Avx2, rowsBF16Avx2, nullptr, nullptr,
                                  rowsQ4KAvx512, rowsQ5KAvx512, rowsQ6KAvx512, rowsQ8KAvx512,
                                  nullptr, nullptr}};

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

// The row kernel of a type in a table; null for a type without one.
inline RowKernel kernelOf(const KernelTable& table, DType type) {
    const unsigned code = unsigned(type);
    return code < kDTypeCount ? table.rows[code] : nullptr;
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

bool gemmK(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rowBytes,
           DType type) {
    const detail::RowKernel rows = detail::kernelOf(*detail::active().table, type);
    if (!rows) return false;
    if (n != 0) rows(w, a, c, k, n, rowBytes);
    return true;
}

bool gemmKWith(KernelIsa isa, const uint8_t* w, const float* a, float* c, size_t k, size_t n,
               size_t rowBytes, DType type) {
    if (!kernelIsaAvailable(isa)) return false;
    const detail::RowKernel rows = detail::kernelOf(detail::tableOf(isa), type);
    if (!rows) return false;
    if (n != 0) rows(w, a, c, k, n, rowBytes);
    return true;
}

RowSplit gemmKParSplit(size_t n, size_t rowBytes, int nthreads, unsigned hardwareThreads) {
    int t = nthreads > WorkerPool::kMaxThreads ? WorkerPool::kMaxThreads : nthreads;
    if (hardwareThreads > 0 && hardwareThreads < unsigned(t)) t = int(hardwareThreads);
    if (t <= 1 || n < 2) return RowSplit{1, n};
    // Pieces of at least kMinPieceBytes, so that handing one to a thread costs little next to
    // its work; with weights enough, several per thread, so that the threads that stream
    // faster take over the work of the slower ones.
    const size_t bytes = n * rowBytes;
    size_t pieces = bytes / kMinPieceBytes;
    if (pieces >= size_t(t)) {
        size_t perThread = bytes / kTargetPieceBytes / size_t(t);
        perThread = perThread < 1 ? 1 : perThread > kPiecesPerThread ? kPiecesPerThread : perThread;
        pieces = size_t(t) * perThread;
    }
    if (pieces > n) pieces = n;
    if (pieces <= 1) return RowSplit{1, n};
    const size_t chunk = (n + pieces - 1) / pieces;
    return RowSplit{int((n + chunk - 1) / chunk), chunk};  // no empty piece
}

bool gemmKPar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rowBytes,
              DType type, int nthreads) {
    if (!detail::kernelOf(*detail::active().table, type)) return false;
    const GemmKJob job{w, a, c, k, n, rowBytes, type};
    gemmKParBatch(&job, 1, nthreads);
    return true;
}

void gemmKParBatch(const GemmKJob* jobs, size_t count, int nthreads) {
    // Jobs are taken kMaxJobs at a time; the pieces of one call are looked up in a small table.
    constexpr size_t kMaxJobs = 8;
    WorkerPool& pool = WorkerPool::shared();
    const int t = nthreads < pool.size() ? nthreads : pool.size();
    if (t <= 1) {
        for (size_t i = 0; i < count; ++i) {
            const GemmKJob& g = jobs[i];
            gemmK(g.w, g.a, g.c, g.k, g.n, g.rowBytes, g.type);
        }
        return;
    }
    static const unsigned hardware = std::thread::hardware_concurrency();
    for (size_t j0 = 0; j0 < count; j0 += kMaxJobs) {
        const size_t m = count - j0 < kMaxJobs ? count - j0 : kMaxJobs;
        const GemmKJob* batch = jobs + j0;
        size_t chunk[kMaxJobs];
        int end[kMaxJobs];  // pieces of jobs 0..i
        int pieces = 0;
        for (size_t i = 0; i < m; ++i) {
            const RowSplit s = gemmKParSplit(batch[i].n, batch[i].rowBytes, t, hardware);
            chunk[i] = s.chunk;
            pieces += batch[i].n > 0 ? s.pieces : 0;
            end[i] = pieces;
        }
        auto rows = [&](int p) {
            size_t i = 0;
            while (p >= end[i]) ++i;
            const GemmKJob& g = batch[i];
            const size_t lo = size_t(p - (i > 0 ? end[i - 1] : 0)) * chunk[i];
            const size_t hi = lo + chunk[i] < g.n ? lo + chunk[i] : g.n;
            gemmK(g.w + lo * g.rowBytes, g.a, g.c + lo, g.k, hi - lo, g.rowBytes, g.type);
        };
        pool.run(pieces, rows);
    }
}

}  // namespace qor::ops
