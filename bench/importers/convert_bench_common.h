// Shared by the conversion benchmarks, each a single source file that includes this once: a
// malloc family that counts the heap, and alternating timed runs of `cp` and of a conversion
// over the same bytes, with and without the flush of the outputs to disk.
//
// The heap is counted by the program's own malloc family, which every library in the process
// (the plug-in, its C++ runtime) calls; pages of mapped files are not heap and do not count.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// ---- counting allocator ----

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace convbench {

inline std::atomic<int64_t> gHeap{0};
inline std::atomic<int64_t> gPeak{0};

inline void grow(void* p) {
    if (!p) return;
    const int64_t now =
        gHeap.fetch_add(int64_t(malloc_usable_size(p))) + int64_t(malloc_usable_size(p));
    int64_t peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
}

inline void shrink(void* p) {
    if (p) gHeap.fetch_sub(int64_t(malloc_usable_size(p)));
}

}  // namespace convbench

extern "C" {
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    convbench::grow(p);
    return p;
}
void* calloc(size_t n, size_t k) {
    void* p = __libc_calloc(n, k);
    convbench::grow(p);
    return p;
}
void* realloc(void* old, size_t n) {
    convbench::shrink(old);
    void* p = __libc_realloc(old, n);
    if (p)
        convbench::grow(p);
    else if (old && n)
        convbench::grow(old);  // the old block is still there
    return p;
}
void free(void* p) {
    convbench::shrink(p);
    __libc_free(p);
}
void* memalign(size_t a, size_t n) {
    void* p = __libc_memalign(a, n);
    convbench::grow(p);
    return p;
}
void* aligned_alloc(size_t a, size_t n) {
    return memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    void* p = memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(size_t n) {
    return memalign(size_t(sysconf(_SC_PAGESIZE)), n);
}
void* pvalloc(size_t n) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return memalign(page, (n + page - 1) / page * page);
}
}

// ---- alternating runs ----

namespace convbench {

namespace fs = std::filesystem;

inline double mib(uint64_t b) {
    return double(b) / 1048576.0;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline std::string loadAverage() {
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) != 3) return "?";
    char s[64];
    std::snprintf(s, sizeof s, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return s;
}

// Peak resident set of this process since the last reset (mapped file pages included).
inline void resetPeakRss() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return;
    std::fputs("5", f);
    std::fclose(f);
}
inline double peakRssMib() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    double kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
    std::fclose(f);
    return kib / 1024.0;
}

inline bool fsyncPath(const std::string& p) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// One timed step: what it runs and the files it writes (flushed in the flush mode, removed
// after every run).
struct Step {
    std::function<bool()> run;
    std::vector<std::string> outputs;
};

struct Sample {
    double cp = 0, convert = 0;
};

// `rounds` rounds; each times cp and the conversion without and then with the flush, the two
// in alternating order from one round and mode to the next. Every run starts with no dirty pages
// of an earlier run left (sync) and the inputs in the page cache. Returns false when a step
// fails; prints each pair and the medians.
inline bool runPairs(const Step& cp, const Step& convert, uint64_t bytes, int rounds) {
    rounds = std::max(rounds, 1);
    auto timed = [](const Step& s, bool flush, double& secs) {
        ::sync();
        const auto t0 = std::chrono::steady_clock::now();
        bool ok = s.run();
        if (ok && flush)
            for (const std::string& p : s.outputs) ok = fsyncPath(p) && ok;
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::error_code ec;
        for (const std::string& p : s.outputs) fs::remove(p, ec);
        return ok;
    };
    std::vector<Sample> samples[2];
    std::printf("load average before: %s\n", loadAverage().c_str());
    for (int r = 0; r < rounds; ++r) {
        for (int flush = 0; flush < 2; ++flush) {
            Sample s;
            const bool cpFirst = (r + flush) % 2 == 0;
            for (int k = 0; k < 2; ++k) {
                if ((k == 0) == cpFirst) {
                    if (!timed(cp, flush, s.cp)) return false;
                } else if (!timed(convert, flush, s.convert)) {
                    return false;
                }
            }
            std::printf("round %d %-8s cp %.2f s | convert %.2f s | convert / cp speed %.2f\n",
                        r + 1, flush ? "flushed" : "cached", s.cp, s.convert, s.cp / s.convert);
            std::fflush(stdout);
            samples[flush].push_back(s);
        }
    }
    std::printf("load average after: %s\n", loadAverage().c_str());
    for (int flush = 0; flush < 2; ++flush) {
        std::vector<double> cps, convs, ratios;
        for (const Sample& s : samples[flush]) {
            cps.push_back(s.cp);
            convs.push_back(s.convert);
            ratios.push_back(s.cp / s.convert);
        }
        const double mc = median(cps), mv = median(convs);
        std::printf(
            "%s, median of %d: cp %.2f s (%.0f MiB/s), convert %.2f s (%.0f MiB/s); convert / cp "
            "speed %.2f (pairs %.2f to %.2f)\n",
            flush ? "with the flush to disk" : "page cache only", rounds, mc, mib(bytes) / mc, mv,
            mib(bytes) / mv, mc / mv, *std::min_element(ratios.begin(), ratios.end()),
            *std::max_element(ratios.begin(), ratios.end()));
    }
    return true;
}

}  // namespace convbench
