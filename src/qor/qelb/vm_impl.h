// The machine state behind qor::qelb::Vm, shared by the loader, the interpreter and the
// system-call layer. Private to the library (and white-box tests).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qor/qelb/module.h"
#include "qor/qelb/vm.h"

namespace qor::qelb {

// The 8-byte slot. The 32-bit members overlay the low four bytes; a 32-bit result is stored
// zero-extended, an f32 result in the low four bytes with the high four zero.
union Value {
    uint64_t u64;
    int64_t i64;
    double f64;
    uint32_t u32;
    int32_t i32;
    float f32;
};
static_assert(sizeof(Value) == 8, "a slot is 8 bytes");

// One active call. The frames' slots live back to back in Vm::Impl::stack.
struct Frame {
    uint32_t func;
    uint32_t resume;  // byte offset in the decoded code at which this frame continues
    int32_t dstSlot;  // caller's slot receiving the result; -1 for the entry frame
    uint32_t base;    // index of the frame's slot 0 in Vm::Impl::stack
};

struct RingEnt {
    uint32_t func, pc, op, a, b, c;
};

// Guest memory: size() bytes of guest memory followed by one zero byte that is not part of it,
// so a host reading a NUL-terminated text never runs off the buffer. The memory is an anonymous
// mapping reserved up to the limit it may grow to and never filled up front: the system hands
// out zero pages as the guest touches them, so what a module declares costs address space, not
// memory, until it is used. Every byte past size() is zero.
class GuestBuffer {
  public:
    GuestBuffer() = default;
    ~GuestBuffer();
    GuestBuffer(const GuestBuffer&) = delete;
    GuestBuffer& operator=(const GuestBuffer&) = delete;
    uint8_t* data() { return base_; }
    const uint8_t* data() const { return base_; }
    uint64_t size() const { return size_; }
    // New bytes are zero. `limit` (the largest size this memory may reach) is the room
    // reserved at the first call; growth past the reservation moves the memory. Throws
    // std::bad_alloc when the host cannot provide the address space.
    void resize(uint64_t n, uint64_t limit);

  private:
    static uint8_t zero_[1];  // the terminating byte of an empty memory
    uint8_t* base_ = zero_;
    uint64_t size_ = 0;
    uint64_t mapped_ = 0;  // bytes of the mapping at base_; 0 while base_ is zero_
};

struct Vm::Impl {
    static constexpr uint32_t kRing = 4096;
    // Bounds of the call stack: frames, and 8-byte slots over all frames (128 MiB).
    static constexpr uint32_t kMaxDepth = 1u << 20;
    static constexpr uint32_t kMaxStackSlots = 1u << 24;

    Module mod;
    VmConfig cfg;
    GuestBuffer mem;
    std::vector<Frame> frames;
    std::vector<Value> globals;
    std::array<RingEnt, kRing> ring{};
    uint32_t ringPos = 0;
    bool ringOn = false;
    uint32_t ringFunc = 0xFFFFFFFF;
    uint32_t ringLo = 0;
    uint32_t ringHi = 0xFFFFFFFF;
    uint64_t steps = 0;
    int exitCode = 0;
    bool exited = false;
    std::string trap;  // last recorded failure message

    std::vector<Value> stack;  // the slots of all frames, innermost last
    bool loaded = false;
    // Whether the run may fuse instruction runs into single steps of its loaded form (off only
    // for tests comparing the two), and how many entries it fused.
    bool fuse = true;
    size_t fusedEntries = 0;
    // Set for the system-call layer before each call: whether QEL_QELB_TRACE was set at the
    // start of the run, and how many slots of the current frame lie at and after the first
    // argument slot (the call must not read past them).
    bool traceCalls = false;
    uint32_t syscallRoom = 0;

    Impl() { cfg.maxMemoryBytes = 4294967296ull; }

    bool loadModule(const uint8_t* buf, size_t size, const VmConfig& c, std::string& err);
    int run(std::string& err);

    // Bounds check of a guest access of `len` bytes at `addr`: the host address, or null with
    // the out-of-bounds message recorded in `trap`. `write` changes nothing.
    uint8_t* memPtr(uint64_t addr, uint64_t len, bool write);
    template <class T>
    T load(uint64_t addr) {
        const uint8_t* p = memPtr(addr, sizeof(T), false);
        if (!p) return T(0);
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    template <class T>
    bool store(uint64_t addr, T v) {
        uint8_t* p = memPtr(addr, sizeof(T), true);
        if (!p) return false;
        std::memcpy(p, &v, sizeof v);
        return true;
    }
    // Memory growth by `delta` pages: the old page count, or UINT64_MAX when refused.
    uint64_t grow(uint64_t delta);
    GuestMem guestMem() const { return GuestMem{mem.data(), mem.size()}; }

    // Prints the recent-instruction ring to the process's standard error.
    void ringDump() const;

    // The system-call layer: `args` points at the first argument slot; `ok` comes in true and
    // is set false to stop the program (after an exit call, or on failure with `trap` set).
    uint64_t syscall(uint32_t no, Value* args, bool& ok);
    // Argument-word count of a call number; 0 for numbers that are no call.
    static uint32_t syscallArgc(uint32_t no);
};

}  // namespace qor::qelb
