// gemmK and gemmKPar: the row-kernel tables of every instruction-set level and the choice of
// one of them, made once per process from the processor's features; the row split of gemmKPar
// over the worker pool.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "qor/kernels/ops.h"
#include "qor/kernels/ordered_rows.h"
#include "qor/kernels/worker_pool.h"
#include "row_kernels.h"

namespace qor::ops {
namespace detail {
namespace {

// Indexed by type code: F32, F16, BF16, Q4_0, Q8_0, Q4_K, Q5_K, Q6_K, Q8_K, Q5_0, Q5_1, Q4_1,
// Q2_K, Q3_K, IQ4_NL, IQ4_XS.
constexpr KernelTable kScalar = {
    {rowsF32Scalar, rowsF16Scalar, rowsBF16Scalar, rowsQ40Scalar, rowsQ80Scalar, rowsQ4KScalar,
     rowsQ5KScalar, rowsQ6KScalar, rowsQ8KScalar, rowsQ50Scalar, rowsQ51Scalar, rowsQ41Scalar,
     rowsQ2KScalar, rowsQ3KScalar, rowsIQ4NLScalar, rowsIQ4XSScalar},
    &kScalarOrderedRows,
    nullptr};
constexpr KernelTable kAvx2 = {
    {rowsF32Avx2, rowsF16Avx2, rowsBF16Avx2, rowsQ40Avx2, rowsQ80Avx2, rowsQ4KAvx2, rowsQ5KAvx2,
     rowsQ6KAvx2, rowsQ8KAvx2, rowsQ50Avx2, rowsQ51Avx2, rowsQ41Avx2, rowsQ2KAvx2, rowsQ3KAvx2,
     rowsIQ4NLAvx2, rowsIQ4XSAvx2},
    &kAvx2OrderedRows,
    nullptr};
constexpr KernelTable kAvx512 = {
    {rowsF32Avx2, rowsF16Avx2, rowsBF16Avx2, rowsQ40Avx512, rowsQ80Avx512, rowsQ4KAvx512,
     rowsQ5KAvx512, rowsQ6KAvx512, rowsQ8KAvx512, rowsQ50Avx512, rowsQ51Avx512, rowsQ41Avx512,
     rowsQ2KAvx512, rowsQ3KAvx512, rowsIQ4NLAvx512, rowsIQ4XSAvx512},
    &kAvx512OrderedRows,
    &kAvx512OrderedTokenRows};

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

KernelIsa bestIsa() {
    if (kernelIsaAvailable(KernelIsa::Avx512)) return KernelIsa::Avx512;
    if (kernelIsaAvailable(KernelIsa::Avx2)) return KernelIsa::Avx2;
    return KernelIsa::Scalar;
}

// The processor's best level, capped by QEL_CPU_LEVEL (read once, here), so that one machine
// can run every level below its own as whole processes.
KernelIsa selectIsa() {
    const KernelIsa best = bestIsa();
    const char* cap = std::getenv("QEL_CPU_LEVEL");
    if (!cap || !*cap) return best;
    KernelIsa level;
    if (!parseKernelIsa(cap, &level)) {
        std::fprintf(stderr,
                     "qel: QEL_CPU_LEVEL \"%s\" is not scalar, avx2 or avx512; the kernels run "
                     "%s\n",
                     cap, kernelIsaName(best));
        return best;
    }
    return cappedKernelIsa(best, level);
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

// The multi-token kernel of a type at a level; null where the one-token kernels serve.
const TokenKernel* tokenKernelOf(KernelIsa isa, DType type) {
    const unsigned code = unsigned(type);
    if (code >= kDTypeCount) return nullptr;
    const TokenKernel* k = nullptr;
    switch (isa) {
        case KernelIsa::Avx512:
            k = &kAvx512Tokens.kinds[code];
            break;
        case KernelIsa::Avx2:
            k = kAvx2Tokens.kinds[code].prepare ? &kAvx2Tokens.kinds[code]
                                                : &kAvx2BlockTokens.kinds[code];
            break;
        default:
            return nullptr;
    }
    return k->prepare ? k : nullptr;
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

bool parseKernelIsa(const char* name, KernelIsa* isa) {
    for (KernelIsa i : {KernelIsa::Scalar, KernelIsa::Avx2, KernelIsa::Avx512}) {
        if (std::strcmp(name, kernelIsaName(i)) == 0) {
            *isa = i;
            return true;
        }
    }
    return false;
}

KernelIsa cappedKernelIsa(KernelIsa best, KernelIsa cap) {
    return uint8_t(cap) < uint8_t(best) ? cap : best;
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
    int t = WorkerPool::usable(nthreads);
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
    const int t = WorkerPool::usable(nthreads);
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
        pool.run(pieces, rows, t);
    }
}

bool gemmKParPair(const GemmKJob& a, const GemmKJob& b, RowsDone then, void* context,
                  int nthreads) {
    const detail::KernelTable& table = *detail::active().table;
    if (a.n != b.n || !detail::kernelOf(table, a.type) || !detail::kernelOf(table, b.type))
        return false;
    WorkerPool& pool = WorkerPool::shared();
    const int t = WorkerPool::usable(nthreads);
    static const unsigned hardware = std::thread::hardware_concurrency();
    const RowSplit s =
        t > 1 ? gemmKParSplit(a.n, a.rowBytes + b.rowBytes, t, hardware) : RowSplit{1, a.n};
    auto rows = [&](int p) {
        const size_t lo = size_t(p) * s.chunk;
        const size_t hi = lo + s.chunk < a.n ? lo + s.chunk : a.n;
        for (const GemmKJob* g : {&a, &b})
            gemmK(g->w + lo * g->rowBytes, g->a, g->c + lo, g->k, hi - lo, g->rowBytes, g->type);
        then(context, lo, hi);
    };
    if (a.n > 0) pool.run(s.pieces, rows, t);
    return true;
}

namespace {

void parTokens(KernelIsa isa, const GemmKTokensJob* jobs, size_t count, size_t m, int nthreads,
               std::vector<float>& scratch) {
    constexpr size_t kMaxJobs = 8;
    if (m == 0) return;
    WorkerPool& pool = WorkerPool::shared();
    const int t = WorkerPool::usable(nthreads);
    static const unsigned hardware = std::thread::hardware_concurrency();
    const detail::KernelTable& table = detail::tableOf(isa);
    for (size_t j0 = 0; j0 < count; j0 += kMaxJobs) {
        const size_t jm = count - j0 < kMaxJobs ? count - j0 : kMaxJobs;
        const GemmKTokensJob* batch = jobs + j0;
        // Per job: its kernels, where its prepared inputs start (in floats from the aligned
        // start of the scratch) and which preparation makes them.
        struct Plan {
            detail::RowKernel rows = nullptr;
            const detail::TokenKernel* tokens = nullptr;
            size_t offset = 0, stride = 0;
            size_t chunk = 0;
            int end = 0;  // pieces of jobs 0..i
        } plan[kMaxJobs];
        size_t prepJob[kMaxJobs];  // the job whose inputs a preparation makes
        size_t preps = 0, floats = 0;
        for (size_t i = 0; i < jm; ++i) {
            const GemmKTokensJob& g = batch[i];
            Plan& p = plan[i];
            p.rows = detail::kernelOf(table, g.type);
            const detail::TokenKernel* tokens = detail::tokenKernelOf(isa, g.type);
            if (p.rows && tokens) {
                p.tokens = tokens;
                p.stride = tokens->floats ? tokens->floats(g.k) : detail::preparedFloats(g.k);
                size_t same = 0;
                while (same < preps) {
                    const GemmKTokensJob& o = batch[prepJob[same]];
                    if (o.a == g.a && o.lda == g.lda && o.k == g.k &&
                        plan[prepJob[same]].tokens->prepare == p.tokens->prepare) {
                        break;
                    }
                    ++same;
                }
                if (same == preps) {
                    prepJob[preps++] = i;
                    p.offset = floats;
                    floats += m * p.stride;
                } else {
                    p.offset = plan[prepJob[same]].offset;
                }
            }
        }
        // Prepared inputs start on a 64-byte boundary of the scratch.
        if (scratch.size() < floats + 16) scratch.resize(floats + 16);
        const size_t lead = (64 - reinterpret_cast<uintptr_t>(scratch.data()) % 64) % 64 / 4;
        float* prepared = scratch.data() + lead;
        auto prepare = [&](int piece) {
            const size_t p = size_t(piece) / m, token = size_t(piece) % m;
            const GemmKTokensJob& g = batch[prepJob[p]];
            const Plan& pl = plan[prepJob[p]];
            pl.tokens->prepare(g.a + token * g.lda, g.k, prepared + pl.offset + token * pl.stride);
        };
        const int prepPieces = int(preps * m);
        if (t > 1 && prepPieces > 1) {
            pool.run(prepPieces, prepare, t);
        } else {
            for (int p = 0; p < prepPieces; ++p) prepare(p);
        }
        int pieces = 0;
        for (size_t i = 0; i < jm; ++i) {
            const GemmKTokensJob& g = batch[i];
            if (plan[i].rows && g.n > 0) {
                // Split by work: every row counts once per input.
                const RowSplit s = gemmKParSplit(g.n, g.rowBytes * m, t, hardware);
                plan[i].chunk = s.chunk;
                pieces += s.pieces;
            }
            plan[i].end = pieces;
        }
        auto rows = [&](int piece) {
            size_t i = 0;
            while (piece >= plan[i].end) ++i;
            const GemmKTokensJob& g = batch[i];
            const Plan& pl = plan[i];
            const size_t lo = size_t(piece - (i > 0 ? plan[i - 1].end : 0)) * pl.chunk;
            const size_t n = (lo + pl.chunk < g.n ? lo + pl.chunk : g.n) - lo;
            // Blocks of rows of about kTargetPieceBytes, which stay in the caches while every
            // input passes over them.
            const size_t step = g.rowBytes < kTargetPieceBytes ? kTargetPieceBytes / g.rowBytes : 1;
            for (size_t r = lo; r < lo + n; r += step) {
                const size_t rn = lo + n - r < step ? lo + n - r : step;
                const uint8_t* w = g.w + r * g.rowBytes;
                if (pl.tokens) {
                    pl.tokens->rows(w, prepared + pl.offset, pl.stride, m, g.k, g.c + r, g.ldc, rn,
                                    g.rowBytes);
                } else {
                    for (size_t tk = 0; tk < m; ++tk) {
                        pl.rows(w, g.a + tk * g.lda, g.c + tk * g.ldc + r, g.k, rn, g.rowBytes);
                    }
                }
            }
        };
        if (t > 1 && pieces > 1) {
            pool.run(pieces, rows, t);
        } else {
            for (int p = 0; p < pieces; ++p) rows(p);
        }
    }
}

}  // namespace

bool gemmKTokens(const uint8_t* w, const float* a, size_t lda, float* c, size_t ldc, size_t m,
                 size_t k, size_t n, size_t rowBytes, DType type, int nthreads) {
    return gemmKTokensWith(detail::active().isa, w, a, lda, c, ldc, m, k, n, rowBytes, type,
                           nthreads);
}

bool gemmKTokensWith(KernelIsa isa, const uint8_t* w, const float* a, size_t lda, float* c,
                     size_t ldc, size_t m, size_t k, size_t n, size_t rowBytes, DType type,
                     int nthreads) {
    if (!kernelIsaAvailable(isa) || !detail::kernelOf(detail::tableOf(isa), type)) return false;
    const GemmKTokensJob job{w, a, lda, c, ldc, k, n, rowBytes, type};
    std::vector<float> scratch;
    parTokens(isa, &job, 1, m, nthreads, scratch);
    return true;
}

void gemmKParTokens(const GemmKTokensJob* jobs, size_t count, size_t m, int nthreads,
                    std::vector<float>& scratch) {
    parTokens(detail::active().isa, jobs, count, m, nthreads, scratch);
}

// The decoded-row-order variant.
namespace {

// The ordered product of a type at a level; a type without a vector form there runs the
// reference, which gives the same bits.
detail::OrderedRowsFn orderedOf(KernelIsa isa, bool chain, DType type) {
    const unsigned c = unsigned(type);
    const detail::OrderedRowTable& t = *detail::tableOf(isa).ordered;
    const detail::OrderedRowTable& ref = detail::kScalarOrderedRows;
    const detail::OrderedRowsFn f = chain ? t.chain[c] : t.dotAdd[c];
    return f ? f : chain ? ref.chain[c] : ref.dotAdd[c];
}

// Weight bytes of a block of rows that every input passes over while it is in the caches.
constexpr size_t kOrderedTokenBlockBytes = size_t(128) << 10;

void orderedTokens(KernelIsa isa, DType type, const uint8_t* w, size_t rb, size_t cols,
                   const float* x, size_t ldx, float* out, size_t ldo, size_t n, size_t m) {
    const detail::OrderedTokenRowTable* tokens = detail::tableOf(isa).orderedTokens;
    const detail::OrderedTokenRowsFn many = tokens ? tokens->dotAdd[unsigned(type)] : nullptr;
    const detail::OrderedRowsFn one = orderedOf(isa, false, type);
    const size_t step = rb < kOrderedTokenBlockBytes ? kOrderedTokenBlockBytes / rb : 1;
    for (size_t r = 0; r < n; r += step) {
        const size_t rn = n - r < step ? n - r : step;
        if (many) {
            many(w + r * rb, rb, cols, x, ldx, out + r, ldo, rn, m);
        } else {
            for (size_t t = 0; t < m; ++t)
                one(w + r * rb, rb, cols, x + t * ldx, out + t * ldo + r, rn);
        }
    }
}

}  // namespace

bool rowTypeSupported(DType type) {
    return unsigned(type) < kDTypeCount && detail::kScalarOrderedRows.dotAdd[unsigned(type)];
}

void rowsDotAdd(DType type, const uint8_t* w, size_t rowBytes, size_t cols, const float* x,
                float* out, size_t n) {
    if (n) orderedOf(detail::active().isa, false, type)(w, rowBytes, cols, x, out, n);
}

void rowsSeqDot(DType type, const uint8_t* w, size_t rowBytes, size_t cols, const float* x,
                float* out, size_t n) {
    if (n) orderedOf(detail::active().isa, true, type)(w, rowBytes, cols, x, out, n);
}

void rowsDotAddTokens(DType type, const uint8_t* w, size_t rowBytes, size_t cols, const float* x,
                      size_t ldx, float* out, size_t ldo, size_t n, size_t m) {
    if (n && m)
        orderedTokens(detail::active().isa, type, w, rowBytes, cols, x, ldx, out, ldo, n, m);
}

bool rowsDotAddWith(KernelIsa isa, DType type, const uint8_t* w, size_t rowBytes, size_t cols,
                    const float* x, float* out, size_t n) {
    if (!kernelIsaAvailable(isa) || !rowTypeSupported(type)) return false;
    if (n) orderedOf(isa, false, type)(w, rowBytes, cols, x, out, n);
    return true;
}

bool rowsSeqDotWith(KernelIsa isa, DType type, const uint8_t* w, size_t rowBytes, size_t cols,
                    const float* x, float* out, size_t n) {
    if (!kernelIsaAvailable(isa) || !rowTypeSupported(type)) return false;
    if (n) orderedOf(isa, true, type)(w, rowBytes, cols, x, out, n);
    return true;
}

bool rowsDotAddTokensWith(KernelIsa isa, DType type, const uint8_t* w, size_t rowBytes, size_t cols,
                          const float* x, size_t ldx, float* out, size_t ldo, size_t n, size_t m) {
    if (!kernelIsaAvailable(isa) || !rowTypeSupported(type)) return false;
    if (n && m) orderedTokens(isa, type, w, rowBytes, cols, x, ldx, out, ldo, n, m);
    return true;
}

}  // namespace qor::ops
