// Decode speed of the Qwen3.5 model at several thread counts of the worker pool, next to the
// memory-read rate of the same number of threads measured in the same rounds. The pool has
// OMP_NUM_THREADS threads (else one per hardware thread, at most 16); larger counts are cut to
// its size.
//
//   qwen35_decode_bench MODEL.qel [--threads 1,4,8,15] [--tokens N] [--rounds N] [--prompt N]
//
// With --prompt N it times prompt processing instead: every round feeds N prompt tokens (ids
// spread over the vocabulary) once through one-token passes (the hidden-only pass for all but
// the last) and once through the session's prefill (batches), and the table gives the medians
// of both in tokens per second.
//
// Every round reads a 1 GiB buffer once with the threads, then decodes: a fresh sequence, the
// prompt "Hi", four untimed steps and N timed greedy steps. Weight bytes per token are the
// container's tensor bytes (every weight is read once per token; the embedding serves as the
// output head). The table gives the medians over the rounds and each round's decode rate as a
// share of its own memory-read rate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qor/kernels/worker_pool.h"
#include "qor/qwen35/qwen35_parallel.h"
#include "qor/qwen35/qwen35_session.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Each of `threads` threads of the pool sums its equal share of the buffer; returns bytes per
// second.
double readRate(const uint64_t* p, size_t words, int threads) {
    std::atomic<uint64_t> total{0};
    const size_t T = size_t(threads);
    auto share = [&](int piece) {
        const size_t t = size_t(piece);
        const size_t lo = words / T * t, hi = t + 1 == T ? words : words / T * (t + 1);
        uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        size_t i = lo;
        for (; i + 4 <= hi; i += 4) s0 += p[i], s1 += p[i + 1], s2 += p[i + 2], s3 += p[i + 3];
        for (; i < hi; ++i) s0 += p[i];
        total += s0 + s1 + s2 + s3;
    };
    const auto t0 = Clock::now();
    qor::ops::WorkerPool::shared().run(threads, share, threads);
    const auto t1 = Clock::now();
    if (total.load() == 42) std::puts("");  // keeps the sum alive
    return double(words * sizeof(uint64_t)) / seconds(t0, t1);
}

size_t argmax(const std::vector<float>& v) {
    return size_t(std::max_element(v.begin(), v.end()) - v.begin());
}

// Seconds per token of `tokens` greedy decode steps after four untimed ones; 0 on a failure.
double decodeRate(qwen35::Qwen35Session& s, size_t tokens) {
    qwen35::clearState(s);
    std::vector<int32_t> ids;
    s.tok->encode("Hi", ids, true);
    if (!qwen35::prefill(s, std::vector<int>(ids.begin(), ids.end()))) return 0;
    for (int i = 0; i < 4; ++i)
        if (!qwen35::decodeStep(s, int(argmax(s.logits)))) return 0;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < tokens; ++i)
        if (!qwen35::decodeStep(s, int(argmax(s.logits)))) return 0;
    return seconds(t0, Clock::now()) / double(tokens);
}

