// The machine object, the loader and guest memory.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

#include "qor/qelb/module_io.h"
#include "vm_impl.h"

namespace qor::qelb {

void GuestBuffer::resize(uint64_t n, uint64_t limit) {
    if (n >= SIZE_MAX - 1 || n + 1 > bytes_.max_size()) throw std::bad_alloc();
    if (n + 1 > bytes_.capacity()) {
        // Leave room for growth (doubling, but never past the limit) so that memory grown a
        // page at a time is not copied at every step.
        uint64_t cap = uint64_t(bytes_.capacity()) * 2;
        if (limit < SIZE_MAX - 1 && cap > limit + 1) cap = limit + 1;
        if (cap < n + 1) cap = n + 1;
        bytes_.reserve(static_cast<size_t>(cap));
    }
    bytes_.resize(static_cast<size_t>(n + 1));
    bytes_[static_cast<size_t>(n)] = 0;
}

const char* GuestMem::str(uint32_t ptr) const {
    if (base && ptr < size) return reinterpret_cast<const char*>(base) + ptr;
    return "";
}

std::string GuestMem::str(GuestMem m, uint32_t addr, uint32_t len) {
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
    if (mod.h.memMaxPages != 0 && next > mod.h.memMaxPages) return UINT64_MAX;
    if (__builtin_mul_overflow(next, kPageSize, &bytes) || bytes > cfg.maxMemoryBytes)
        return UINT64_MAX;
    try {
        mem.resize(bytes, cfg.maxMemoryBytes);
    } catch (const std::bad_alloc&) {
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

    uint64_t bytes = 2 * kPageSize;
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
            if (__builtin_add_overflow(s.offset, s.size, &dstEnd) || dstEnd > mem.size()) {
                // A segment past the initial memory grows it, but only up to the configured
                // limit: a tiny module must not make the loader allocate without bound.
                if (dstEnd > cfg.maxMemoryBytes || s.offset > UINT64_MAX - s.size) {
                    err = "qelb: data segment exceeds the configured memory limit";
                    return false;
                }
                mem.resize(dstEnd, cfg.maxMemoryBytes);
            }
            if (s.size > 0) std::memcpy(mem.data() + s.offset, mod.data.data() + s.dataOff, s.size);
        }
    } catch (const std::bad_alloc&) {
        err = "qelb: cannot allocate guest memory";
        return false;
    } catch (const std::length_error&) {
        err = "qelb: cannot allocate guest memory";
        return false;
    }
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
