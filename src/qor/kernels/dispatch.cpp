// gemmK and gemmKPar: the row-kernel tables of every instruction-set level and the choice of
// one of them, made once per process from the processor's features.
#include <thread>
#include <vector>

#include "qor/kernels/ops.h"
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
    if (nthreads <= 1 || n <= 128 || n * rowBytes <= 0x7FFFFF) return RowSplit{1, n};
    const int t = nthreads > 16 ? 16 : nthreads;
    const int pieces =
        hardwareThreads > 0 && hardwareThreads < unsigned(t) ? int(hardwareThreads) : t;
    return RowSplit{pieces, n / size_t(pieces) + 1};
}

bool gemmKPar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rowBytes,
              DType type, int nthreads) {
    if (!detail::kernelOf(*detail::active().table, type)) return false;
    const RowSplit split =
        gemmKParSplit(n, rowBytes, nthreads, std::thread::hardware_concurrency());
    if (split.pieces <= 1) return gemmK(w, a, c, k, n, rowBytes, type);
    auto rows = [&](size_t lo, size_t hi) {
        if (lo < hi) gemmK(w + lo * rowBytes, a, c + lo, k, hi - lo, rowBytes, type);
    };
    auto bound = [&](size_t p) { return p * split.chunk < n ? p * split.chunk : n; };
    std::vector<std::thread> workers;
    workers.reserve(size_t(split.pieces - 1));
    size_t inlineFrom = size_t(split.pieces);  // pieces whose thread could not be started
    for (size_t p = 1; p < size_t(split.pieces); ++p) {
        const size_t lo = bound(p), hi = bound(p + 1);
        if (lo >= hi) continue;  // an empty range has nothing to write
        try {
            workers.emplace_back(rows, lo, hi);
        } catch (...) {
            inlineFrom = p;
            break;
        }
    }
    rows(0, bound(1));
    for (size_t p = inlineFrom; p < size_t(split.pieces); ++p) rows(bound(p), bound(p + 1));
    for (std::thread& t : workers) t.join();
    return true;
}

}  // namespace qor::ops
