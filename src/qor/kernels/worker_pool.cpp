// The persistent worker pool. A call publishes its generation and piece count in one word.
// Each thread claims its first piece through a slot of its own (by compare-and-swap of the
// slot's generation), so that the threads do not all contend for one counter when they wake;
// the further pieces go to whoever is free, in order, from a word holding the generation and
// the next piece, so that faster threads take more of them. A thread that wakes late for an
// old call finds every piece of it claimed. Workers spin briefly after a call (the next
// product of a decoder step follows within microseconds), yielding their core between bursts
// of pauses, and then park, each on a condition
// variable of its own; a worker that several calls in a row had no piece for parks at once, so
// that a pool larger than the threads the loops use does not spin beside them, and a call
// wakes only the parked workers it has pieces for.
#include "qor/kernels/worker_pool.h"

#include <emmintrin.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "qor/base/text.h"

#if defined(__unix__)
#include <pthread.h>
#endif

namespace qor::ops {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultSpinMicros = 1000;
constexpr int kMaxPieces = 0xFFFF;
constexpr int kUnneededCallsBeforeParking = 4;

// A generation in bits 16..63 and a piece count or index in bits 0..15.
uint64_t pack(uint64_t gen, int low) {
    return gen << 16 | uint64_t(low);
}
uint64_t genOf(uint64_t word) {
    return word >> 16;
}
int lowOf(uint64_t word) {
    return int(word & 0xFFFF);
}

// A call: its generation, the threads that take part and its piece count.
uint64_t packCall(uint64_t gen, int threads, int pieces) {
    return gen << 24 | uint64_t(threads) << 16 | uint64_t(pieces);
}
uint64_t callGen(uint64_t call) {
    return call >> 24;
}
int callThreads(uint64_t call) {
    return int(call >> 16 & 0xFF);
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

// Spins until pred() holds or `micros` have passed; true when pred() held. Between bursts of
// pauses the thread offers its core to any other runnable thread: on a host with more runnable
// threads than cores, the thread being waited for is often one that the system preempted, and
// a spinner that keeps its core only delays it.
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
        std::this_thread::yield();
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
    // The first entry of a list ("4,2") counts, as for the nesting levels of OpenMP.
    long n = threadCountOf(omp);
    if (n <= 0) n = hardwareThreads > 0 ? long(hardwareThreads) : 1;
    return n > kMaxThreads ? kMaxThreads : int(n);
}

int WorkerPool::spinFor(const char* policy) {
    if (policy && (std::strcmp(policy, "passive") == 0 || std::strcmp(policy, "PASSIVE") == 0))
        return 0;
    return kDefaultSpinMicros;
}

WorkerPool& WorkerPool::shared() {
    static WorkerPool pool(1, spinFor(std::getenv("OMP_WAIT_POLICY")));
    return pool;
}

WorkerPool::WorkerPool(int threads, int spinMicros) : spinMicros_(spinMicros) {
    forkEpoch_ = forkEpoch();
    grow(threads);
}

void WorkerPool::grow(int threads) {
    if (threads > kMaxThreads) threads = kMaxThreads;
    if (threads <= size()) return;
    workers_.reserve(size_t(threads - 1));
    for (int i = size(); i < threads; ++i) {
        try {
            workers_.emplace_back(&WorkerPool::workerLoop, this, i);
        } catch (const std::system_error&) {
            break;  // out of threads: the callers do the rest
        }
    }
    // Read by the workers only once a call has come.
    size_.store(int(workers_.size()) + 1, std::memory_order_relaxed);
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
        for (size_t i = 1; i <= workers_.size(); ++i) wake_[i].notify_one();
    }
    for (std::thread& t : workers_) t.join();
}

void WorkerPool::runInline(int pieces, Task task, void* context) {
    for (int p = 0; p < pieces; ++p) task(context, p);
}