// Seconds per token of an n-token prompt from a fresh sequence: the session's prefill, or one
// token pass after another; 0 on a failure.
double promptRate(qwen35::Qwen35Session& s, size_t n, bool batched) {
    qwen35::clearState(s);
    const size_t vocab = s.tok->data().tokens.size();
    std::vector<int> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = int(1 + i * 7919 % (vocab - 1));
    const auto t0 = Clock::now();
    if (batched) {
        if (!qwen35::prefill(s, ids)) return 0;
    } else {
        for (size_t i = 0; i < n; ++i) {
            if (!qwen35::embedRow(s.model, size_t(ids[i]), s.x.data())) return 0;
            if (i + 1 < n)
                qwen35::forwardTokenHidden(s.model, s.x.data(), i, s.hid.data());
            else
                qwen35::forwardToken(s.model, s.x.data(), i, s.logits.data());
        }
    }
    return seconds(t0, Clock::now()) / double(n);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: qwen35_decode_bench MODEL.qel [--threads 1,4,8,15] [--tokens N] "
                     "[--rounds N] [--prompt N]\n");
        return 2;
    }
    std::vector<int> threads = {1, 4, 8, 15};
    size_t tokens = 16, rounds = 5, prompt = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--threads") {
            threads.clear();
            for (char* p = argv[i + 1]; *p;) {
                threads.push_back(int(std::strtol(p, &p, 10)));
                if (*p == ',') ++p;
            }
        } else if (a == "--tokens") {
            tokens = size_t(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (a == "--rounds") {
            rounds = size_t(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (a == "--prompt") {
            prompt = size_t(std::strtoul(argv[i + 1], nullptr, 10));
        }
    }
    // The pool this program may use, as every program reads it.
    const int pool = qor::ops::WorkerPool::threadsFor(std::getenv("OMP_NUM_THREADS"),
                                                      std::thread::hardware_concurrency());
    qwen35::Qwen35Session s;
    qwen35::setModelDimensions(s.model);
    std::string why;
    if (!qwen35::openSession(s, argv[1], why)) {
        std::fprintf(stderr, "qwen35_decode_bench: %s\n", why.c_str());
        return 1;
    }
    double weightBytes = 0;
    for (size_t i = 0; i < s.loader->tensorCount(); ++i)
        weightBytes += double(s.loader->tensorView(i)->size);
    // Touch the model once, so that the first round does not read it from the disk.
    decodeRate(s, 1);

    if (prompt > 0) {
        std::printf("prompt of %zu tokens, %zu rounds, pool of %d\n", prompt, rounds, pool);
        std::printf("%8s %16s %16s %8s\n", "threads", "one-token tok/s", "batched tok/s", "ratio");
        for (int t : threads) {
            t = t < pool ? t : pool;
            s.model.threads = t;
            std::vector<double> one, many;
            for (size_t r = 0; r < rounds; ++r) {
                const double a = promptRate(s, prompt, false), b = promptRate(s, prompt, true);
                if (a <= 0 || b <= 0) {
                    std::fprintf(stderr, "qwen35_decode_bench: prompt failed\n");
                    return 1;
                }
                one.push_back(a);
                many.push_back(b);
            }
            std::printf("%8d %16.1f %16.1f %7.2fx\n", t, 1 / median(one), 1 / median(many),
                        median(one) / median(many));
        }
        return 0;
    }
    const size_t words = (size_t(1) << 30) / sizeof(uint64_t);
    std::unique_ptr<uint64_t[]> buf(new uint64_t[words]);
    for (size_t i = 0; i < words; ++i) buf[i] = i;

    std::printf("weights %.0f MB per token, %zu timed tokens, %zu rounds, pool of %d\n",
                weightBytes / 1e6, tokens, rounds, pool);
    std::printf("%8s %10s %9s %13s %13s %7s %9s\n", "threads", "ms/token", "tokens/s",
                "weights GB/s", "read GB/s", "share", "speed-up");
    double single = 0;
    for (int t : threads) {
        t = t < pool ? t : pool;
        s.model.threads = t;
        std::vector<double> sec, read, share;
        for (size_t r = 0; r < rounds; ++r) {
            const double mem = readRate(buf.get(), words, t);
            const double dt = decodeRate(s, tokens);
            if (dt <= 0) {
                std::fprintf(stderr, "qwen35_decode_bench: decoding failed\n");
                return 1;
            }
            sec.push_back(dt);
            read.push_back(mem);
            share.push_back(weightBytes / dt / mem);
        }
        const double ms = median(sec) * 1e3;
        if (single == 0) single = ms;
        std::printf("%8d %10.2f %9.2f %13.1f %13.1f %6.0f%% %8.2fx\n", t, ms, 1e3 / ms,
                    weightBytes / median(sec) / 1e9, median(read) / 1e9, 100 * median(share),
                    single / ms);
    }
    return 0;
}
