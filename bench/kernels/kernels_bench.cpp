// gemmK on one thread for every weight kind on decoder-sized matrices, reported as weight bytes
// streamed per second next to a plain memory-read loop over the same amount of memory; and the
// memory-read loop and gemmKPar on several threads of the worker pool, for the share of the
// machine's multi-threaded read rate that the split products reach; gemmKTokens with 32 inputs
// on one and eight threads (and on one for every block kind); the attention of one token's query
// heads over a cache at every instruction-set level; the plain multiply-add rate of one thread.
//
// Every benchmark rotates over enough copies of its matrix (at least 256 MiB in all) that the
// weights come from memory, not from the caches, as they do when a decoder walks its layers.
// After the runs a table gives each kernel's median as a share of the memory-read median.
//
// On a machine shared with other work both figures move from one second to the next, the
// compute-bound kernels more than the memory-read loop, so a second table pairs them: every
// round reads the memory once and runs each kernel of a kind once, and the table gives the
// medians over the rounds of the rates and of each kernel's share of its own round's
// memory-read rate (--paired_rounds=N, default 15; 0 skips it).
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel_data.h"
#include "qor/kernels/ops.h"
#include "qor/kernels/worker_pool.h"

namespace {

using qor::ops::KernelIsa;

constexpr size_t kMinBytes = size_t(256) << 20;

// Rows x columns of the decoder's products (TinyLlama: hidden 2048, feed-forward 5632,
// vocabulary 32000).
struct Shape {
    size_t n, k;
};
const Shape kShapes[] = {{2048, 2048}, {5632, 2048}, {2048, 5632}, {32000, 2048}};

struct Kind {
    qor::DType kind;
    const char* name;
};
const Kind kKinds[] = {
    {qor::DType::Q4_K, "Q4_K"},    {qor::DType::Q5_K, "Q5_K"}, {qor::DType::Q6_K, "Q6_K"},
    {qor::DType::Q8_K, "Q8_K"},    {qor::DType::F16, "F16"},   {qor::DType::F32, "F32"},
    {qor::DType::BF16, "BF16"},    {qor::DType::Q8_0, "Q8_0"}, {qor::DType::Q4_0, "Q4_0"},
    {qor::DType::Q4_1, "Q4_1"},    {qor::DType::Q5_0, "Q5_0"}, {qor::DType::Q5_1, "Q5_1"},
    {qor::DType::Q2_K, "Q2_K"},    {qor::DType::Q3_K, "Q3_K"}, {qor::DType::IQ4_NL, "IQ4_NL"},
    {qor::DType::IQ4_XS, "IQ4_XS"}};

// Page-aligned copies of one matrix; 256 distinct seeded rows tiled over all rows.
struct Copies {
    std::vector<std::unique_ptr<uint8_t[], decltype(&std::free)>> data;
    size_t bytes = 0, rowBytes = 0;
};

Copies makeCopies(qor::DType kind, Shape shape) {
    const size_t n = shape.n;
    const qel::kernels_test::Matrix pool = qel::kernels_test::makeMatrix(kind, shape.k, 256, 17);
    Copies c;
    c.rowBytes = pool.rowBytes;
    c.bytes = pool.rowBytes * n;
    const size_t count = std::max<size_t>(1, (kMinBytes + c.bytes - 1) / c.bytes);
    for (size_t i = 0; i < count; ++i) {
        auto* p = static_cast<uint8_t*>(std::aligned_alloc(4096, (c.bytes + 4095) / 4096 * 4096));
        for (size_t r = 0; r < n; ++r) {
            std::memcpy(p + r * c.rowBytes, pool.bytes.data() + (r % 256) * c.rowBytes, c.rowBytes);
        }
        c.data.emplace_back(p, &std::free);
    }
    return c;
}

void setRate(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["GB/s"] = benchmark::Counter(double(state.iterations()) * double(bytes) / 1e9,
                                                benchmark::Counter::kIsRate);
}

// The plain memory-read loop over one copy.
void readMemory(const uint8_t* data, size_t words) {
    const uint64_t* p = reinterpret_cast<const uint64_t*>(data);
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= words; i += 4) s0 += p[i], s1 += p[i + 1], s2 += p[i + 2], s3 += p[i + 3];
    for (; i < words; ++i) s0 += p[i];
    benchmark::DoNotOptimize(s0 + s1 + s2 + s3);
}

