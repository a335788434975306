// The system-call layer: the one way out of a running bytecode program. The interpreter checks
// that the call's argument words lie inside the frame, then calls Vm::Impl::syscall with a
// pointer to the first argument slot (Vm::Impl::syscallRoom slots are readable from there).
//
// Every guest address and length a call receives is checked against guest memory before any
// byte moves; the host (VmConfig::ui, may be null) sees only strings copied out of guest
// memory and the bounds-checked GuestMem view. Without a host every host call yields its fixed
// value and touches nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#if defined(__linux__)
#include <sys/random.h>

#include <cerrno>
#endif

#include "qor/qelb/syscall.h"
#include "qor/qelb/ui_host.h"
#include "qor/qelb/ui_ops.h"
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

using Impl = Vm::Impl;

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

// One 32-bit seed from the operating system's non-deterministic source.
uint32_t osSeed() {
    uint32_t v = 0;
#if defined(__linux__)
    for (;;) {
        const ssize_t got = getrandom(&v, sizeof v, 0);
        if (got == static_cast<ssize_t>(sizeof v)) return v;
        if (got < 0 && errno != EINTR) break;
    }
#endif
    std::random_device rd;
    return static_cast<uint32_t>(rd());
}

// The two process-wide generators, created and seeded once on first use.
std::mt19937_64& sysGenerator() {
    static std::mt19937_64 g(osSeed());
    return g;
}
std::mt19937_64& wasiGenerator() {
    static std::mt19937_64 g(osSeed());
    return g;
}

// Fills n bytes with generator output, eight bytes per draw, least significant byte first.
void fillRandom(std::mt19937_64& g, uint8_t* p, uint32_t n) {
    for (uint32_t off = 0; off < n; off += 8) {
        uint64_t v = g();
        const uint32_t k = n - off < 8 ? n - off : 8;
        for (uint32_t b = 0; b < k; ++b, v >>= 8) p[off + b] = static_cast<uint8_t>(v);
    }
}

uint64_t timeNs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

// A 32-bit host result stored zero-extended, or sign-extended for the signed results.
uint64_t zx(int v) {
    return static_cast<uint32_t>(v);
}
uint64_t sx(int v) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
}

// The NUL-terminated text at p, never past the end of memory; empty outside memory. Records
// nothing.
std::string_view guestStr(const Impl& v, uint32_t p) {
    const uint64_t size = v.mem.size();
    if (p >= size) return {};
    const char* s = reinterpret_cast<const char*>(v.mem.data()) + p;
    const void* z = std::memchr(s, 0, size - p);
    return {s, z ? static_cast<size_t>(static_cast<const char*>(z) - s) : size - p};
}
std::string hostStr(const Impl& v, uint32_t p) {
    return std::string(guestStr(v, p));
}

// Counted text (p, n): a zero length with a non-zero address means up to the first NUL, at
// most 4096 bytes, the scan stopping (with the message recorded) where memory ends. The bytes,
// or null with the out-of-bounds message recorded.
const uint8_t* countedText(Impl& v, uint32_t p, uint32_t& n) {
    if (n == 0 && p != 0) {
        const uint64_t size = v.mem.size();
        if (p >= size) {
            v.memPtr(p, 1, false);
        } else {
            const uint64_t lim = std::min<uint64_t>(4096, size - p);
            const uint8_t* s = v.mem.data() + p;
            const void* z = std::memchr(s, 0, lim);
            n = static_cast<uint32_t>(z ? static_cast<const uint8_t*>(z) - s : lim);
            if (!z && lim < 4096) v.memPtr(uint64_t(p) + lim, 1, false);
        }
    }
    return v.memPtr(p, n, false);
}

// An output buffer (dst, cap) is usable when it holds at least two bytes inside memory; null
// otherwise, recording nothing.
uint8_t* outBuf(Impl& v, uint32_t dst, uint32_t cap) {
    const uint64_t size = v.mem.size();
    if (cap < 2 || dst >= size || size - dst < cap) return nullptr;
    return v.mem.data() + dst;
}

// Writes s cut to cap - 1 bytes and a NUL; the bytes written without the NUL. The source may
// overlap the buffer.
uint32_t copyOut(uint8_t* dst, uint32_t cap, std::string_view s) {
    const size_t n = std::min<size_t>(s.size(), cap - 1);
    if (n) std::memmove(dst, s.data(), n);
    dst[n] = 0;
    return static_cast<uint32_t>(n);
}

