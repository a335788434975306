// Work sharing of the Qwen3.5 model over OpenMP threads. Items are split statically: with T
// threads, q = n / T and r = n % T, thread t < r takes q + 1 items from t * (q + 1), thread
// t >= r takes q items from t * q + r. Each item is computed by one thread, so a result never
// depends on how many threads there are.
#pragma once

#include <omp.h>

#include <cstddef>

namespace qwen35 {

struct Range {
    size_t lo, hi;
};

// The share of thread t of T in n items.
inline Range staticShare(size_t n, size_t T, size_t t) {
    const size_t q = n / T, r = n % T;
    const size_t lo = t < r ? t * (q + 1) : t * q + r;
    return {lo, lo + (t < r ? q + 1 : q)};
}

// Work that streams fewer bytes than this runs on the calling thread: waking the team would
// cost more than it saves.
constexpr size_t kParallelBytes = size_t(256) << 10;

// f(lo, hi) on every thread's share of [0, n), in one parallel region of the default team; on
// the calling thread alone when the work streams fewer than kParallelBytes bytes.
template <class F>
void parallelRange(size_t n, size_t bytes, const F& f) {
    if (n == 0) return;
    if (bytes < kParallelBytes) {
        f(size_t(0), n);
        return;
    }
#pragma omp parallel
    {
        const Range r = staticShare(n, size_t(omp_get_num_threads()), size_t(omp_get_thread_num()));
        if (r.lo < r.hi) f(r.lo, r.hi);
    }
}

// f(i) for every i in [0, n), shared as parallelRange does.
template <class F>
void parallelFor(size_t n, size_t bytes, const F& f) {
    parallelRange(n, bytes, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) f(i);
    });
}

}  // namespace qwen35
