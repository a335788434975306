// The worker pool: its size from the environment, every piece run exactly once over many calls
// with the same threads, parked workers woken when a call needs them, calls from several
// threads and from inside a task, and the caller doing all the work when no worker thread can
// be started.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel_data.h"
#include "qor/kernels/ops.h"
#include "qor/kernels/worker_pool.h"

using qor::ops::WorkerPool;

namespace {

TEST(WorkerPool, ThreadsFromTheEnvironment) {
    const struct {
        const char* omp;
        unsigned hardware;
        int threads;
    } cases[] = {
        {nullptr, 15, 15}, {"4", 15, 4},    {"1", 15, 1},   {"0", 15, 15},  {"-3", 15, 15},
        {"", 15, 15},      {"abc", 15, 15}, {"4x", 15, 15}, {"4,2", 15, 4}, {"99", 15, 16},
        {nullptr, 64, 16}, {nullptr, 0, 1}, {"6", 0, 6},    {" 8", 15, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.threads, WorkerPool::threadsFor(c.omp, c.hardware))
            << (c.omp ? c.omp : "(unset)") << " on " << c.hardware;
    }
    EXPECT_EQ(0, WorkerPool::spinFor("passive"));
    EXPECT_GT(WorkerPool::spinFor(nullptr), 0);
    EXPECT_GT(WorkerPool::spinFor("active"), 0);
}

// Threads of this process (Linux), or -1.
int processThreads() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int n = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Threads:", 8) == 0) n = std::atoi(line + 8);
    }
    std::fclose(f);
    return n;
}

// Busy for about `micros`, so that pieces overlap and the workers get some of them.
void busy(int micros) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    while (std::chrono::steady_clock::now() < end) {
    }
}

// Many calls of 1 to 40 pieces (up to ten per thread), parked and spinning: every piece once
// per call, by the same threads throughout, and some by workers.
TEST(WorkerPool, ManyCallsReuseTheSameThreads) {
    for (int spin : {0, 500}) {
        WorkerPool pool(4, spin);
        ASSERT_EQ(4, pool.size());
        const int before = processThreads();
        std::set<std::thread::id> seen;
        std::mutex seenMutex;
        for (int call = 0; call < 1500; ++call) {
            const int pieces = 1 + call % 40;
            std::atomic<int> count[40] = {};
            auto piece = [&](int p) {
                count[p].fetch_add(1);
                if (call % 3 == 0) busy(20);
                std::lock_guard<std::mutex> lock(seenMutex);
                seen.insert(std::this_thread::get_id());
            };
            pool.run(pieces, piece);
            for (int p = 0; p < 40; ++p) ASSERT_EQ(p < pieces ? 1 : 0, count[p].load()) << call;
        }
        EXPECT_EQ(before, processThreads()) << "no thread is started or ended by a call";
        EXPECT_LE(seen.size(), 4u);
        EXPECT_GE(seen.size(), 2u) << "the workers took pieces";
    }
}

// A call runs on at most the threads it asks for, and a pool asked for more than it has starts
// them once: later calls reuse them.
TEST(WorkerPool, CallsUseTheThreadsTheyAskFor) {
    for (int spin : {0, 500}) {
        WorkerPool pool(1, spin);
        ASSERT_EQ(1, pool.size());
        for (int threads : {1, 2, 3, 6}) {
            std::set<std::thread::id> seen;
            std::mutex seenMutex;
            for (int call = 0; call < 300; ++call) {
                std::atomic<int> count[48] = {};
                auto piece = [&](int p) {
                    count[p].fetch_add(1);
                    busy(20);
                    std::lock_guard<std::mutex> lock(seenMutex);
                    seen.insert(std::this_thread::get_id());
                };
                pool.run(48, piece, threads);
                for (int p = 0; p < 48; ++p) ASSERT_EQ(1, count[p].load()) << threads;
            }
            EXPECT_LE(seen.size(), size_t(threads)) << threads << " threads asked for";
            EXPECT_GE(pool.size(), threads);
        }
        const int before = processThreads();
        auto nothing = [](int) {};
        pool.run(6, nothing, 6);
        EXPECT_EQ(before, processThreads()) << "the pool started its workers once";
        EXPECT_EQ(6, pool.size());
    }
}

