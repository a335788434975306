// gemmK on one thread for every weight kind on decoder-sized matrices, reported as weight bytes
// streamed per second next to a plain memory-read loop over the same amount of memory.
//
// Every benchmark rotates over enough copies of its matrix (at least 256 MiB in all) that the
// weights come from memory, not from the caches, as they do when a decoder walks its layers.
// After the runs a table gives each kernel's median as a share of the memory-read median.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel_data.h"
#include "qor/ops.h"

namespace {

using qor::ops::KernelIsa;

constexpr size_t kMinBytes = size_t(256) << 20;
constexpr size_t kK = 2048;
const size_t kRows[] = {2048, 5632, 32000};

struct Kind {
    uint8_t kind;
    const char* name;
};
const Kind kKinds[] = {{qor::ops::kWeightQ4K, "Q4_K"}, {qor::ops::kWeightQ5K, "Q5_K"},
                       {qor::ops::kWeightQ6K, "Q6_K"}, {qor::ops::kWeightQ8K, "Q8_K"},
                       {qor::ops::kWeightF16, "F16"},  {qor::ops::kWeightF32, "F32"},
                       {qor::ops::kWeightBF16, "BF16"}};

// Page-aligned copies of one matrix; 256 distinct seeded rows tiled over all rows.
struct Copies {
    std::vector<std::unique_ptr<uint8_t[], decltype(&std::free)>> data;
    size_t bytes = 0, rowBytes = 0;
};

Copies makeCopies(uint8_t kind, size_t n) {
    const qel::kernels_test::Matrix pool = qel::kernels_test::makeMatrix(kind, kK, 256, 17);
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

void BM_MemoryRead(benchmark::State& state, size_t n, uint8_t kind) {
    const Copies m = makeCopies(kind, n);
    const size_t words = m.bytes / sizeof(uint64_t);
    size_t next = 0;
    for (auto _ : state) {
        const uint64_t* p = reinterpret_cast<const uint64_t*>(m.data[next].get());
        uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        size_t i = 0;
        for (; i + 4 <= words; i += 4) s0 += p[i], s1 += p[i + 1], s2 += p[i + 2], s3 += p[i + 3];
        for (; i < words; ++i) s0 += p[i];
        benchmark::DoNotOptimize(s0 + s1 + s2 + s3);
        next = (next + 1) % m.data.size();
    }
    setRate(state, words * sizeof(uint64_t));
}

void BM_GemmK(benchmark::State& state, size_t n, uint8_t kind, KernelIsa isa) {
    if (!qor::ops::kernelIsaAvailable(isa)) {
        state.SkipWithError("instruction set not available");
        return;
    }
    const Copies m = makeCopies(kind, n);
    std::mt19937 rng(3);
    const std::vector<float> a = qel::kernels_test::randomFloats(rng, kK, -1.0f, 1.0f);
    std::vector<float> c(n);
    size_t next = 0;
    for (auto _ : state) {
        qor::ops::gemmKWith(isa, m.data[next].get(), a.data(), c.data(), kK, n, m.rowBytes, kind);
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
        next = (next + 1) % m.data.size();
    }
    setRate(state, m.bytes);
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
void configure(benchmark::internal::Benchmark* b) {
    b->Repetitions(3)->ReportAggregatesOnly(true)->MinTime(0.5)->Unit(benchmark::kMillisecond);
}

std::string shapeName(size_t n) {
    return std::to_string(n) + "x" + std::to_string(kK);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> table;  // kernel benchmark, memory benchmark
    for (size_t n : kRows) {
        const std::string shape = shapeName(n);
        const std::string mem = "MemoryRead/" + shape + "/Q4_K";
        configure(
            benchmark::RegisterBenchmark(mem.c_str(), BM_MemoryRead, n, qor::ops::kWeightQ4K));
        for (const Kind& k : kKinds) {
            std::vector<KernelIsa> isas = {qor::ops::activeKernelIsa()};
            if (k.kind <= qor::ops::kWeightQ6K && isas[0] == KernelIsa::Avx512) {
                isas.push_back(KernelIsa::Avx2);
            }
            for (KernelIsa isa : isas) {
                const std::string name = std::string("GemmK/") + shape + "/" + k.name + "/" +
                                         qor::ops::kernelIsaName(isa);
                configure(benchmark::RegisterBenchmark(name.c_str(), BM_GemmK, n, k.kind, isa));
                table.emplace_back(name, mem);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-34s %10s %10s %8s\n", "kernel (one thread)", "GB/s", "mem GB/s", "% mem");
    for (const auto& [kernel, mem] : table) {
        auto k = reporter.medians.find(kernel), m = reporter.medians.find(mem);
        if (k == reporter.medians.end() || m == reporter.medians.end()) continue;
        std::printf("%-34s %10.2f %10.2f %7.0f%%\n", kernel.c_str() + 6, k->second, m->second,
                    100.0 * k->second / m->second);
    }
    benchmark::Shutdown();
    return 0;
}