// All or nothing: s and a NUL when they fit (and s is non-empty unless allowEmpty), result 1.
uint64_t copyWhole(uint8_t* dst, uint32_t cap, const std::string& s, bool allowEmpty) {
    if ((s.empty() && !allowEmpty) || uint64_t(s.size()) + 1 > cap) return 0;
    std::memcpy(dst, s.data(), s.size());
    dst[s.size()] = 0;
    return 1;
}

// Each string and a NUL at text, text += length + 1, its address into ptrs[i]. False on the
// first failed write (what was written before stays).
bool writeTable(Impl& v, const std::vector<std::string>& list, uint32_t ptrs, uint32_t text) {
    uint64_t t = text;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string& s = list[i];
        uint8_t* dst = v.memPtr(t, uint64_t(s.size()) + 1, true);
        if (!dst) return false;
        std::memcpy(dst, s.data(), s.size());
        dst[s.size()] = 0;
        if (!v.store<uint32_t>(uint64_t(ptrs) + 4 * uint64_t(i), static_cast<uint32_t>(t)))
            return false;
        t += uint64_t(s.size()) + 1;
    }
    return true;
}

// Count at a0 and the total of (length + 1) at a1.
bool writeSizes(Impl& v, const std::vector<std::string>& list, uint32_t countAt, uint32_t sizeAt) {
    uint32_t total = 0;
    for (const std::string& s : list) total += static_cast<uint32_t>(s.size()) + 1;
    return v.store<uint32_t>(countAt, static_cast<uint32_t>(list.size())) &&
           v.store<uint32_t>(sizeAt, total);
}

uint8_t lower(uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c;
}

// First position of pattern in text, ignoring the case of ASCII letters; -1 when absent.
int64_t findNoCase(std::string_view text, std::string_view pat) {
    if (text.size() < pat.size()) return -1;
    struct Hash {
        size_t operator()(char c) const { return lower(static_cast<uint8_t>(c)); }
    };
    struct Eq {
        bool operator()(char a, char b) const {
            return lower(static_cast<uint8_t>(a)) == lower(static_cast<uint8_t>(b));
        }
    };
    const std::boyer_moore_searcher<std::string_view::const_iterator, Hash, Eq> search(
        pat.begin(), pat.end(), Hash(), Eq());
    const auto hit = search(text.begin(), text.end()).first;
    return hit == text.end() ? -1 : hit - text.begin();
}

// The fixed-point text of a signed value with at most three decimals.
std::string fixedPoint(int32_t v, uint32_t decimals) {
    const uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    std::string s = std::to_string(mag);
    if (decimals) {
        const size_t d = decimals < 3 ? decimals : 3;
        if (s.size() <= d) s.insert(0, d + 1 - s.size(), '0');
        s.insert(s.size() - d, 1, '.');
    }
    if (v < 0) s.insert(0, 1, '-');
    return s;
}

// The vector write of the WebAssembly-style interface; false fails the call.
bool fdWrite(Impl& v, const Value* args) {
    const uint32_t fd = args[0].u32, iovs = args[1].u32, n = args[2].u32;
    if (v.ringOn) v.ringDump();
    if (v.traceCalls) {
        std::fprintf(stderr, "[fd_write fd=%u iovs=%u n=%u]", fd, iovs, n);
        for (uint32_t j = 0; j < n && j < 4; ++j) {
            const uint64_t e = uint64_t(iovs) + 8 * uint64_t(j);
            const uint32_t ptr = v.load<uint32_t>(e), len = v.load<uint32_t>(e + 4);
            std::fprintf(stderr, " iov[%u]=ptr%u len%u '", j, ptr, len);
            for (uint32_t k = 0; k < len && k < 16; ++k) {
                const uint8_t* b = v.memPtr(uint64_t(ptr) + k, 1, false);
                std::fputc(b ? *b : '?', stderr);
            }
            std::fputc('\'', stderr);
        }
        std::fputc('\n', stderr);
    }
    uint32_t total = 0;
    for (uint32_t j = 0; j < n; ++j) {
        const uint64_t e = uint64_t(iovs) + 8 * uint64_t(j);
        const uint32_t ptr = v.load<uint32_t>(e), len = v.load<uint32_t>(e + 4);
        if (!v.trap.empty()) return false;
        if (len > 0) {
            const uint8_t* p = v.memPtr(ptr, len, false);
            if (p) sink(v.cfg, fd, reinterpret_cast<const char*>(p), len);
            total += len;
        }
    }
    return v.store<uint32_t>(args[3].u32, total);
}

