// The sampler on one vocabulary of logits per call: the run commands' defaults (temperature 0.8,
// top-k 40, top-p 0.95), top-p alone, and greedy, on vocabularies of 32,000 and 151,936 entries
// with normally distributed logits.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "qor/kernels/sampler.h"

namespace {

std::vector<float> logitsOf(size_t vocab) {
    std::mt19937 g(1);
    std::normal_distribution<float> d(0.0f, 3.0f);
    std::vector<float> l(vocab);
    for (float& x : l) x = d(g);
    return l;
}

void BM_Sample(benchmark::State& state, int topK, float topP) {
    const std::vector<float> logits = logitsOf(size_t(state.range(0)));
    qor::SamplerConfig c;
    c.temperature = 0.8f, c.topK = topK, c.topP = topP;
    std::mt19937 rng(7);
    qor::Sampler s(rng);
    s.setConfig(c);
    const std::vector<int> history = {1, 2, 3};
    for (auto _ : state) benchmark::DoNotOptimize(s.sample(logits.data(), logits.size(), history));
}

void BM_Greedy(benchmark::State& state) {
    const std::vector<float> logits = logitsOf(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(qor::Sampler::greedy(logits.data(), logits.size()));
}

BENCHMARK_CAPTURE(BM_Sample, defaults, 40, 0.95f)
    ->Arg(32000)
    ->Arg(151936)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Sample, top_p_only, 0, 0.95f)
    ->Arg(32000)
    ->Arg(151936)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Greedy)->Arg(32000)->Arg(151936)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
