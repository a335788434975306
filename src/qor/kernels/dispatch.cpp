// gemmK and gemmKPar: the row-kernel tables of every instruction-set level and the choice of
// one of them, made once per process from the processor's features.
#include <thread>
#include <vector>

#include "qor/kernels/ops.h"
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
    if (nthreads <= 1 || n <= 128 || n * rowBytes <= 0x7FFFFF) return RowSplit{1, n};
    const int t = nthreads > 16 ? 16 : nthreads;
    const int pieces =
        hardwareThreads > 0 && hardwareThreads < unsigned(t) ? int(hardwareThreads) : t;
    return RowSplit{pieces, n / size_t(pieces) + 1};
}

void gemmKPar(const uint8_t* w, const float* a, float* c, size_t k, size_t n, size_t rowBytes,
              uint8_t qtype, int nthreads) {
    const RowSplit split =
        gemmKParSplit(n, rowBytes, nthreads, std::thread::hardware_concurrency());
    if (split.pieces <= 1) {
        gemmK(w, a, c, k, n, rowBytes, qtype);
        return;
    }
    auto rows = [&](size_t lo, size_t hi) {
        if (lo < hi) gemmK(w + lo * rowBytes, a, c + lo, k, hi - lo, rowBytes, qtype);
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
}

}  // namespace qor::ops