// Workers that a run of small calls left out park, and a call with a piece for each of them
// wakes every one: all its pieces run at the same time (each waits, at most a minute, until
// all have started), whichever way the workers waited before.
TEST(WorkerPool, WorkersLeftOutAreWokenWhenNeeded) {
    for (int spin : {0, 500}) {
        WorkerPool pool(4, spin);
        ASSERT_EQ(4, pool.size());
        for (int round = 0; round < 3; ++round) {
            auto noop = [](int) {};
            for (int call = 0; call < 20; ++call) pool.run(2, noop);
            std::atomic<int> started{0};
            std::atomic<int> together{0};
            auto piece = [&](int) {
                started.fetch_add(1);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                while (started.load() < 4 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
                if (started.load() == 4) together.fetch_add(1);
            };
            pool.run(4, piece);
            EXPECT_EQ(4, together.load()) << "spin " << spin << " round " << round;
        }
    }
}

// More pieces than one call of the pool deals out at once (65535).
TEST(WorkerPool, ManyPiecesInOneCall) {
    WorkerPool pool(3, 50);
    std::vector<std::atomic<uint8_t>> count(70000);
    auto piece = [&](int p) { count[size_t(p)].fetch_add(1); };
    pool.run(int(count.size()), piece);
    size_t once = 0;
    for (const auto& c : count) once += c.load() == 1;
    EXPECT_EQ(count.size(), once);
}

// Two threads calling the same pool at once, and a task calling it again: each call runs its
// own pieces exactly once.
TEST(WorkerPool, ConcurrentAndNestedCalls) {
    WorkerPool pool(4, 50);
    auto caller = [&pool](int calls, bool nested) {
        bool ok = true;
        for (int c = 0; c < calls; ++c) {
            std::atomic<int> outer[5] = {}, inner[5][3] = {};
            auto piece = [&](int p) {
                outer[p].fetch_add(1);
                if (!nested) return;
                auto sub = [&](int q) { inner[p][q].fetch_add(1); };
                pool.run(3, sub);
            };
            pool.run(5, piece);
            for (int p = 0; p < 5; ++p) {
                ok = ok && outer[p] == 1;
                for (int q = 0; q < 3; ++q) ok = ok && inner[p][q] == (nested ? 1 : 0);
            }
        }
        return ok;
    };
    bool a = false, b = false;
    std::thread other([&] { a = caller(2000, false); });
    b = caller(2000, true);
    other.join();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
}

// Lowers the address-space limit so that no further thread stack can be mapped.
bool forbidThreadStacks(rlimit& saved) {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return false;
    unsigned long pages = 0;
    const bool read = std::fscanf(f, "%lu", &pages) == 1;
    std::fclose(f);
    if (!read || getrlimit(RLIMIT_AS, &saved) != 0) return false;
    rlimit low = saved;
    low.rlim_cur = rlim_t(pages) * 4096 + (rlim_t(1) << 20);
    return setrlimit(RLIMIT_AS, &low) == 0;
}

// The child of the test below: with no room for a thread stack, a pool of its own and the
// shared pool have only the caller, which runs every piece, and gemmKPar computes every row on
// the calling thread. Exits with 0 when all holds.
[[noreturn]] void runWithoutWorkers() {
    std::mt19937 rng(2);
    const size_t k = 2048, n = 300;
    const auto m = qel::kernels_test::makeMatrix(qor::DType::Q4_K, k, n, 5);
    const std::vector<float> a = qel::kernels_test::randomFloats(rng, k, -1.0f, 1.0f);
    std::vector<float> serial(n), par(n, -7.0f);
    std::vector<std::thread::id> ran(6);
    rlimit saved;
    if (!forbidThreadStacks(saved)) std::exit(3);
    bool ok = true;
    {
        WorkerPool pool(8, 0);
        WorkerPool& shared = WorkerPool::shared();
        setrlimit(RLIMIT_AS, &saved);
        if (pool.size() != 1 || shared.size() != 1) {
            std::fprintf(stderr, "pool sizes %d and %d\n", pool.size(), shared.size());
            std::exit(4);
        }
        auto piece = [&](int p) { ran[size_t(p)] = std::this_thread::get_id(); };
        pool.run(6, piece);
        for (const std::thread::id& id : ran) ok = ok && id == std::this_thread::get_id();
    }
    qor::ops::gemmK(m.bytes.data(), a.data(), serial.data(), k, n, m.rowBytes, qor::DType::Q4_K);
    qor::ops::gemmKPar(m.bytes.data(), a.data(), par.data(), k, n, m.rowBytes, qor::DType::Q4_K, 8);
    ok = ok && std::memcmp(serial.data(), par.data(), n * sizeof(float)) == 0;
    std::exit(ok ? 0 : 5);
}

TEST(WorkerPoolDeathTest, CallerComputesWhenNoWorkerStarts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, without a pool yet
    EXPECT_EXIT(runWithoutWorkers(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
