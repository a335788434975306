// Work sharing of the Qwen3.5 model over the process's worker pool (qor::ops::WorkerPool).
// Items are handed out in chunks of consecutive items to whichever of the threads is free (a
// thread that the system delays does not hold up the others); each item is computed by one
// thread with the same code, so a result never depends on how many threads there are or on
// which one computed it.
#pragma once

#include <atomic>
#include <cstddef>

#include "qor/kernels/worker_pool.h"

namespace qwen35 {

// Threads a loop asked to run on `threads` uses: 1 to WorkerPool::kMaxThreads.
inline size_t shareThreads(int threads) {
    return size_t(qor::ops::WorkerPool::usable(threads));
}

// g(c) for every c in [0, chunks), the chunks taken in order by at most `t` threads of the
// pool at a time, each as it becomes free.
template <class G>
void runChunks(size_t chunks, size_t t, const G& g) {
    std::atomic<size_t> next{0};
    auto worker = [&](int) {
        for (size_t c = next.fetch_add(1, std::memory_order_relaxed); c < chunks;
             c = next.fetch_add(1, std::memory_order_relaxed))
            g(c);
    };
    const int n = int(t < chunks ? t : chunks);
    qor::ops::WorkerPool::shared().run(n, worker, n);
}

// Work that streams fewer bytes than this runs on the calling thread: waking the workers would
// cost more than it saves.
constexpr size_t kParallelBytes = size_t(256) << 10;
// About this many chunks per thread, each of at least kMinChunkBytes.
constexpr size_t kChunksPerThread = 16;
constexpr size_t kMinChunkBytes = size_t(32) << 10;

// f(lo, hi) over chunks covering [0, n), on up to `threads` threads (at most
// WorkerPool::kMaxThreads); on the calling thread alone when the work streams fewer than
// kParallelBytes bytes. `align` rounds chunk sizes up to a multiple (row kernels take four rows
// at a time).
template <class F>
void parallelRange(int threads, size_t n, size_t bytes, const F& f, size_t align = 4) {
    if (n == 0) return;
    const size_t t = shareThreads(threads);
    if (bytes < kParallelBytes || t <= 1) {
        f(size_t(0), n);
        return;
    }
    const size_t perItem = bytes / n + 1;
    size_t chunk = n / (t * kChunksPerThread);
    if (chunk * perItem < kMinChunkBytes) chunk = kMinChunkBytes / perItem;
    chunk = (chunk + align - 1) / align * align;
    if (chunk == 0) chunk = 1;
    runChunks((n + chunk - 1) / chunk, t, [&](size_t c) {
        const size_t lo = c * chunk;
        f(lo, lo + chunk < n ? lo + chunk : n);
    });
}

// f(i) for every i in [0, n), one item per chunk, on up to `threads` threads.
template <class F>
void parallelFor(int threads, size_t n, size_t bytes, const F& f) {
    if (n == 0) return;
    const size_t t = shareThreads(threads);
    if (bytes < kParallelBytes || t <= 1) {
        for (size_t i = 0; i < n; ++i) f(i);
        return;
    }
    runChunks(n, t, f);
}

}  // namespace qwen35