void BM_MemoryRead(benchmark::State& state, Shape shape, qor::DType kind) {
    const Copies m = makeCopies(kind, shape);
    const size_t words = m.bytes / sizeof(uint64_t);
    size_t next = 0;
    for (auto _ : state) {
        readMemory(m.data[next].get(), words);
        next = (next + 1) % m.data.size();
    }
    setRate(state, words * sizeof(uint64_t));
}

void BM_GemmK(benchmark::State& state, Shape shape, qor::DType kind, KernelIsa isa) {
    if (!qor::ops::kernelIsaAvailable(isa)) {
        state.SkipWithError("instruction set not available");
        return;
    }
    const Copies m = makeCopies(kind, shape);
    std::mt19937 rng(3);
    const std::vector<float> a = qel::kernels_test::randomFloats(rng, shape.k, -1.0f, 1.0f);
    std::vector<float> c(shape.n);
    size_t next = 0;
    for (auto _ : state) {
        qor::ops::gemmKWith(isa, m.data[next].get(), a.data(), c.data(), shape.k, shape.n,
                            m.rowBytes, kind);
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
        next = (next + 1) % m.data.size();
    }
    setRate(state, m.bytes);
}

// Thread counts of the multi-threaded figures.
const int kThreadCounts[] = {1, 4, 8, 15};

// The memory-read loop over kMinBytes, split into equal parts over `threads` threads of a pool
// of that size.
void BM_MemoryReadThreads(benchmark::State& state, int threads) {
    qor::ops::WorkerPool pool(threads, qor::ops::WorkerPool::spinFor(nullptr));
    if (pool.size() != threads) {
        state.SkipWithError("threads could not be started");
        return;
    }
    std::unique_ptr<uint8_t[], decltype(&std::free)> data(
        static_cast<uint8_t*>(std::aligned_alloc(4096, kMinBytes)), &std::free);
    std::memset(data.get(), 1, kMinBytes);
    const size_t words = kMinBytes / sizeof(uint64_t), part = words / size_t(threads) / 8 * 8;
    auto piece = [&](int p) {
        const size_t from = size_t(p) * part;
        readMemory(data.get() + from * sizeof(uint64_t), p + 1 == threads ? words - from : part);
    };
    for (auto _ : state) pool.run(threads, piece);
    setRate(state, kMinBytes);
}

// Threads this program may use (OMP_NUM_THREADS, else the hardware threads).
int poolThreads() {
    static const int n = qor::ops::WorkerPool::threadsFor(std::getenv("OMP_NUM_THREADS"),
                                                          std::thread::hardware_concurrency());
    return n;
}

// gemmKPar on up to `threads` threads of the process's pool.
void BM_GemmKPar(benchmark::State& state, Shape shape, qor::DType kind, int threads) {
    if (poolThreads() < threads) {
        state.SkipWithError("the worker pool is smaller (OMP_NUM_THREADS)");
        return;
    }
    const Copies m = makeCopies(kind, shape);
    std::mt19937 rng(3);
    const std::vector<float> a = qel::kernels_test::randomFloats(rng, shape.k, -1.0f, 1.0f);
    std::vector<float> c(shape.n);
    size_t next = 0;
    for (auto _ : state) {
        qor::ops::gemmKPar(m.data[next].get(), a.data(), c.data(), shape.k, shape.n, m.rowBytes,
                           kind, threads);
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
        next = (next + 1) % m.data.size();
    }
    setRate(state, m.bytes);
}

// Inputs per gemmKTokens call, as in a batch of prompt tokens.
constexpr size_t kTokens = 32;

// gemmKTokens with kTokens inputs on up to `threads` threads; the rate counts the weight bytes
// once per input (the bytes the one-input products would stream), so that it compares with
// GemmK and GemmKPar.
void BM_GemmKTokens(benchmark::State& state, Shape shape, qor::DType kind, int threads) {
    if (poolThreads() < threads) {
        state.SkipWithError("the worker pool is smaller (OMP_NUM_THREADS)");
        return;
    }
    const Copies m = makeCopies(kind, shape);
    std::mt19937 rng(3);
    const std::vector<float> a =
        qel::kernels_test::randomFloats(rng, shape.k * kTokens, -1.0f, 1.0f);
    std::vector<float> c(shape.n * kTokens), scratch;
    const qor::ops::GemmKTokensJob job0{nullptr, a.data(), shape.k,    c.data(), shape.n,
                                        shape.k, shape.n,  m.rowBytes, kind};
    size_t next = 0;
    for (auto _ : state) {
        qor::ops::GemmKTokensJob job = job0;
        job.w = m.data[next].get();
        qor::ops::gemmKParTokens(&job, 1, kTokens, threads, scratch);
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
        next = (next + 1) % m.data.size();
    }
    setRate(state, m.bytes * kTokens);
}