// The present exchange: the block staged at the top of memory, handed to the host and read
// back into the 30 argument slots. 0 without doing anything when the guard fails.
uint64_t uiPresent(Impl& v, UiHost& ui, Value* args) {
    const uint64_t size = v.mem.size();
    const uint32_t need = args[0].u32 + kPresentResultWords;
    if (size < need) return 0;
    const uint32_t stage = static_cast<uint32_t>(size - kPresentStageBytes);
    if (stage < need) return 0;
    for (uint32_t i = 0; i < kPresentResultWords; ++i)
        v.store<uint32_t>(uint64_t(stage) + 4 * i, args[i].u32);
    const GuestMem gm = v.guestMem();
    ui.uiPresent(gm, stage);
    for (uint32_t i = 0; i < kPresentResultWords; ++i)
        args[i].u64 = v.load<uint32_t>(uint64_t(stage) + 4 * i);
    return args[0].u64;
}

}  // namespace

uint64_t Vm::Impl::syscall(uint32_t no, Value* args, bool& ok) {
    auto w = [&](uint32_t i) { return i < syscallRoom ? args[i].u32 : 0u; };
    if (traceCalls)
        std::fprintf(stderr, "[syscall %u] a0=%u a1=%u a2=%u a3=%u\n", no, w(0), w(1), w(2), w(3));
    auto fail = [&ok]() -> uint64_t {
        ok = false;
        return 0;
    };
    UiHost* const ui = cfg.ui;
    switch (no) {
        // Process and console.
        case SYS_EXIT:
        case H_PROC_EXIT:
            exitCode = args[0].i32;
            exited = true;
            ok = false;
            return 0;

        case SYS_WRITE: {
            uint32_t n = args[2].u32;
            const uint8_t* text = countedText(*this, args[1].u32, n);
            if (text) sink(cfg, args[0].u32, reinterpret_cast<const char*>(text), n);
            return n;
        }

        case SYS_READ:
        case SYS_YIELD:
        case H_FD_CLOSE:
        case H_SCHED_YIELD:
        case H_NOOP:
            return 0;

        case SYS_ARGS_GET:
            if (!writeTable(*this, cfg.args, args[1].u32, args[2].u32)) return fail();
            if (!store<uint32_t>(args[0].u32, static_cast<uint32_t>(cfg.args.size())))
                return fail();
            return 0;

        case SYS_TIME_NS:
            return timeNs();

        case SYS_RANDOM:
        case H_RANDOM_GET: {
            uint8_t* p = memPtr(args[0].u32, args[1].u32, true);
            if (!p) return fail();
            fillRandom(no == SYS_RANDOM ? sysGenerator() : wasiGenerator(), p, args[1].u32);
            return 0;
        }

        case SYS_ENV_GET: {
            const uint32_t limit = args[1].u32 + args[2].u32;
            uint32_t pos = args[1].u32, count = 0;
            for (const std::string& s : cfg.env) {
                if (uint64_t(pos) + s.size() + 1 > limit) break;
                uint8_t* dst = memPtr(pos, uint64_t(s.size()) + 1, true);
                if (!dst) return fail();
                std::memcpy(dst, s.data(), s.size());
                dst[s.size()] = 0;
                ++count;
                pos += static_cast<uint32_t>(s.size()) + 1;
            }
            if (!store<uint32_t>(args[0].u32, count)) return fail();
            return 0;
        }

        // The drawing window.
        case SYS_WIN_OPEN: {
            if (!ui) return 0;
            const uint32_t len = args[1].u32;
            const uint8_t* p = memPtr(args[0].u32, len, false);
            const std::string title = p ? std::string(reinterpret_cast<const char*>(p), len) : "";
            return ui->winOpen(title, args[2].i32, args[3].i32, args[4].i32);
        }
        case SYS_WIN_PUMP:
            return ui ? ui->winPump() : 0;
        case SYS_PRESENT:
            if (ui) ui->present();
            return 0;
        case SYS_CLEAR:
            if (ui) ui->clear(args[0].u32);
            return 0;
        case SYS_RECT:
            if (ui) ui->fillRect(args[0].i32, args[1].i32, args[2].i32, args[3].i32, args[4].u32);
            return 0;
        case SYS_LINE:
            if (ui)
                ui->line(args[0].i32, args[1].i32, args[2].i32, args[3].i32, args[4].u32,
                         args[5].i32);
            return 0;
        case SYS_CIRCLE:
            if (ui) ui->circle(args[0].i32, args[1].i32, args[2].i32, args[3].u32);
            return 0;
        case SYS_TEXT: {
            if (!ui) return 0;
            uint32_t n = args[3].u32;
            const uint8_t* p = countedText(*this, args[2].u32, n);
            const std::string text = p ? std::string(reinterpret_cast<const char*>(p), n) : "";
            ui->text(args[0].i32, args[1].i32, text, args[4].u32, args[5].i32);
            return 0;
        }
        case SYS_POLL_EVENT: {
            if (!ui) return 0;
            int x = 0, y = 0;
            return sx(ui->pollEvent(x, y));
        }
        case SYS_SLEEP_MS:
            if (ui) ui->sleepMs(args[0].i32);
            return 0;
        case SYS_EVENT_X:
            return ui ? sx(ui->eventX()) : 0;
        case SYS_EVENT_Y:
            return ui ? sx(ui->eventY()) : 0;

        // The declarative UI.
        case SYS_UI_OPEN:
            if (ui) ui->uiOpen(hostStr(*this, args[0].u32), args[1].i32, args[2].i32);
            return 0;
        case SYS_UI_CMD:
            if (ui) {
                const GuestMem gm = guestMem();
                ui->uiCmd(args[0].u32, args[1].u32, args[2].u32, args[3].u32, args[4].u32, gm,
                          args[5].i32);
            }
            return 0;
        case SYS_UI_PRESENT:
            return ui ? uiPresent(*this, *ui, args) : 0;
        case SYS_UI_RESULT:
            return ui ? ui->uiResultWord(args[0].u32) : 0;
        case SYS_UI_THEME:
            if (ui) ui->uiTheme(args[0].u32);
            return 0;
        case SYS_UI_TOKEN:
            return ui ? ui->uiToken(args[0].u32) : 0;

        // Strings.
        case SYS_STR_FIND: {
            if (args[1].u32 >= mem.size()) return 0;
            const std::string_view pat = guestStr(*this, args[1].u32);
            if (pat.empty()) return 0;
            return static_cast<uint64_t>(findNoCase(guestStr(*this, args[0].u32), pat));
        }
        case SYS_FMT_NUM: {
            uint8_t* dst = outBuf(*this, args[0].u32, args[1].u32);
            if (!dst) return 0;
            std::string s = fixedPoint(args[2].i32, args[3].u32);
            if (args[4].u32 != 0) s += guestStr(*this, args[4].u32);
            return copyOut(dst, args[1].u32, s);
        }
        case SYS_STR_COPY: {
            uint8_t* dst = outBuf(*this, args[0].u32, args[1].u32);
            if (!dst) return 0;
            return copyOut(dst, args[1].u32, guestStr(*this, args[2].u32));
        }

        // Services of the host program.
        case SYS_FETCH_START:
            return ui ? zx(ui->fetchStart(hostStr(*this, args[0].u32), hostStr(*this, args[1].u32)))
                      : 0;
        case SYS_FETCH_STATE: {
            if (!ui) return 4;
            if (std::getenv("QEL_VM_DEBUG")) {
                static std::atomic<uint32_t> counter{0};
                if (counter.fetch_add(1, std::memory_order_relaxed) % 40 == 0)
                    std::fprintf(stderr, "[vm] fetchstate(%u) = %d\n", args[0].u32,
                                 ui->fetchState(args[0].i32));
            }
            return zx(ui->fetchState(args[0].i32));
        }
        case SYS_FETCH_GOT:
            return ui ? static_cast<uint32_t>(ui->fetchGot(args[0].i32)) : 0;
        case SYS_FETCH_TOTAL:
            return ui ? static_cast<uint32_t>(ui->fetchTotal(args[0].i32)) : 0;
        case SYS_FETCH_CANCEL:
            return ui ? ui->fetchCancel(args[0].i32) : 0;
        case SYS_FETCH_FILE: {
            if (!ui) return 0;
            uint8_t* dst = outBuf(*this, args[1].u32, args[2].u32);
            if (!dst) return 0;
            return copyWhole(dst, args[2].u32, ui->fetchFile(args[0].i32), false);
        }
        case SYS_FETCH_THREADS:
            return ui ? zx(ui->fetchThreads(args[0].i32)) : 0;
        case SYS_STORE_LOAD:
            return ui ? zx(ui->storeLoad(hostStr(*this, args[0].u32))) : 0;
        case SYS_STORE_STATE:
            return ui ? zx(ui->storeState(args[0].i32)) : 2;
        case SYS_STORE_COUNT:
            return ui ? zx(ui->storeCount(args[0].i32)) : 0;
        case SYS_STORE_TEXT: {
            if (!ui) return 0;
            uint8_t* dst = outBuf(*this, args[3].u32, args[4].u32);
            if (!dst) return 0;
            return copyOut(dst, args[4].u32, ui->storeText(args[0].i32, args[1].i32, args[2].u32));
        }
        case SYS_STORE_NUM:
            return ui ? static_cast<uint32_t>(ui->storeNum(args[0].i32, args[1].i32, args[2].u32))
                      : 0;
        case SYS_STORE_REPORT: {
            if (!ui) return 0;
            uint8_t* dst = outBuf(*this, args[1].u32, args[2].u32);
            if (!dst) return 0;
            return copyWhole(dst, args[2].u32, ui->storeReport(args[0].i32), true);
        }
        case SYS_INSTALL_START:
            return ui ? zx(ui->installStart(hostStr(*this, args[0].u32))) : 0;
        case SYS_INSTALL_OUTPUT: {
            if (!ui) return 0;
            uint8_t* dst = outBuf(*this, args[1].u32, args[2].u32);
            if (!dst) return 0;
            return copyOut(dst, args[2].u32, ui->installOutput(args[0].i32));
        }
        case SYS_APP_INSTALL:
            return ui ? ui->appInstall(hostStr(*this, args[0].u32)) : 0;
        case SYS_APP_OPEN:
            return ui ? ui->appOpen(hostStr(*this, args[0].u32)) : 0;
        case SYS_APP_INSTALLED:
            return ui ? ui->appInstalled(hostStr(*this, args[0].u32)) : 0;
        case SYS_TEXT_WIDTH:
            return ui ? zx(ui->textWidth(hostStr(*this, args[0].u32), args[1].u32)) : 0;
        case SYS_DATA_WRITE:
            return ui ? ui->dataWrite(hostStr(*this, args[0].u32), hostStr(*this, args[1].u32)) : 0;
        case SYS_DATA_READ: {
            if (!ui) return 0;
            uint8_t* dst = outBuf(*this, args[1].u32, args[2].u32);
            if (!dst) return 0;
            std::string out;
            ui->dataRead(hostStr(*this, args[0].u32), &out);
            return copyOut(dst, args[2].u32, out);
        }
        case SYS_IMG_LOAD:
            return ui ? zx(ui->imageLoad(hostStr(*this, args[0].u32))) : 0;
        case SYS_IMG_STATE:
            return ui ? zx(ui->imageState(args[0].i32)) : 2;
        case SYS_IMG_ID:
            return ui ? ui->imageId(args[0].i32, args[1].u32 != 0) : 0;
        case SYS_SCROLL_POS:
            return ui ? zx(ui->scrollOffset(args[0].i32)) : 0;

        // The WebAssembly-style calls.
        case H_FD_WRITE:
            return fdWrite(*this, args) ? 0 : fail();
        case H_FD_READ:
        case H_POLL_ONEOFF:
            return store<uint32_t>(args[3].u32, 0) ? 0 : fail();
        case H_ARGS_SIZES_GET:
            return writeSizes(*this, cfg.args, args[0].u32, args[1].u32) ? 0 : fail();
        case H_ENVIRON_SIZES_GET:
            return writeSizes(*this, cfg.env, args[0].u32, args[1].u32) ? 0 : fail();
        case H_ARGS_GET:
            return writeTable(*this, cfg.args, args[0].u32, args[1].u32) ? 0 : fail();
        case H_ENVIRON_GET:
            return writeTable(*this, cfg.env, args[0].u32, args[1].u32) ? 0 : fail();
        case H_CLOCK_TIME_GET:
            return store<uint64_t>(args[2].u32, timeNs()) ? 0 : fail();
        case H_FD_FDSTAT_GET: {
            uint8_t* p = memPtr(args[1].u32, 24, true);
            if (!p) return fail();
            std::memset(p, 0, 24);
            p[0] = 2;  // a character device
            return 0;
        }
        case H_FD_PRESTAT_GET:
            return 8;  // bad descriptor: no directory is pre-opened
        case H_FD_SEEK:
            return store<uint64_t>(args[3].u32, 0) ? 0 : fail();

        default:
            trap = "unknown syscall " + std::to_string(no);
            return fail();
    }
}

}  // namespace qor::qelb