void WorkerPool::run(int pieces, Task task, void* context, int threads) {
    if (pieces <= 0) return;
    if (threads <= 0) threads = size();
    if (threads > kMaxThreads) threads = kMaxThreads;
    if (pieces == 1 || threads <= 1 || forkEpoch() != forkEpoch_) {
        runInline(pieces, task, context);
        return;
    }
    if (pieces > kMaxPieces) {
        for (int base = 0; base < pieces; base += kMaxPieces) {
            Batch b{task, context, base};
            run(pieces - base < kMaxPieces ? pieces - base : kMaxPieces, runBatchPiece, &b,
                threads);
        }
        return;
    }
    if (busy_.exchange(true, std::memory_order_acquire)) {
        runInline(pieces, task, context);
        return;
    }
    grow(threads < pieces ? threads : pieces);
    // Threads with a piece of their own: the caller and the first workers.
    int first = threads < pieces ? threads : pieces;
    if (first > size()) first = size();
    if (first <= 1) {
        busy_.store(false, std::memory_order_release);
        runInline(pieces, task, context);
        return;
    }
    task_.store(task, std::memory_order_relaxed);
    context_.store(context, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    const uint64_t gen = callGen(call_.load(std::memory_order_relaxed)) + 1;
    next_.store(pack(gen, first), std::memory_order_relaxed);
    const uint64_t call = packCall(gen, first, pieces);
    {
        // Published under the parking lock, so that a worker about to park sees it.
        std::lock_guard<std::mutex> lock(m_);
        call_.store(call, std::memory_order_release);
        for (int i = 1; i < first; ++i)
            if (parked_[i]) wake_[i].notify_one();
    }
    work(call, 0);
    auto allDone = [&] { return finished_.load(std::memory_order_acquire) == pieces; };
    if (!spinUntil(spinMicros_, allDone)) {
        callerWaiting_.store(true, std::memory_order_seq_cst);
        std::unique_lock<std::mutex> lock(m_);
        done_.wait(lock, allDone);
        callerWaiting_.store(false, std::memory_order_relaxed);
    }
    busy_.store(false, std::memory_order_release);
}

void WorkerPool::work(uint64_t call, int index) {
    const uint64_t gen = callGen(call);
    const int pieces = lowOf(call);
    const int own = callThreads(call);  // at most `pieces`
    if (index >= own) return;           // a worker the call does not use
    const Task task = task_.load(std::memory_order_acquire);
    void* const context = context_.load(std::memory_order_acquire);
    auto finish = [&] {
        if (finished_.fetch_add(1, std::memory_order_seq_cst) + 1 == pieces &&
            callerWaiting_.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> lock(m_);
            done_.notify_one();
        }
    };
    // Piece i < own, through slot i; an older generation there means this call is over.
    auto claimOwn = [&](int i) {
        std::atomic<uint64_t>& claimed = slots_[i].claimed;
        uint64_t was = claimed.load(std::memory_order_relaxed);
        return was < gen && claimed.compare_exchange_strong(was, gen, std::memory_order_acq_rel);
    };
    if (index < own && claimOwn(index)) {
        task(context, index);
        finish();
    }
    uint64_t s = next_.load(std::memory_order_acquire);
    while (genOf(s) == gen && lowOf(s) < pieces) {
        if (!next_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            continue;  // s now holds the current word
        task(context, lowOf(s));
        finish();
        s = next_.load(std::memory_order_acquire);
    }
    for (int i = 0; i < own; ++i) {  // pieces whose thread has not come yet
        const int j = (index + 1 + i) % own;
        if (claimOwn(j)) {
            task(context, j);
            finish();
        }
    }
}

bool WorkerPool::waitForCall(int index, uint64_t seen, int spinMicros, uint64_t& call) {
    auto ready = [&] {
        return stop_.load(std::memory_order_acquire) ||
               callGen(call_.load(std::memory_order_acquire)) != seen;
    };
    if (!spinUntil(spinMicros, ready)) {
        std::unique_lock<std::mutex> lock(m_);
        parked_[index] = true;
        wake_[index].wait(lock, ready);
        parked_[index] = false;
    }
    if (stop_.load(std::memory_order_acquire)) return false;
    call = call_.load(std::memory_order_acquire);
    return true;
}

void WorkerPool::workerLoop(int index) {
    // Generation 0 as the last call seen: a worker that starts while a call is under way joins
    // it (finished pieces are claimed, so it runs none of them again).
    uint64_t call = 0;
    int spin = 0;      // before the first call
    int unneeded = 0;  // consecutive calls that had no piece for this worker
    while (waitForCall(index, callGen(call), spin, call)) {
        // A call of fewer threads than the pool has none for the workers from there on. One
        // that several calls in a row left out parks at once: the loops use fewer threads than
        // the pool has, and spinning beside them would only take their cores.
        unneeded = index < callThreads(call) ? 0 : unneeded + 1;
        spin = unneeded >= kUnneededCallsBeforeParking ? 0 : spinMicros_;
        work(call, index);
    }
}

}  // namespace qor::ops
