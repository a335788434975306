// One set of worker threads per process for loops whose pieces are independent (the row split
// of gemmKPar, the heads of attention). The workers are started once and park between calls;
// a call hands its pieces to the calling thread and the workers as they come, so which thread
// runs a piece never matters to a result.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qor::ops {

class WorkerPool {
  public:
    static constexpr int kMaxThreads = 16;

    // A thread count as calls take it: 1 to kMaxThreads.
    static constexpr int usable(int threads) {
        return threads < 1 ? 1 : threads > kMaxThreads ? kMaxThreads : threads;
    }

    // The thread count a program uses when it is told none, the caller's thread included:
    // `ompNumThreads` (the OMP_NUM_THREADS value the program read, null when unset) when it
    // starts with a positive integer, else the hardware thread count (1 when that is 0,
    // unknown); at most kMaxThreads. The pool itself reads no environment for it: every call
    // says how many threads it may use.
    static int threadsFor(const char* ompNumThreads, unsigned hardwareThreads);

    // Microseconds a thread spins before it parks: 0 for OMP_WAIT_POLICY=passive, else a brief
    // spin that covers the gaps between the products of a decoder step.
    static int spinFor(const char* ompWaitPolicy);

    // The process's pool, made on first use with the caller's thread alone; it starts workers
    // as calls ask for more threads, up to kMaxThreads.
    static WorkerPool& shared();

    // Starts threads - 1 workers (none for threads <= 1); a worker whose thread cannot be
    // started is left out, and the callers do its share.
    WorkerPool(int threads, int spinMicros);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Threads a call may have: the caller's and the workers that started.
    int size() const { return size_.load(std::memory_order_relaxed); }

    using Task = void (*)(void* context, int piece);

    // Runs task(context, p) once for every p in [0, pieces) on at most `threads` threads (0:
    // as many as the pool has; more than it has starts workers) and returns when all have
    // finished; the task must not throw. The caller's thread takes pieces too, and every piece
    // no worker takes. A call made while another one runs (from another thread, or from inside
    // a task) and a call in a child process after fork run all their pieces on the calling
    // thread.
    void run(int pieces, Task task, void* context, int threads = 0);

    // The same with a callable f(int piece).
    template <class F>
    void run(int pieces, F& f, int threads = 0) {
        Task t = [](void* c, int p) { (*static_cast<F*>(c))(p); };
        run(pieces, t, &f, threads);
    }

    // Splits [0, n) into at most `threads` ranges of at least `grain` items (one range when
    // n < 2 * grain) and runs f(begin, end) for each; returns when all are done.
    template <class F>
    void forRanges(size_t n, size_t grain, int threads, F& f) {
        size_t pieces = size_t(usable(threads));
        const size_t byGrain = grain > 0 ? n / grain : n;
        if (byGrain < pieces) pieces = byGrain;
        if (pieces <= 1) {
            if (n > 0) f(size_t(0), n);
            return;
        }
        const size_t chunk = (n + pieces - 1) / pieces;
        auto range = [&](int p) {
            const size_t lo = size_t(p) * chunk;
            f(lo, lo + chunk < n ? lo + chunk : n);
        };
        run(int((n + chunk - 1) / chunk), range, threads);
    }

  private:
    // Thread i of a call (the caller is 0) starts with piece i, claimed through its own slot;
    // the pieces from size() on are claimed in order from one shared word by whoever is free,
    // and a piece whose thread has not come is taken over at the end.
    struct alignas(64) Slot {
        std::atomic<uint64_t> claimed{0};  // generation of the last call that claimed piece i
    };

    void workerLoop(int index);
    // Waits for a call newer than `seen`, spinning for `spinMicros` first, then parked; false
    // when stopping.
    bool waitForCall(int index, uint64_t seen, int spinMicros, uint64_t& call);
    // Runs pieces of `call` until none is left unclaimed; thread `index` starts with its own.
    void work(uint64_t call, int index);
    void runInline(int pieces, Task task, void* context);

    // Starts workers until `threads` threads can take part (or no more can be started).
    void grow(int threads);

    // The current call: generation (bits 24..63), threads that take part (bits 16..23) and
    // piece count (bits 0..15); with its task.
    alignas(64) std::atomic<uint64_t> call_{0};
    std::atomic<Task> task_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::atomic<bool> stop_{false};
    // The next shared piece: generation (bits 16..63) and piece index (bits 0..15).
    alignas(64) std::atomic<uint64_t> next_{0};
    alignas(64) std::atomic<int> finished_{0};  // pieces of the current call that are done
    std::atomic<bool> callerWaiting_{false};    // the caller is parked until they all are
    Slot slots_[kMaxThreads];

    std::atomic<bool> busy_{false};  // a call is in progress
    std::mutex m_;                   // guards the parking
    std::condition_variable done_;
    // Each worker parks on its own variable, so that a call wakes only the workers it has
    // pieces for.
    std::condition_variable wake_[kMaxThreads];
    bool parked_[kMaxThreads] = {};

    std::atomic<int> size_{1};
    int spinMicros_ = 0;
    uint64_t forkEpoch_ = 0;  // fork count of the process when the workers were started
    std::vector<std::thread> workers_;
};

}  // namespace qor::ops
