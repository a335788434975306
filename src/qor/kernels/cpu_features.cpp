// Processor feature detection and the check the runtime plug-ins make before using the
// kernels. Plain x86-64 code: it must run on any processor.
#include <string>

#include "qor/kernels/ops.h"
#include "row_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define QOR_HAVE_CPUID 1
#endif

namespace qor::ops {
namespace detail {
namespace {

#ifdef QOR_HAVE_CPUID
uint64_t readXcr0() {
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return uint64_t(hi) << 32 | lo;
}
#endif

CpuFeatures detect() {
    CpuFeatures f;
#ifdef QOR_HAVE_CPUID
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    f.fma = c & (1u << 12);
    f.f16c = c & (1u << 29);
    const bool osxsave = c & (1u << 27);
    const bool avx = c & (1u << 28);
    uint64_t xcr0 = 0;
    if (osxsave) xcr0 = readXcr0();
    // The operating system saves the SSE and AVX register state (and, for AVX-512, the mask
    // registers and the upper halves of all 32 vector registers).
    f.osAvx = avx && (xcr0 & 0x6) == 0x6;
    f.osAvx512 = f.osAvx && (xcr0 & 0xE0) == 0xE0;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.avx2 = b & (1u << 5);
        f.avx512f = b & (1u << 16);
        f.avx512dq = b & (1u << 17);
        f.avx512bw = b & (1u << 30);
        f.avx512vl = b & (1u << 31);
    }
#endif
    return f;
}

}  // namespace

const CpuFeatures& cpuFeatures() {
    static const CpuFeatures features = detect();
    return features;
}

}  // namespace detail

bool cpuSupportsKernels(std::string* why) {
    const detail::CpuFeatures& f = detail::cpuFeatures();
    std::string missing;
    auto need = [&missing](bool have, const char* name) {
        if (have) return;
        if (!missing.empty()) missing += ", ";
        missing += name;
    };
    need(f.avx2, "AVX2");
    need(f.fma, "FMA");
    need(f.f16c, "F16C");
    if (missing.empty() && !f.osAvx)
        missing = "AVX register state (not enabled by the operating system)";
    if (missing.empty()) return true;
    if (why) *why = "the CPU kernels need AVX2, FMA and F16C; this processor lacks " + missing;
    return false;
}

}  // namespace qor::ops