// Collects the median GB/s of every benchmark for the closing table.
class Collector : public benchmark::ConsoleReporter {
  public:
    Collector() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.aggregate_name != "median" || r.error_occurred) continue;
            auto it = r.counters.find("GB/s");
            if (it != r.counters.end()) medians[r.run_name.function_name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

// Medians of three repetitions, so that a disturbed run does not decide a figure.
// One token's attention in a TinyLlama-shaped layer (32 query heads over 4 key/value heads of
// 64 floats) over `tokens` cached tokens, at one instruction-set level; the cache stays in the
// caches as it does for short contexts. With `shared`, each key/value head's eight query heads
// read its cache together (attentionShared).
void BM_Attention(benchmark::State& state, size_t tokens, KernelIsa isa, bool shared) {
    qor::ops::AttentionShape a;
    a.heads = 32;
    a.kvHeads = 4;
    a.headDim = 64;
    a.tokens = tokens;
    a.tokenStride = a.kvHeads * a.headDim;
    a.headStride = a.headDim;
    a.scale = 0.125f;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> q(a.heads * a.headDim), keys(tokens * a.tokenStride), values(keys.size()),
        out(q.size()), scores(tokens * a.heads / a.kvHeads);
    for (auto* v : {&q, &keys, &values})
        for (float& x : *v) x = u(rng);
    const size_t group = a.heads / a.kvHeads;
    for (auto _ : state) {
        if (!shared) {
            qor::ops::attentionHeadsWith(isa, q.data(), keys.data(), values.data(), out.data(),
                                         scores.data(), a, 0, a.heads);
        }
        for (size_t g = 0; shared && g < a.kvHeads; ++g) {
            qor::ops::AttentionQueries qs;
            qs.q = q.data() + g * group * a.headDim;
            qs.out = out.data() + g * group * a.headDim;
            qs.heads = group;
            qs.tokens = 1;
            qs.seen = tokens;
            qor::ops::attentionSharedWith(isa, keys.data() + g * a.headDim,
                                          values.data() + g * a.headDim, a, qs, scores.data(),
                                          tokens);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["tokens"] = double(tokens);
}

// The plain multiply-add ceiling of the AVX2 level: ten independent chains of eight-lane fused
// multiply-adds on registers, counted as eight-lane multiply-adds per second ("Gfma/s", 10^9).
// More chains than the latency needs, so that only the issue rate bounds it.
constexpr int kChains = 10;
__attribute__((target("avx2,fma"))) void mulAddChains(size_t rounds, float* out) {
    __m256 a0 = _mm256_set1_ps(0.0f), a1 = _mm256_set1_ps(1.0f), a2 = _mm256_set1_ps(2.0f),
           a3 = _mm256_set1_ps(3.0f), a4 = _mm256_set1_ps(4.0f), a5 = _mm256_set1_ps(5.0f),
           a6 = _mm256_set1_ps(6.0f), a7 = _mm256_set1_ps(7.0f), a8 = _mm256_set1_ps(8.0f),
           a9 = _mm256_set1_ps(9.0f);
    const __m256 x = _mm256_set1_ps(0.999f), y = _mm256_set1_ps(1e-3f);
    for (size_t r = 0; r < rounds; ++r) {
        a0 = _mm256_fmadd_ps(a0, x, y), a1 = _mm256_fmadd_ps(a1, x, y);
        a2 = _mm256_fmadd_ps(a2, x, y), a3 = _mm256_fmadd_ps(a3, x, y);
        a4 = _mm256_fmadd_ps(a4, x, y), a5 = _mm256_fmadd_ps(a5, x, y);
        a6 = _mm256_fmadd_ps(a6, x, y), a7 = _mm256_fmadd_ps(a7, x, y);
        a8 = _mm256_fmadd_ps(a8, x, y), a9 = _mm256_fmadd_ps(a9, x, y);
        // Keeps the chains in registers and the loop as written.
        __asm__ volatile(""
                         : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5), "+x"(a6),
                           "+x"(a7), "+x"(a8), "+x"(a9));
    }
    const __m256 s =
        _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                      _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)),
                                    _mm256_add_ps(a8, a9)));
    _mm256_storeu_ps(out, s);
}

