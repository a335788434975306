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

    // Threads of the shared pool, the caller's included: `ompNumThreads` (the OMP_NUM_THREADS
    // value, null when unset) when it starts with a positive integer, else the hardware thread
    // count (1 when that is 0, unknown); at most kMaxThreads.
    static int threadsFor(const char* ompNumThreads, unsigned hardwareThreads);

    // Microseconds a thread spins before it parks: 0 for OMP_WAIT_POLICY=passive, else a brief
    // spin that covers the gaps between the products of a decoder step.
    static int spinFor(const char* ompWaitPolicy);

    // The process's pool, made on first use from the environment.
    static WorkerPool& shared();

    // Starts threads - 1 workers (none for threads <= 1); a worker whose thread cannot be
    // started is left out, and the callers do its share.
    WorkerPool(int threads, int spinMicros);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Threads that take part in a call: the caller's and the workers that started.
    int size() const { return int(workers_.size()) + 1; }

    using Task = void (*)(void* context, int piece);

    // Runs task(context, p) once for every p in [0, pieces) and returns when all have finished;
    // the task must not throw. The caller's thread takes pieces too, and every piece no worker
    // takes. A call made while another one runs (from another thread, or from inside a task)
    // and a call in a child process after fork run all their pieces on the calling thread.
    void run(int pieces, Task task, void* context);

    // The same with a callable f(int piece).
    template <class F>
    void run(int pieces, F& f) {
        run(
            pieces, [](void* c, int p) { (*static_cast<F*>(c))(p); }, &f);
    }

  private:
    void workerLoop();
    // Waits (spinning, then parked) for a generation other than `seen`; false when stopping.
    bool waitForWork(uint32_t seen, uint32_t& gen);
    // Claims and runs pieces of generation `gen` until none is left.
    void work(uint32_t gen);
    void runInline(int pieces, Task task, void* context);

    // The current call: generation (bits 32..63), piece count (16..31), next piece (0..15).
    alignas(64) std::atomic<uint64_t> state_{0};
    alignas(64) std::atomic<int> finished_{0};  // pieces of the current call that are done
    std::atomic<Task> task_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::atomic<bool> stop_{false};

    std::atomic<bool> busy_{false};  // a call is in progress
    std::mutex m_;                   // guards the parking below
    std::condition_variable wake_, done_;
    int sleepers_ = 0;
    bool callerWaiting_ = false;

    int spinMicros_ = 0;
    uint64_t forkEpoch_ = 0;  // fork count of the process when the workers were started
    std::vector<std::thread> workers_;
};

}  // namespace qor::ops
