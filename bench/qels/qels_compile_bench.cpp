// Compile speed of the app language compiler on generated programs of 50,000 and 500,000 lines
// (functions of sixteen lines mixing the kinds of statement), best of several rounds each, and
// how the time grows with the size (processor time of the compiling thread).
// Usage: qels_compile_bench [ROUNDS]   (default 9)
#include <malloc.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "qor/qelb/module.h"
#include "qor/qels/compiler.h"

namespace {

// A program of at least `lines` lines.
std::string program(int lines, int& actual) {
    std::string s = "let table = [1, 2, 3, 4]\nbuf out 64\n";
    int n = 2, f = 0;
    while (n < lines) {
        const std::string i = std::to_string(f++);
        s += "func f" + i + "(a, b)\n";
        s += "    let x = a * 2 + b - table[1]\n";
        s += "    let label = \"item " + i + "\"\n";
        s += "    if x > 10 and b < 3\n";
        s += "        x = x - 1\n";
        s += "    else\n";
        s += "        x = x + 1\n";
        s += "    loop k from 0 to 4\n";
        s += "        x = x + k % 3\n";
        s += "    while x > 100\n";
        s += "        x = x / 2\n";
        s += "    col 8\n";
        s += "        text label title\n";
        s += "        button " + i + " \"go\" tonal\n";
        s += "    fmt out x 2 \" units\"\n";
        s += "    return x\n";
        n += 16;
    }
    s += "func main\n    print \"ready\"\n";
    actual = n + 2;
    return s;
}

double seconds(const std::string& src) {
    // Processor time of this thread: other work on the machine does not count.
    auto cpu = [] {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec + ts.tv_nsec * 1e-9;
    };
    qor::qelb::Module m;
    std::string err;
    const double t0 = cpu();
    const bool ok = qor::qels::compile(src, m, err);
    const double t1 = cpu();
    if (!ok) {
        std::fprintf(stderr, "qels_compile_bench: %s\n", err.c_str());
        std::exit(1);
    }
    return t1 - t0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    // The allocator keeps what a round frees, so every round after the first works in memory
    // already mapped, for both sizes alike (by default large blocks go back to the system and
    // only the larger program would pay for mapping them again).
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    int smallLines, bigLines;
    const std::string small = program(50000, smallLines);
    const std::string big = program(500000, bigLines);
    // Rounds alternate between the two sizes so that both see the same minutes of the machine;
    // the best of each is kept.
    double ts = 1e30, tb = 1e30;
    for (int r = 0; r < rounds; ++r) {
        ts = std::min(ts, seconds(small));
        tb = std::min(tb, seconds(big));
    }
    std::printf("%8d lines %9.1f KiB  %8.2f ms  %6.2f M lines/s\n", smallLines,
                small.size() / 1024.0, ts * 1e3, smallLines / ts / 1e6);
    std::printf("%8d lines %9.1f KiB  %8.2f ms  %6.2f M lines/s\n", bigLines, big.size() / 1024.0,
                tb * 1e3, bigLines / tb / 1e6);
    std::printf("10x the source: %.2fx the time\n", tb / ts);
    return 0;
}