void BM_MulAddCeiling(benchmark::State& state) {
    if (!qor::ops::kernelIsaAvailable(KernelIsa::Avx2)) {
        state.SkipWithError("instruction set not available");
        return;
    }
    constexpr size_t kRounds = size_t(1) << 20;
    float out[8];
    for (auto _ : state) {
        mulAddChains(kRounds, out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["Gfma/s"] = benchmark::Counter(
        double(state.iterations()) * kRounds * kChains / 1e9, benchmark::Counter::kIsRate);
}

void configure(benchmark::internal::Benchmark* b) {
    b->Repetitions(3)->ReportAggregatesOnly(true)->MinTime(0.5)->Unit(benchmark::kMillisecond);
}

std::string shapeName(Shape shape) {
    return std::to_string(shape.n) + "x" + std::to_string(shape.k);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

std::string loadAverage() {
    char buf[64] = {0};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
        std::fclose(f);
    }
    std::string s(buf);
    const size_t third = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
    return third == std::string::npos ? "?" : s.substr(0, third);
}

// The paired table: every round reads one copy, then runs each level once on the next copies;
// each timing covers at least 32 MiB.
void pairedTable(int rounds) {
    using Clock = std::chrono::steady_clock;
    std::printf("\nPaired rounds (%d per kind), load average %s\n", rounds, loadAverage().c_str());
    std::printf("%-34s %10s %10s %8s\n", "kernel (one thread)", "GB/s", "mem GB/s", "% mem");
    for (const Shape& sh : kShapes) {
        for (const Kind& k : kKinds) {
            std::vector<KernelIsa> isas = {qor::ops::activeKernelIsa()};
            if (qor::tensorType(k.kind)->blockElems > 1 && isas[0] == KernelIsa::Avx512) {
                isas.push_back(KernelIsa::Avx2);
            }
            const Copies m = makeCopies(k.kind, sh);
            std::mt19937 rng(3);
            const std::vector<float> a = qel::kernels_test::randomFloats(rng, sh.k, -1.0f, 1.0f);
            std::vector<float> c(sh.n);
            const size_t passes = std::max<size_t>(1, (size_t(32) << 20) / m.bytes);
            size_t next = 0;
            auto timed = [&](auto pass) {
                const auto t0 = Clock::now();
                for (size_t p = 0; p < passes; ++p) {
                    pass(m.data[next].get());
                    benchmark::ClobberMemory();
                    next = (next + 1) % m.data.size();
                }
                return double(passes * m.bytes) /
                       std::chrono::duration<double>(Clock::now() - t0).count() / 1e9;
            };
            std::vector<double> mem;
            std::vector<std::vector<double>> rate(isas.size()), share(isas.size());
            for (int r = 0; r <= rounds; ++r) {  // round 0 warms up
                const double mr =
                    timed([&](const uint8_t* w) { readMemory(w, m.bytes / sizeof(uint64_t)); });
                for (size_t i = 0; i < isas.size(); ++i) {
                    const double kr = timed([&](const uint8_t* w) {
                        qor::ops::gemmKWith(isas[i], w, a.data(), c.data(), sh.k, sh.n, m.rowBytes,
                                            k.kind);
                    });
                    if (r > 0) rate[i].push_back(kr), share[i].push_back(kr / mr);
                }
                if (r > 0) mem.push_back(mr);
            }
            for (size_t i = 0; i < isas.size(); ++i) {
                const std::string name =
                    shapeName(sh) + "/" + k.name + "/" + qor::ops::kernelIsaName(isas[i]);
                std::printf("%-34s %10.2f %10.2f %7.0f%%\n", name.c_str(), median(rate[i]),
                            median(mem), 100.0 * median(share[i]));
            }
            std::fflush(stdout);
        }
    }
    std::printf("load average %s\n", loadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--paired_rounds=", 16) == 0) {
            rounds = std::atoi(argv[i] + 16);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    std::vector<std::pair<std::string, std::string>> table;  // kernel benchmark, memory benchmark
    for (const Shape& sh : kShapes) {
        const std::string shape = shapeName(sh);
        const std::string mem = "MemoryRead/" + shape + "/Q4_K";
        configure(benchmark::RegisterBenchmark(mem.c_str(), BM_MemoryRead, sh, qor::DType::Q4_K));
        for (const Kind& k : kKinds) {
            std::vector<KernelIsa> isas = {qor::ops::activeKernelIsa()};
            if (qor::tensorType(k.kind)->blockElems > 1 && isas[0] == KernelIsa::Avx512) {
                isas.push_back(KernelIsa::Avx2);
            }
            for (KernelIsa isa : isas) {
                const std::string name = std::string("GemmK/") + shape + "/" + k.name + "/" +
                                         qor::ops::kernelIsaName(isa);
                configure(benchmark::RegisterBenchmark(name.c_str(), BM_GemmK, sh, k.kind, isa));
                table.emplace_back(name, mem);
            }
        }
    }
    for (int t : kThreadCounts) {
        const std::string mem = "MemoryRead/threads:" + std::to_string(t);
        configure(benchmark::RegisterBenchmark(mem.c_str(), BM_MemoryReadThreads, t));
        for (const Shape& sh : kShapes) {
            for (const Kind& k : {kKinds[0], kKinds[2]}) {  // Q4_K and Q6_K, as in a decoder
                const std::string name = std::string("GemmKPar/") + shapeName(sh) + "/" + k.name +
                                         "/threads:" + std::to_string(t);
                configure(benchmark::RegisterBenchmark(name.c_str(), BM_GemmKPar, sh, k.kind, t));
                table.emplace_back(name, mem);
            }
        }
    }
    for (int t : {1, 8}) {
        for (const Shape& sh : kShapes) {
            for (const Kind& k : {kKinds[0], kKinds[2], kKinds[4]}) {  // Q4_K, Q6_K, F16
                const std::string name = std::string("GemmKTokens/") + shapeName(sh) + "/" +
                                         k.name + "/tokens:" + std::to_string(kTokens) +
                                         "/threads:" + std::to_string(t);
                configure(
                    benchmark::RegisterBenchmark(name.c_str(), BM_GemmKTokens, sh, k.kind, t));
            }
        }
    }
    // The other block kinds on one thread, on the most common shape, to set against Q4_K.
    for (const Kind& k : kKinds) {
        if (qor::tensorType(k.kind)->blockElems == 1 || k.kind == qor::DType::Q4_K ||
            k.kind == qor::DType::Q6_K)
            continue;
        const std::string name = std::string("GemmKTokens/") + shapeName(kShapes[0]) + "/" +
                                 k.name + "/tokens:" + std::to_string(kTokens) + "/threads:1";
        configure(
            benchmark::RegisterBenchmark(name.c_str(), BM_GemmKTokens, kShapes[0], k.kind, 1));
    }
    configure(benchmark::RegisterBenchmark("MulAddCeiling/avx2", BM_MulAddCeiling));
    for (size_t tokens : {300, 2048})
        for (KernelIsa isa : {KernelIsa::Scalar, KernelIsa::Avx2, KernelIsa::Avx512}) {
            if (!qor::ops::kernelIsaAvailable(isa)) continue;
            for (bool shared : {false, true}) {
                const std::string name = std::string(shared ? "AttentionShared" : "Attention") +
                                         "/tokens:" + std::to_string(tokens) + "/" +
                                         qor::ops::kernelIsaName(isa);
                benchmark::RegisterBenchmark(name.c_str(), BM_Attention, tokens, isa, shared)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    benchmark::Initialize(&argc, argv);
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (!reporter.medians.empty()) {
        std::printf("\n%-34s %10s %10s %8s\n", "kernel", "GB/s", "mem GB/s", "% mem");
    }
    for (const auto& [kernel, mem] : table) {
        auto k = reporter.medians.find(kernel), m = reporter.medians.find(mem);
        if (k == reporter.medians.end() || m == reporter.medians.end()) continue;
        const size_t slash = kernel.find('/');
        std::printf("%-34s %10.2f %10.2f %7.0f%%\n", kernel.c_str() + slash + 1, k->second,
                    m->second, 100.0 * k->second / m->second);
    }
    if (rounds > 0) pairedTable(rounds);
    benchmark::Shutdown();
    return 0;
}
