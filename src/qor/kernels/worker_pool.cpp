// The persistent worker pool. A call publishes its task and a new generation in one 64-bit
// word; the caller and the woken workers claim pieces from that word by compare-and-swap, so a
// worker that wakes late for an old generation can never claim a piece of a newer one.
// Workers spin briefly after each call (the next product of a decoder step follows within
// microseconds) and then park on a condition variable.
#include "qor/kernels/worker_pool.h"

#include <emmintrin.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#if defined(__unix__)
#include <pthread.h>
#endif

namespace qor::ops {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultSpinMicros = 200;
constexpr uint64_t kPieceMask = 0xFFFF;
constexpr int kMaxPieces = int(kPieceMask);

uint64_t pack(uint32_t gen, int pieces, int next) {
    return uint64_t(gen) << 32 | uint64_t(pieces) << 16 | uint64_t(next);
}
uint32_t genOf(uint64_t s) {
    return uint32_t(s >> 32);
}
int piecesOf(uint64_t s) {
    return int((s >> 16) & kPieceMask);
}
int nextOf(uint64_t s) {
    return int(s & kPieceMask);
}

// Forks of this process so far, as seen by the child: the workers of a pool made before a
// fork do not exist in the child.
std::atomic<uint64_t> forkCount{0};

uint64_t forkEpoch() {
#if defined(__unix__)
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { forkCount.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
#endif
    return forkCount.load(std::memory_order_relaxed);
}

// Spins until pred() holds or `micros` have passed; true when pred() held.
template <class Pred>
bool spinUntil(int micros, Pred pred) {
    if (micros <= 0) return pred();
    const auto deadline = Clock::now() + std::chrono::microseconds(micros);
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (pred()) return true;
            _mm_pause();
        }
        if (Clock::now() >= deadline) return pred();
    }
}

// A call of more than kMaxPieces pieces, run as consecutive calls of at most that many.
struct Batch {
    WorkerPool::Task task;
    void* context;
    int base;
};

void runBatchPiece(void* c, int p) {
    const Batch* b = static_cast<const Batch*>(c);
    b->task(b->context, b->base + p);
}

}  // namespace

int WorkerPool::threadsFor(const char* omp, unsigned hardwareThreads) {
    long n = 0;
    if (omp) {
        char* end = nullptr;
        n = std::strtol(omp, &end, 10);
        // The first entry of a list ("4,2") counts, as for the nesting levels of OpenMP.
        if (end == omp || (*end != '\0' && *end != ',')) n = 0;
    }
    if (n <= 0) n = hardwareThreads > 0 ? long(hardwareThreads) : 1;
    return n > kMaxThreads ? kMaxThreads : int(n);
}

int WorkerPool::spinFor(const char* policy) {
    if (policy && (std::strcmp(policy, "passive") == 0 || std::strcmp(policy, "PASSIVE") == 0))
        return 0;
    return kDefaultSpinMicros;
}

WorkerPool& WorkerPool::shared() {
    static WorkerPool pool(
        threadsFor(std::getenv("OMP_NUM_THREADS"), std::thread::hardware_concurrency()),
        spinFor(std::getenv("OMP_WAIT_POLICY")));
    return pool;
}

WorkerPool::WorkerPool(int threads, int spinMicros) : spinMicros_(spinMicros) {
    forkEpoch_ = forkEpoch();
    if (threads > kMaxThreads) threads = kMaxThreads;
    if (threads <= 1) return;
    workers_.reserve(size_t(threads - 1));
    for (int i = 1; i < threads; ++i) {
        try {
            workers_.emplace_back(&WorkerPool::workerLoop, this);
        } catch (const std::system_error&) {
            break;  // out of threads: the callers do the rest
        }
    }
}

WorkerPool::~WorkerPool() {
    if (forkEpoch() != forkEpoch_) {
        // In a child after fork the threads are gone and cannot be joined; their handles are
        // left behind on purpose.
        new std::vector<std::thread>(std::move(workers_));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void WorkerPool::runInline(int pieces, Task task, void* context) {
    for (int p = 0; p < pieces; ++p) task(context, p);
}

void WorkerPool::run(int pieces, Task task, void* context) {
    if (pieces <= 0) return;
    if (pieces == 1 || workers_.empty() || forkEpoch() != forkEpoch_) {
        runInline(pieces, task, context);
        return;
    }
    if (pieces > kMaxPieces) {
        for (int base = 0; base < pieces; base += kMaxPieces) {
            Batch b{task, context, base};
            run(pieces - base < kMaxPieces ? pieces - base : kMaxPieces, runBatchPiece, &b);
        }
        return;
    }
    if (busy_.exchange(true, std::memory_order_acquire)) {
        runInline(pieces, task, context);
        return;
    }
    task_.store(task, std::memory_order_relaxed);
    context_.store(context, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    const uint32_t gen = genOf(state_.load(std::memory_order_relaxed)) + 1;
    {
        // Published under the parking lock, so that a worker about to park sees it.
        std::lock_guard<std::mutex> lock(m_);
        state_.store(pack(gen, pieces, 0), std::memory_order_release);
        if (pieces - 1 >= sleepers_) {
            if (sleepers_ > 0) wake_.notify_all();
        } else {
            for (int i = 1; i < pieces; ++i) wake_.notify_one();
        }
    }
    work(gen);
    auto allDone = [&] { return finished_.load(std::memory_order_acquire) == pieces; };
    if (!spinUntil(spinMicros_, allDone)) {
        std::unique_lock<std::mutex> lock(m_);
        callerWaiting_ = true;
        done_.wait(lock, allDone);
        callerWaiting_ = false;
    }
    busy_.store(false, std::memory_order_release);
}

void WorkerPool::work(uint32_t gen) {
    const Task task = task_.load(std::memory_order_acquire);
    void* const context = context_.load(std::memory_order_acquire);
    uint64_t s = state_.load(std::memory_order_acquire);
    for (;;) {
        if (genOf(s) != gen || nextOf(s) >= piecesOf(s)) return;
        if (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            continue;  // s now holds the current word
        const int pieces = piecesOf(s);
        task(context, nextOf(s));
        if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces) {
            std::lock_guard<std::mutex> lock(m_);
            if (callerWaiting_) done_.notify_one();
        }
        s = state_.load(std::memory_order_acquire);
    }
}

bool WorkerPool::waitForWork(uint32_t seen, uint32_t& gen) {
    auto ready = [&] {
        return stop_.load(std::memory_order_acquire) ||
               genOf(state_.load(std::memory_order_acquire)) != seen;
    };
    if (!spinUntil(spinMicros_, ready)) {
        std::unique_lock<std::mutex> lock(m_);
        ++sleepers_;
        wake_.wait(lock, ready);
        --sleepers_;
    }
    if (stop_.load(std::memory_order_acquire)) return false;
    gen = genOf(state_.load(std::memory_order_acquire));
    return true;
}

void WorkerPool::workerLoop() {
    uint32_t gen = genOf(state_.load(std::memory_order_acquire));
    while (waitForWork(gen, gen)) work(gen);
}

}  // namespace qor::ops
