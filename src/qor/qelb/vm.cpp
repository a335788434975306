// The machine object, the loader and guest memory.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "qor/qelb/module_io.h"
#include "vm_impl.h"

namespace qor::qelb {

// Guest memory lives in one lazily mapped block that the loader creates and fills and that guest
// calls later check against and grow. Loading parses the module, copies the configuration, sets
// the globals, sizes the memory and copies in the data segments; running comes after that. Host
// code reaches the memory through a view holding a base and a size, while the machine's own
// accesses go through a bounds check that records a trap message. Growing may move the block, so
// an address taken earlier must not be kept across it.
uint8_t GuestBuffer::zero_[1] = {0};

namespace {

constexpr uint64_t kHostPage = 65536;  // mappings are made in whole guest pages

uint8_t* mapZeroed(uint64_t bytes) {
    // On a 32-bit host the cast to size_t below would cut a larger request down to a small
    // mapping.
    if (bytes > uint64_t(SIZE_MAX)) return nullptr;
#ifdef _WIN32
    return static_cast<uint8_t*>(
        VirtualAlloc(nullptr, size_t(bytes), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
    void* p = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure as MAP_FAILED, while the caller tests for null.
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
#endif
}

void unmap(uint8_t* p, uint64_t bytes) {
#ifdef _WIN32
    (void)bytes;
    // MEM_RELEASE requires a size of 0 and frees the whole reservation.
    VirtualFree(p, 0, MEM_RELEASE);
#else
    munmap(p, size_t(bytes));
#endif
}

// Gives the pages of [from, to) back to the system; they read as zero again.
void release(uint8_t* base, uint64_t from, uint64_t to) {
    // Only whole host pages can be given back, so the ragged ends are cleared by hand. From 70000
    // to 200000, first is 131072 and last is 196608: bytes 70000 to 131071 and 196608 to 199999
    // are cleared, and the page between is released.
    const uint64_t first = (from + kHostPage - 1) / kHostPage * kHostPage;
    const uint64_t last = to / kHostPage * kHostPage;
    if (first >= last) {
        std::memset(base + from, 0, size_t(to - from));
        return;
    }
    std::memset(base + from, 0, size_t(first - from));
#ifdef _WIN32
    std::memset(base + first, 0, size_t(last - first));
#else
    if (madvise(base + first, size_t(last - first), MADV_DONTNEED) != 0)
        std::memset(base + first, 0, size_t(last - first));
#endif
    std::memset(base + last, 0, size_t(to - last));
}

uint64_t roundPages(uint64_t n) {
    // Saturates where rounding up would wrap to a small number.
    return n > UINT64_MAX - kHostPage ? UINT64_MAX : (n + kHostPage - 1) / kHostPage * kHostPage;
}

}  // namespace

GuestBuffer::~GuestBuffer() {
    // With mapped_ at 0, base_ points at the static zero_ byte, which must not be unmapped.
    if (mapped_) unmap(base_, mapped_);
}

void GuestBuffer::resize(uint64_t n, uint64_t limit) {
    // Keeps n + 1 and the rounding below from wrapping.
    if (n >= UINT64_MAX - kHostPage) throw std::bad_alloc();
    if (n < size_) {
        release(base_, n, size_);
    } else if (n + 1 > mapped_) {
        // The whole room up to the limit when the host grants it (under an address-space limit
        // it may not), else just what is asked for.
        const uint64_t want = roundPages(n + 1);
        // The extra byte in limit + 1 holds the terminating zero even when memory reaches its
        // limit.
        const uint64_t room =
            limit > n && limit < UINT64_MAX - kHostPage ? roundPages(limit + 1) : want;
        // Past a reservation the host refused, doubling keeps page-by-page growth from
        // copying at every step.
        uint64_t got = mapped_ == 0 ? room : std::max(want, std::min(room, 2 * mapped_));
        uint8_t* p = mapZeroed(got);
        if (!p && got != want) p = mapZeroed(got = want);
        if (!p) throw std::bad_alloc();
        // Only size_ bytes need copying, as the rest of a fresh mapping is zero. No member has
        // changed before this point, so a failed allocation leaves the old memory intact.
        if (size_) std::memcpy(p, base_, size_t(size_));
        if (mapped_) unmap(base_, mapped_);
        base_ = p;
        mapped_ = got;
    }
    size_ = n;
}

const char* GuestMem::str(uint32_t ptr) const {
    if (base && ptr < size) return reinterpret_cast<const char*>(base) + ptr;
    return "";
}

std::string GuestMem::str(GuestMem m, uint32_t addr, uint32_t len) {
    // Subtracting after the first comparison avoids the wrap that addr + len could suffer in 32
    // bits.
    if (!m.base || addr > m.size || m.size - addr < len) return std::string();
    return std::string(reinterpret_cast<const char*>(m.base) + addr, len);
}

bool GuestMem::read(uint32_t addr, void* dst, uint32_t count) const {
    if (!base || addr > size || size - addr < count) return false;
    if (count) std::memcpy(dst, base + addr, count);
    return true;
}

bool GuestMem::write(uint32_t addr, const void* src, uint32_t count) const {
    if (!base || addr > size || size - addr < count) return false;
    // Guest memory is writable; the view carries a const pointer so that readers cannot
    // write by accident.
    if (count) std::memcpy(const_cast<uint8_t*>(base) + addr, src, count);
    return true;
}

bool GuestMem::writeU32(uint32_t addr, uint32_t value) const {
    return write(addr, &value, 4);
}

uint8_t* Vm::Impl::memPtr(uint64_t addr, uint64_t len, bool /*write*/) {
    const uint64_t size = mem.size();
    // A zero-length access at exactly size() passes and yields the address of the terminating
    // byte.
    if (addr <= size && size - addr >= len) return mem.data() + addr;
    char buf[128];
    std::snprintf(buf, sizeof buf, "memory access out of bounds (addr=%llu len=%llu size=%llu)",
                  static_cast<unsigned long long>(addr), static_cast<unsigned long long>(len),
                  static_cast<unsigned long long>(size));
    trap = buf;
    return nullptr;
}

uint64_t Vm::Impl::grow(uint64_t delta) {
    const uint64_t cur = mem.size() / kPageSize;
    uint64_t next, bytes;
    if (__builtin_add_overflow(cur, delta, &next)) return UINT64_MAX;
    // A memMaxPages of 0 means the module sets no maximum; the configured byte limit still
    // applies.
    if (mod.h.memMaxPages != 0 && next > mod.h.memMaxPages) return UINT64_MAX;
    if (__builtin_mul_overflow(next, kPageSize, &bytes) || bytes > cfg.maxMemoryBytes)
        return UINT64_MAX;
    try {
        mem.resize(bytes, cfg.maxMemoryBytes);
    } catch (const std::bad_alloc&) {
        // Refusal is a result the guest can see, not a trap, and the old memory stays in place.
        return UINT64_MAX;
    } catch (const std::length_error&) {
        return UINT64_MAX;
    }
    return cur;
}

namespace {

// A ring setting from the environment, read as a decimal integer and kept as u32 ("-1" gives
// 0xFFFFFFFF); an unset variable leaves the default.
void ringSetting(const char* name, uint32_t& out) {
    const char* v = std::getenv(name);
    if (v) out = static_cast<uint32_t>(std::strtoll(v, nullptr, 10));
}

}  // namespace

bool Vm::Impl::loadModule(const uint8_t* buf, size_t size, const VmConfig& c, std::string& err) {
    if (!readModule(buf, size, mod, err)) return false;
    cfg = c;

    ringOn = std::getenv("QEL_QELB_RING") != nullptr;
    ringSetting("QEL_QELB_RING_FUNC", ringFunc);
    ringSetting("QEL_QELB_RING_LO", ringLo);
    ringSetting("QEL_QELB_RING_HI", ringHi);

    globals.assign(mod.globals.size(), Value{0});
    for (size_t i = 0; i < mod.globals.size(); ++i) globals[i].u64 = mod.globals[i].init;

    // A module that declares no initial pages gets two.
    uint64_t bytes = 2 * kPageSize;
    // An overflowing product becomes UINT64_MAX, which the limit check or resize then refuses.
    if (mod.h.memInitPages != 0 && __builtin_mul_overflow(mod.h.memInitPages, kPageSize, &bytes))
        bytes = UINT64_MAX;
    if (bytes > cfg.maxMemoryBytes) {
        err = "qelb: initial memory exceeds the configured limit";
        return false;
    }
    try {
        mem.resize(bytes, cfg.maxMemoryBytes);
        for (const DataSeg& s : mod.segs) {
            uint64_t srcEnd, dstEnd;
            if (__builtin_add_overflow(s.dataOff, s.size, &srcEnd) || srcEnd > mod.data.size()) {
                err = "qelb: data segment out of bounds";
                return false;
            }
            // When offset + size wraps, dstEnd holds a small remainder that could pass the limit
            // test, so the inner condition tests for the wrap again.
            if (__builtin_add_overflow(s.offset, s.size, &dstEnd) || dstEnd > mem.size()) {
                // A segment past the initial memory grows it, but only up to the configured
                // limit: a tiny module must not make the loader allocate without bound.
                if (dstEnd > cfg.maxMemoryBytes || s.offset > UINT64_MAX - s.size) {
                    err = "qelb: data segment exceeds the configured memory limit";
                    return false;
                }
                mem.resize(dstEnd, cfg.maxMemoryBytes);
            }
            // Segments are copied in module order, so where two overlap the later one wins.
            if (s.size > 0) std::memcpy(mem.data() + s.offset, mod.data.data() + s.dataOff, s.size);
        }
    } catch (const std::bad_alloc&) {
        err = "qelb: cannot allocate guest memory";
        return false;
    } catch (const std::length_error&) {
        err = "qelb: cannot allocate guest memory";
        return false;
    }
    // Set last, so a first load that fails partway leaves it false.
    loaded = true;
    return true;
}

Vm::Vm() : impl_(new Impl) {}
Vm::~Vm() {
    delete impl_;
}

bool Vm::load(const uint8_t* buf, size_t size, const VmConfig& cfg, std::string& err) {
    return impl_->loadModule(buf, size, cfg, err);
}

int Vm::run(std::string& err) {
    return impl_->run(err);
}

uint64_t Vm::steps() const {
    return impl_->steps;
}

int runModule(const uint8_t* buf, size_t size, const VmConfig& cfg, std::string& err) {
    Vm vm;
    if (!vm.load(buf, size, cfg, err)) return -1;
    return vm.run(err);
}

}  // namespace qor::qelb
