#include "qor/container/mapping_guard.h"

#include <atomic>
#include <cstring>
#include <mutex>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace qor {

namespace {

constexpr int kSlots = 32;

// One watched mapping. The handler reads these without locks: `end` is published last (and
// cleared first), so a slot with a non-zero end always has its range and line in place.
struct Slot {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    char line[512];
    size_t lineLen = 0;
};

Slot gSlots[kSlots];
std::mutex gLock;  // taken by watch and release only, never by the handler

#ifndef _WIN32
struct sigaction gPrevious;
bool gInstalled = false;

void onBus(int sig, siginfo_t* info, void* ctx) {
    // Only a fault the kernel raised (a positive code) carries the faulting address.
    const uintptr_t at = info && info->si_code > 0 ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    for (Slot& s : gSlots) {
        const uintptr_t end = s.end.load(std::memory_order_acquire);
        if (end != 0 && at >= s.begin.load(std::memory_order_relaxed) && at < end) {
            ssize_t ignored = ::write(STDERR_FILENO, s.line, s.lineLen);
            (void)ignored;
            _exit(1);
        }
    }
    // Not ours: what was there before decides.
    if (gPrevious.sa_flags & SA_SIGINFO) {
        if (gPrevious.sa_sigaction) {
            gPrevious.sa_sigaction(sig, info, ctx);
            return;
        }
    } else if (gPrevious.sa_handler == SIG_IGN) {
        return;
    } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler) {
        gPrevious.sa_handler(sig);
        return;
    }
    // The default action: terminate with the signal, as without this handler.
    signal(sig, SIG_DFL);
    raise(sig);
}

void install() {
    if (gInstalled) return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onBus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGBUS, &sa, &gPrevious) == 0) gInstalled = true;
}
#endif

}  // namespace

bool MappingGuard::watch(const void* base, uint64_t size, const std::string& name) {
    release();
    if (!base || size == 0) return true;
    std::lock_guard<std::mutex> lock(gLock);
#ifndef _WIN32
    install();
#endif
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = gSlots[i];
        if (s.end.load(std::memory_order_relaxed) != 0) continue;
        const std::string text = name + " changed or was truncated while in use\n";
        s.lineLen = text.size() < sizeof s.line ? text.size() : sizeof s.line - 1;
        std::memcpy(s.line, text.data(), s.lineLen);
        if (s.lineLen && s.line[s.lineLen - 1] != '\n') s.line[s.lineLen - 1] = '\n';
        s.begin.store(reinterpret_cast<uintptr_t>(base), std::memory_order_relaxed);
        s.end.store(reinterpret_cast<uintptr_t>(base) + uintptr_t(size), std::memory_order_release);
        slot_ = i;
        return true;
    }
    return false;
}

void MappingGuard::release() {
    if (slot_ < 0) return;
    std::lock_guard<std::mutex> lock(gLock);
    gSlots[slot_].end.store(0, std::memory_order_release);
    slot_ = -1;
}

}  // namespace qor
