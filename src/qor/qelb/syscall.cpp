// The system-call layer: the one way out of a running bytecode program. The interpreter checks
// that the call's argument words lie inside the frame, then calls Vm::Impl::syscall with a
// pointer to the first argument slot (Vm::Impl::syscallRoom slots are readable from there).
//
// So far the process and console calls that the machine's own tests use are here: exit,
// console output, the argument table and the environment strings. Every other number fails
// with "unknown syscall N" until the rest of the layer (windows, UI, host services and the
// WebAssembly-style calls) is added in this file.
#include <cstdio>

#include "qor/qelb/syscall.h"
#include "vm_impl.h"

namespace qor::qelb {

uint32_t Vm::Impl::syscallArgc(uint32_t no) {
    // Argument-word counts of calls 0-55 and 100-115; 0 for numbers that are no call.
    static const uint8_t kLow[56] = {
        1, 3, 3, 3, 0,  2, 0, 3, 0, 0,  // 0-9
        6, 6, 6, 6, 6,  6, 6, 6, 6, 6,  // 10-19
        0, 0, 6, 6, 30, 1, 2, 1, 1, 5,  // 20-29
        2, 1, 1, 1, 1,  1, 1, 1, 5, 3,  // 30-39
        3, 1, 3, 1, 1,  1, 3, 3, 1, 2,  // 40-49
        2, 3, 1, 1, 2,  1,              // 50-55
    };
    static const uint8_t kHigh[16] = {4, 4, 2, 2, 2, 2, 3, 2, 2, 2, 4, 1, 0, 4, 1, 0};
    if (no < 56) return kLow[no];
    if (no >= 100 && no <= 115) return kHigh[no - 100];
    return 0;
}

namespace {

// Console output to the configured callback, or to the process's stream when none is set.
void sink(const VmConfig& cfg, uint32_t fd, const char* p, size_t n) {
    const auto& cb = fd == 2 ? cfg.stderrWrite : cfg.stdoutWrite;
    if (cb) {
        cb(p, n);
    } else if (n) {
        std::fwrite(p, 1, n, fd == 2 ? stderr : stdout);
        std::fflush(fd == 2 ? stderr : stdout);
    }
}

}  // namespace

uint64_t Vm::Impl::syscall(uint32_t no, Value* args, bool& ok) {
    auto w = [&](uint32_t i) { return i < syscallRoom ? args[i].u32 : 0u; };
    if (traceCalls)
        std::fprintf(stderr, "[syscall %u] a0=%u a1=%u a2=%u a3=%u\n", no, w(0), w(1), w(2), w(3));
    switch (no) {
        case SYS_EXIT:
        case H_PROC_EXIT:
            exitCode = args[0].i32;
            exited = true;
            ok = false;
            return 0;

        case SYS_WRITE: {
            const uint32_t fd = args[0].u32, p = args[1].u32;
            uint32_t n = args[2].u32;
            if (n == 0 && p != 0) {
                // Counted text: up to the first NUL, at most 4096 bytes.
                while (n < 4096) {
                    const uint8_t* b = memPtr(uint64_t(p) + n, 1, false);
                    if (!b || *b == 0) break;
                    ++n;
                }
            }
            const uint8_t* text = memPtr(p, n, false);
            if (text) sink(cfg, fd, reinterpret_cast<const char*>(text), n);
            return n;
        }

        case SYS_ARGS_GET: {
            uint32_t t = args[2].u32;
            for (size_t i = 0; i < cfg.args.size(); ++i) {
                const std::string& s = cfg.args[i];
                uint8_t* dst = memPtr(t, uint64_t(s.size()) + 1, true);
                if (!dst) return ok = false, 0;
                std::memcpy(dst, s.data(), s.size());
                dst[s.size()] = 0;
                if (!store<uint32_t>(uint32_t(args[1].u32 + 4 * i), t)) return ok = false, 0;
                t += static_cast<uint32_t>(s.size()) + 1;
            }
            if (!store<uint32_t>(args[0].u32, static_cast<uint32_t>(cfg.args.size())))
                return ok = false, 0;
            return 0;
        }

        case SYS_ENV_GET: {
            const uint32_t limit = args[1].u32 + args[2].u32;
            uint32_t pos = args[1].u32, count = 0;
            for (const std::string& s : cfg.env) {
                if (uint64_t(pos) + s.size() + 1 > limit) break;
                uint8_t* dst = memPtr(pos, uint64_t(s.size()) + 1, true);
                if (!dst) return ok = false, 0;
                std::memcpy(dst, s.data(), s.size());
                dst[s.size()] = 0;
                ++count;
                pos += static_cast<uint32_t>(s.size()) + 1;
            }
            if (!store<uint32_t>(args[0].u32, count)) return ok = false, 0;
            return 0;
        }

        default:
            trap = "unknown syscall " + std::to_string(no);
            ok = false;
            return 0;
    }
}

}  // namespace qor::qelb
