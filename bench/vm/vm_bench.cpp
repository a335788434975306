// Interpreter speed on three programs: an integer add/compare/branch loop, a load/store loop
// and a recursive, call-heavy Fibonacci. Each program's instruction count comes from the
// machine's step counter (one counted run); the rate "insn/s" is that count over the time of
// an ordinary run. The "limited" variants run with a step limit, so every instruction is
// counted as it runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qor/qelb/assembler.h"
#include "qor/qelb/module_io.h"
#include "qor/qelb/vm.h"

namespace {

using namespace qor::qelb;

// 3 instructions per iteration, 30 million iterations.
const char* kAddLoop =
    "QELB entry=0\n"
    "func 0 main params=0 rets=0 slots=4\n"
    "  const.i32 a=0 bits=0\n"
    "  const.i32 a=1 bits=30000000\n"
    "  const.i32 a=2 bits=1\n"
    "  add.i32 a=0 b=0 c=2\n"
    "  lt_u.i32 a=3 b=0 c=1\n"
    "  jnz a=3 b=3\n"
    "  ret a=4294967295\n";

// 8 instructions per iteration (a load and a store among them) over a 64 KiB window.
const char* kMemLoop =
    "QELB entry=0 mem=1\n"
    "func 0 main params=0 rets=0 slots=8\n"
    "  const.i32 a=0 bits=0\n"
    "  const.i32 a=1 bits=10000000\n"
    "  const.i32 a=2 bits=1\n"
    "  const.i32 a=3 bits=4\n"
    "  const.i32 a=4 bits=0xfffc\n"
    "  const.i32 a=5 bits=0\n"
    "  load.i32 a=6 b=5 c=0\n"
    "  add.i32 a=6 b=6 c=2\n"
    "  store.i32 a=5 b=6 c=0\n"
    "  add.i32 a=5 b=5 c=3\n"
    "  and.i32 a=5 b=5 c=4\n"
    "  add.i32 a=0 b=0 c=2\n"
    "  lt_u.i32 a=7 b=0 c=1\n"
    "  jnz a=6 b=7\n"
    "  ret a=4294967295\n";

// fib(30): 1.3 million calls.
const char* kFib =
    "QELB entry=0\n"
    "func 0 main params=0 rets=0 slots=4\n"
    "  const.i32 a=0 bits=30\n"
    "  call a=1 b=1 c=0\n"
    "  ret a=4294967295\n"
    "func 1 fib params=1 rets=1 slots=5\n"
    "  const.i32 a=1 bits=2\n"
    "  lt_u.i32 a=2 b=0 c=1\n"
    "  jz a=7 b=2\n"
    "  ret a=0\n"
    "  const.i32 a=1 bits=1\n"
    "  sub.i32 a=3 b=0 c=1\n"
    "  call a=3 b=1 c=3\n"
    "  const.i32 a=1 bits=2\n"
    "  sub.i32 a=4 b=0 c=1\n"
    "  call a=4 b=1 c=4\n"
    "  add.i32 a=0 b=3 c=4\n"
    "  ret a=0\n";

std::vector<uint8_t> build(const char* text) {
    Module m;
    std::string err;
    if (!assemble(text, m, err)) {
        std::fprintf(stderr, "vm_bench: %s\n", err.c_str());
        std::exit(1);
    }
    return writeModule(m);
}

uint64_t countSteps(const std::vector<uint8_t>& bytes) {
    VmConfig cfg;
    cfg.stepLimit = 0xFFFFFFFF;
    Vm vm;
    std::string err;
    if (!vm.load(bytes.data(), bytes.size(), cfg, err) || vm.run(err) != 0) {
        std::fprintf(stderr, "vm_bench: %s\n", err.c_str());
        std::exit(1);
    }
    return vm.steps();
}

void runProgram(benchmark::State& state, const char* text, bool limited) {
    const std::vector<uint8_t> bytes = build(text);
    const uint64_t steps = countSteps(bytes);
    VmConfig cfg;
    if (limited) cfg.stepLimit = 0xFFFFFFFF;
    for (auto _ : state) {
        std::string err;
        int rc = runModule(bytes.data(), bytes.size(), cfg, err);
        benchmark::DoNotOptimize(rc);
    }
    state.counters["insn"] = static_cast<double>(steps);
    state.counters["insn/s"] =
        benchmark::Counter(static_cast<double>(steps) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(runProgram, add_compare_branch, kAddLoop, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runProgram, load_store, kMemLoop, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runProgram, recursive_calls, kFib, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runProgram, add_compare_branch_limited, kAddLoop, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runProgram, load_store_limited, kMemLoop, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runProgram, recursive_calls_limited, kFib, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
