// Work sharing of the Qwen3.5 model over OpenMP threads. Items are handed out in chunks of
// consecutive items to whichever thread is free (a thread that the system delays does not hold
// up the others); each item is computed by one thread with the same code, so a result never
// depends on how many threads there are or on which one computed it.
#pragma once

#include <omp.h>

#include <cstddef>

namespace qwen35 {

// Work that streams fewer bytes than this runs on the calling thread: waking the team would
// cost more than it saves.
constexpr size_t kParallelBytes = size_t(256) << 10;
// About this many chunks per thread, each of at least kMinChunkBytes.
constexpr size_t kChunksPerThread = 16;
constexpr size_t kMinChunkBytes = size_t(32) << 10;

// f(lo, hi) over chunks covering [0, n), in one parallel region of the default team; on the
// calling thread alone when the work streams fewer than kParallelBytes bytes. `align` rounds
// chunk sizes up to a multiple (row kernels take four rows at a time).
template <class F>
void parallelRange(size_t n, size_t bytes, const F& f, size_t align = 4) {
    if (n == 0) return;
    const size_t threads = size_t(omp_get_max_threads());
    if (bytes < kParallelBytes || threads <= 1) {
        f(size_t(0), n);
        return;
    }
    const size_t perItem = bytes / n + 1;
    size_t chunk = n / (threads * kChunksPerThread);
    if (chunk * perItem < kMinChunkBytes) chunk = kMinChunkBytes / perItem;
    chunk = (chunk + align - 1) / align * align;
    if (chunk == 0) chunk = 1;
    const long chunks = long((n + chunk - 1) / chunk);
#pragma omp parallel for schedule(dynamic, 1)
    for (long c = 0; c < chunks; ++c) {
        const size_t lo = size_t(c) * chunk;
        f(lo, lo + chunk < n ? lo + chunk : n);
    }
}

// f(i) for every i in [0, n), one item per chunk.
template <class F>
void parallelFor(size_t n, size_t bytes, const F& f) {
    if (n == 0) return;
    if (bytes < kParallelBytes || omp_get_max_threads() <= 1) {
        for (size_t i = 0; i < n; ++i) f(i);
        return;
    }
#pragma omp parallel for schedule(dynamic, 1)
    for (long i = 0; i < long(n); ++i) f(size_t(i));
}

}  // namespace qwen35
