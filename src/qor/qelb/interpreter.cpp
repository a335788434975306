// The interpreter loop.
//
// Before the first instruction runs, the module's instruction array is decoded once into a
// stream of handler addresses (direct threading with computed goto on GCC and Clang, a switch
// elsewhere; decode.cpp). Decoding resolves each (opcode, type) pair to its own handler, turns
// operand errors that do not depend on the frame (global and call indices, conversion kinds,
// unknown opcodes) into trap handlers, and precomputes jump targets. A boundary entry is inserted
// at every position where some function ends: reached by falling through, it ends the current
// function when the position is at or past its end and is skipped otherwise, so ordinary
// instructions never test for the end of their function. For the loop that counts no steps,
// the compiler's usual sequences (compare and branch, a constant and its use, the step and test
// of a counted loop, array element accesses) are then fused: the first entry of such a run gets
// one handler that does the work of the whole run (fuse.cpp; the handlers are in
// fused_handlers.inc).
//
// The loop is instantiated three times: without step counting, ring or trace (the usual case),
// with the step limit only, and with every debugging aid; the choice is made once per run.
// Slots are indexed without bounds tests: each function's slot operands are checked before its
// first frame runs (slot_check.cpp), and a frame only ever executes instructions of its own
// function.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "decoded.h"
#include "semantics.h"
#include "vm_impl.h"

#if defined(__GNUC__) && !defined(QELB_SWITCH_DISPATCH)
// GCC and Clang both define __GNUC__; defining QELB_SWITCH_DISPATCH selects the switch there too.
#define QELB_THREADED 1
#else
#define QELB_THREADED 0
#endif

namespace qor::qelb {

// Prints the recorded instructions oldest first. ringPos counts the entries recorded so far and is
// reduced modulo kRing only when indexing. With a ring of 8 and ringPos 10, entries 2 to 9 are
// printed, the last two from places 0 and 1.
void Vm::Impl::ringDump() const {
    const uint32_t held = ringPos < kRing ? ringPos : kRing;
    std::fprintf(stderr, "--- last %u instructions ---\n", held);
    // While the ring is not yet full the larger value is kRing itself, so first is 0 and the
    // unsigned subtraction cannot wrap.
    const uint32_t first = (ringPos > kRing ? ringPos : kRing) - kRing;
    for (uint32_t k = 0; k < held; ++k) {
        const RingEnt& e = ring[(first + k) % kRing];
        std::fprintf(stderr, "  f%u pc=%u op=%u a=%u b=%u c=%u\n", e.func, e.pc, e.op, e.a, e.b,
                     e.c);
    }
}

namespace {

// The state the loop keeps in locals, and the out-of-line work that is too rare to inline.
struct Runner {
    Vm::Impl& vm;
    // Filled by exec; ensureChecked later updates the flags in its funcs as functions are first
    // entered.
    Decoded d;

    explicit Runner(Vm::Impl& v) : vm(v) {}

    // Makes room for frame number `depth` (from 0) and for `slots` slots from `base`, plus
    // kSlack spare slots past them so that frames can be cleared in whole groups of slots.
    // False on overflow of the stack's bounds.
    static constexpr uint32_t kSlack = 4;
    // Growing can move either vector, so after a true result the caller must recompute its
    // pointers into frames and stack. Sizes are doubled, from 64 frames and 1024 slots, to keep
    // repeated deep calls from reallocating each time.
    bool reserve(uint32_t depth, uint64_t base, uint64_t slots, std::string& msg) {
        if (depth >= Vm::Impl::kMaxDepth || base + slots > Vm::Impl::kMaxStackSlots) {
            msg = "call stack overflow";
            return false;
        }
        try {
            if (depth >= vm.frames.size()) {
                size_t want = vm.frames.size() ? vm.frames.size() * 2 : 64;
                vm.frames.resize(want < Vm::Impl::kMaxDepth ? want : Vm::Impl::kMaxDepth);
            }
            // The spare slots are added after the limit test, so a frame ending exactly at
            // kMaxStackSlots still has them. A frame of 5 slots is cleared as 8, which writes
            // three slots past its end.
            const uint64_t need = base + slots + kSlack;
            if (need > vm.stack.size()) {
                uint64_t want = vm.stack.size() ? vm.stack.size() * 2 : 1024;
                // Doubling may not cover one large frame: with 1024 slots held and 3004 needed,
                // want goes from 2048 to 3004.
                if (want < need) want = need;
                if (want > Vm::Impl::kMaxStackSlots + kSlack)
                    want = Vm::Impl::kMaxStackSlots + kSlack;
                vm.stack.resize(want);
            }
        } catch (const std::bad_alloc&) {
            // Running out of host memory ends the run as an ordinary trap instead of letting the
            // exception leave the loop.
            msg = "call stack overflow";
            return false;
        }
        return true;
    }

    // Checks a function once, before its first frame runs.
    bool ensureChecked(uint32_t fi, std::string& msg) {
        FuncRT& f = d.funcs[fi];
        // The slot check depends only on the module, so one pass per function is enough for the
        // run.
        if (f.checked) return true;
        if (!checkSlots(vm.mod, fi, msg)) return false;
        f.checked = true;
        // A function with more parameters than slots can get this far only as the entry function,
        // which receives no arguments; CALL rejects such a callee before it asks for the check.
        f.ready = f.params <= f.slots;
        return true;
    }

    // Records the instruction as the module encodes it, found through pc, since the decoded entry
    // has a handler in place of the opcode. A ringFunc of 0xFFFFFFFF lets every function through,
    // and the pc range includes both ends. Entries filtered out do not advance ringPos, so they
    // never push out a matching one.
    void recordRing(uint32_t func, const DInsn* ip) {
        if (vm.ringFunc != 0xFFFFFFFF && vm.ringFunc != func) return;
        if (ip->pc < vm.ringLo || ip->pc > vm.ringHi) return;
        const Insn& in = vm.mod.code[ip->pc];
        vm.ring[vm.ringPos % Vm::Impl::kRing] = RingEnt{func, ip->pc, in.op, in.a, in.b, in.c};
        ++vm.ringPos;
    }

    void tracePc(uint32_t func, const DInsn* ip) {
        const Insn& in = vm.mod.code[ip->pc];
        std::fprintf(stderr, "f%u pc=%u op=%u a=%u b=%u c=%u\n", func, ip->pc, opOf(in.op), in.a,
                     in.b, in.c);
    }

    void traceCall(const DInsn* ip, const FuncRT& callee, const Value* R, uint32_t slots) {
        // The index is 64-bit so that c + 2 cannot wrap round to a slot inside the frame. Slots
        // past the frame print as 0, and three values are printed whatever the callee's parameter
        // count.
        auto arg = [&](uint64_t s) { return s < slots ? R[s].u32 : 0u; };
        std::fprintf(stderr, "[call f%u argc=%u base=%u a0=%u a1=%u a2=%u]\n", ip->b, callee.params,
                     ip->c, arg(ip->c), arg(uint64_t(ip->c) + 1), arg(uint64_t(ip->c) + 2));
    }

    // O_MEM_COPY, O_MEM_FILL, O_MEM_INIT: false with the message when the run must end.
    bool memCopy(uint32_t dst, uint32_t src, uint32_t len) {
        // A zero length succeeds before either address is looked at, so it does not trap even on
        // addresses outside memory.
        if (len == 0) return true;
        uint8_t* dp = vm.memPtr(dst, len, true);
        uint8_t* sp = vm.memPtr(src, len, false);
        // The reason is left in vm.trap, which the handler picks up through trap_recorded.
        if (!dp || !sp) return false;
        // The two guest ranges may overlap, which memcpy does not allow.
        std::memmove(dp, sp, len);
        return true;
    }
    bool memFill(uint32_t dst, uint8_t v, uint32_t len) {
        if (len == 0) return true;
        uint8_t* dp = vm.memPtr(dst, len, true);
        if (!dp) return false;
        std::memset(dp, v, len);
        return true;
    }
    bool memInit(uint32_t seg, uint32_t dst, uint32_t off, uint32_t len, std::string& msg) {
        // The segment number is tested before the length, so a bad one traps even when nothing is
        // to be copied, while a bad offset with length zero passes.
        if (seg >= vm.mod.segs.size()) {
            msg = "data segment index";
            return false;
        }
        if (len == 0) return true;
        const DataSeg& s = vm.mod.segs[seg];
        // The sum is 64-bit: in 32 bits an offset of 0xFFFFFFFF and a length of 2 would wrap to 1
        // and pass.
        if (uint64_t(off) + len > s.size) {
            msg = "data segment out of bounds";
            return false;
        }
        uint8_t* dp = vm.memPtr(dst, len, true);
        if (!dp) {
            // The handler goes to trap_msg for every failure of this method, so a message recorded
            // by memPtr has to be copied into msg.
            msg = vm.trap;
            return false;
        }
        // The data blob ends at the furthest segment end, so the source lies inside it.
        std::memmove(dp, vm.mod.data.data() + s.dataOff + off, len);
        return true;
    }

    // Decodes the module and runs it from its entry function. The result is 0 when the entry
    // function returns, the exit code when a system call ends the run, or -1 with err set on
    // failure; err is left alone otherwise.
    template <int Mode>
    int exec(std::string& err);
};

// Keeps trap and growth paths out of the way of the straight path through a handler.
#define QELB_UNLIKELY(x) __builtin_expect(!!(x), 0)

// Mode 0: nothing is counted or watched. Mode 1: the step limit. Mode 2: the step limit (when
// set), the ring, the instruction trace and the call trace.
template <int Mode>
int Runner::exec(std::string& err) {
#if QELB_THREADED
// A label's address can be taken only inside the function that holds the label, so the table is
// built here and handed to the decoder. Each instantiation has labels of its own, and a stream
// decoded with one table must run in that same instantiation.
#define QELB_LABEL(n) &&L_##n,
    static const void* const kTable[X_COUNT] = {QELB_XOPS(QELB_LABEL)};
#undef QELB_LABEL
#else
// Here the pointer only carries the handler's number, and the switch casts it back.
#define QELB_LABEL(n) reinterpret_cast<const void*>(uintptr_t(X_##n)),
    static const void* const kTable[X_COUNT] = {QELB_XOPS(QELB_LABEL)};
#undef QELB_LABEL
#endif
    Vm::Impl& v = vm;
    std::string msg;
    // The exits below are shared and reached by goto, so what they need is passed in these
    // variables.
    uint64_t rv = 0;     // value handed back by a return
    uint32_t jt = 0;     // jump target that left the function's range
    uint64_t faddr = 0;  // a load's failing address and width
    uint32_t flen = 0;
    int result = 0;

    if (v.mod.funcs.empty()) {
        err = "qelb: module has no functions";
        return -1;
    }
    // Tested before decoding, because FR is indexed with the entry function without another test.
    if (v.mod.h.entryFunc >= v.mod.funcs.size()) {
        err = "qelb: entry function out of range";
        return -1;
    }
    // Fused runs only where nothing counts or watches single instructions.
    if (!decodeModule(v.mod, kTable, Mode == 0 && v.fuse, d, v.fusedEntries)) {
        err = "qelb trap: module code too large";
        return -1;
    }

    const uint64_t limit = v.cfg.stepLimit;
    // Counted in a local so that the loop need not write memory for each instruction. It is stored
    // back before every system call and at both exits.
    uint64_t steps = v.steps;
    const bool ringOn = v.ringOn;
    const bool pcTrace = Mode == 2 && std::getenv("QEL_QELB_PCTRACE") != nullptr;
    const bool callTrace = v.traceCalls;

    // These three pointers are never reloaded, so nothing called from the loop may resize the
    // decoded code, the function table or the globals.
    DInsn* const C = d.code.data();
    FuncRT* const FR = d.funcs.data();
    Value* const G = v.globals.data();

    // The entry frame. The frames in use end at fp (null when there is none);
    // vm.frames.size() is the capacity.
    const uint32_t entry = v.mod.h.entryFunc;
    Frame* fp = nullptr;
    // fp is still null here, so a failure leaves v.frames empty at trap_msg.
    if (!reserve(0, 0, FR[entry].slots, msg)) goto trap_msg;
    // The entry frame starts at stack slot 0 and has -1 as its result slot, as it has no caller to
    // hand a value to. Its resume offset is filled in when it makes a call.
    fp = v.frames.data();
    *fp = Frame{entry, 0, -1, 0};
    std::memset(v.stack.data(), 0, sizeof(Value) * FR[entry].slots);
    // The frame is already in place, so a failed check leaves the entry function visible in
    // v.frames.
    if (!ensureChecked(entry, msg)) goto trap_msg;

    {
        // The block starts after the gotos above because a C++ goto may not jump into the scope of
        // an initialised variable.
        const FuncRT* F = &FR[entry];
        Value* R = v.stack.data();
        // With these two limits CALL can tell in two comparisons whether the next frame fits, and
        // calls reserve only when it does not. Both must be refreshed after reserve.
        const Frame* frameEnd = v.frames.data() + v.frames.size();
        const Value* stackEnd = v.stack.data() + (v.stack.size() - kSlack);  // usable by frames
        // M, msize and lsize mirror v.mem and go stale when it is resized. Keeping a separate
        // limit for loads lets one bounds test catch both a bad address and a pending message, at
        // no extra cost per load.
        uint8_t* M = v.mem.data();
        uint64_t msize = v.mem.size();
        uint64_t lsize = msize;  // loads see no memory while a message is recorded
        DInsn* ip = C + F->entry;

// Used after memory growth and system calls, which may move the memory; a system call may also
// record a message without failing.
#define QELB_RELOAD_MEM()                   \
    do {                                    \
        M = v.mem.data();                   \
        msize = v.mem.size();               \
        lsize = v.trap.empty() ? msize : 0; \
    } while (0)

// The counter is raised before the test, so from zero with a limit of 3 three instructions run and
// the fourth stops before it has any effect, leaving the count at 4. Mode 1 is chosen only for a
// nonzero limit and need not test for zero; in mode 2 a limit of zero means no limit, and nothing
// is counted.
#define PROLOGUE()                                               \
    do {                                                         \
        if constexpr (Mode == 1) {                               \
            if (QELB_UNLIKELY(++steps > limit)) goto step_limit; \
        } else if constexpr (Mode == 2) {                        \
            if (limit && ++steps > limit) goto step_limit;       \
            if (ringOn) recordRing(fp->func, ip);                \
            if (pcTrace) tracePc(fp->func, ip);                  \
        }                                                        \
    } while (0)

#if QELB_THREADED
#define OP(n) L_##n : PROLOGUE();
// For boundary entries, which are not instructions of the module: they must not use up a step or
// show in the ring and trace.
#define OP_UNCOUNTED(n) L_##n:
// Each handler ends in its own indirect jump to the next one, instead of returning to a shared
// dispatch point.
#define DISPATCH() goto * ip->h
#else
#define OP(n)   \
    case X_##n: \
        PROLOGUE();
#define OP_UNCOUNTED(n) case X_##n:
#define DISPATCH() goto dispatch
#endif
#define NEXT()      \
    do {            \
        ++ip;       \
        DISPATCH(); \
    } while (0)
// The operands are read through ip, so a handler must finish with them before it moves ip.
#define OA (ip->a)
#define OB (ip->b)
#define OC (ip->c)
#define TRAP(text)     \
    do {               \
        msg = text;    \
        goto trap_msg; \
    } while (0)

// Both operands are copied first, so the result may go to one of their slots. They are unsigned,
// which makes overflow wrap, and storing through u64 clears the upper half: 0xFFFFFFFF + 1 leaves
// 0 in all 64 bits.
#define BIN32(n, expr)                               \
    OP(n) {                                          \
        const uint32_t x = R[OB].u32, y = R[OC].u32; \
        R[OA].u64 = static_cast<uint32_t>(expr);     \
        NEXT();                                      \
    }
#define BIN64(n, expr)                               \
    OP(n) {                                          \
        const uint64_t x = R[OB].u64, y = R[OC].u64; \
        R[OA].u64 = static_cast<uint64_t>(expr);     \
        NEXT();                                      \
    }
// The zero test comes before the write, so a trapped division leaves the result slot unchanged. x
// and y are unsigned, hence the helpers for the signed forms: a plain x / y would turn -6 / 2 into
// 4294967290 / 2 = 2147483645.
#define DIV32(n, expr, text)                         \
    OP(n) {                                          \
        const uint32_t x = R[OB].u32, y = R[OC].u32; \
        if (QELB_UNLIKELY(y == 0)) TRAP(text);       \
        R[OA].u64 = static_cast<uint32_t>(expr);     \
        NEXT();                                      \
    }
#define DIV64(n, expr, text)                         \
    OP(n) {                                          \
        const uint64_t x = R[OB].u64, y = R[OC].u64; \
        if (QELB_UNLIKELY(y == 0)) TRAP(text);       \
        R[OA].u64 = (expr);                          \
        NEXT();                                      \
    }
#define BINF32(n, expr)                           \
    OP(n) {                                       \
        const float x = R[OB].f32, y = R[OC].f32; \
        sem::setF32(R[OA], (expr));               \
        NEXT();                                   \
    }
#define BINF64(n, expr)                            \
    OP(n) {                                        \
        const double x = R[OB].f64, y = R[OC].f64; \
        R[OA].f64 = (expr);                        \
        NEXT();                                    \
    }
// The result is 0 or 1 in the whole slot, ready for JZ, JNZ and SELECT, which test its low half.
#define CMPU32(n, expr)                              \
    OP(n) {                                          \
        const uint32_t x = R[OB].u32, y = R[OC].u32; \
        R[OA].u64 = (expr) ? 1 : 0;                  \
        NEXT();                                      \
    }
// Signed operands matter for ordering only: -1 < 1 holds here, while CMPU32 would compare
// 4294967295 with 1. Equality therefore has no signed form.
#define CMPS32(n, expr)                             \
    OP(n) {                                         \
        const int32_t x = R[OB].i32, y = R[OC].i32; \
        R[OA].u64 = (expr) ? 1 : 0;                 \
        NEXT();                                     \
    }
#define CMPU64(n, expr)                              \
    OP(n) {                                          \
        const uint64_t x = R[OB].u64, y = R[OC].u64; \
        R[OA].u64 = (expr) ? 1 : 0;                  \
        NEXT();                                      \
    }
#define CMPS64(n, expr)                             \
    OP(n) {                                         \
        const int64_t x = R[OB].i64, y = R[OC].i64; \
        R[OA].u64 = (expr) ? 1 : 0;                 \
        NEXT();                                     \
    }
#define CMPF32(n, expr)                           \
    OP(n) {                                       \
        const float x = R[OB].f32, y = R[OC].f32; \
        R[OA].u64 = (expr) ? 1 : 0;               \
        NEXT();                                   \
    }
// With a NaN operand every comparison except != is false, so LT and GE of the same slots can both
// give 0. A branch on a false LT must therefore not be rewritten as a branch on GE.
#define CMPF64(n, expr)                            \
    OP(n) {                                        \
        const double x = R[OB].f64, y = R[OC].f64; \
        R[OA].u64 = (expr) ? 1 : 0;                \
        NEXT();                                    \
    }
#define UNF32(n, expr)              \
    OP(n) {                         \
        const float x = R[OB].f32;  \
        sem::setF32(R[OA], (expr)); \
        NEXT();                     \
    }
// NEAREST goes through std::nearbyint, which follows the current rounding mode; in the default one
// ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
#define UNF64(n, expr)              \
    OP(n) {                         \
        const double x = R[OB].f64; \
        R[OA].f64 = (expr);         \
        NEXT();                     \
    }
#define UNU64(n, expr)                \
    OP(n) {                           \
        const uint64_t x = R[OB].u64; \
        R[OA].u64 = (expr);           \
        NEXT();                       \
    }
// NEG and ABS of floats use this form and change only the sign bit, which keeps the payload of a
// NaN: 0x3F800000 (1.0) becomes 0xBF800000 (-1.0).
#define UNU32(n, expr)                           \
    OP(n) {                                      \
        const uint32_t x = R[OB].u32;            \
        R[OA].u64 = static_cast<uint32_t>(expr); \
        NEXT();                                  \
    }
// A guest load of a T at `addr` into slot `dst` (`conv` of the loaded x), and a guest store of
// slot `src`'s low bytes; a failed access ends the run.
#define GUEST_LOAD(dst, addr, T, conv)               \
    do {                                             \
        const uint64_t ga = (addr);                  \
        if (QELB_UNLIKELY(ga + sizeof(T) > lsize)) { \
            faddr = ga;                              \
            flen = sizeof(T);                        \
            goto load_fault;                         \
        }                                            \
        T x;                                         \
        std::memcpy(&x, M + ga, sizeof(T));          \
        R[dst].u64 = (conv);                         \
    } while (0)
// Stores test msize rather than lsize, so they still succeed while a message is pending; the next
// load ends the run. memPtr is called only once the test has failed, for the message it records.
// memcpy is used because a guest address need not be aligned.
#define GUEST_STORE(addr, T, src)                    \
    do {                                             \
        const uint64_t ga = (addr);                  \
        if (QELB_UNLIKELY(ga + sizeof(T) > msize)) { \
            v.memPtr(ga, sizeof(T), true);           \
            goto trap_recorded;                      \
        }                                            \
        const T x = static_cast<T>(R[src].u64);      \
        std::memcpy(M + ga, &x, sizeof(T));          \
    } while (0)
// The guest address is a 32-bit sum and wraps: base 0xFFFFFFF0 with offset 0x20 reads at 0x10. The
// bounds test then works in 64 bits, so 0xFFFFFFFC plus a width of 8 does not wrap past it.
#define LOADOP(n, T, conv)                                              \
    OP(n) {                                                             \
        GUEST_LOAD(OA, static_cast<uint32_t>(R[OB].u32 + OC), T, conv); \
        NEXT();                                                         \
    }
// A store has its address slot in a and its value slot in b, whereas a load has its target in a
// and its address in b.
#define STOREOP(n, T)                                              \
    OP(n) {                                                        \
        GUEST_STORE(static_cast<uint32_t>(R[OA].u32 + OC), T, OB); \
        NEXT();                                                    \
    }
// The conversion kind is a literal in each handler, so it is known at compile time and not read
// from the instruction.
#define CVTOP(k)                       \
    OP(CVT##k) {                       \
        sem::convert(k, R[OA], R[OB]); \
        NEXT();                        \
    }

        if constexpr (Mode == 0) {
            if (false) goto step_limit;  // only the counting loops reach it
        }
        DISPATCH();

#if !QELB_THREADED
    dispatch:
        switch (reinterpret_cast<uintptr_t>(ip->h)) {
#endif
            OP(NOP) {
                NEXT();
            }
            OP(CONST) {
                // The cast comes before the shift because shifting a 32-bit value by 32 is
                // undefined in C++.
                R[OA].u64 = (uint64_t(OC) << 32) | OB;
                NEXT();
            }
            OP(MOV) {
                R[OA].u64 = R[OB].u64;
                NEXT();
            }
            OP(COPY32) {
                // Clears the upper half of the target, where MOV copies all 64 bits.
                R[OA].u64 = R[OB].u32;
                NEXT();
            }
            OP(GETG) {
                // The index needs no test, since decoding gives an instruction with a bad one the
                // BAD_GLOBAL handler.
                R[OA].u64 = G[OB].u64;
                NEXT();
            }
            OP(SETG) {
                G[OA].u64 = R[OB].u64;
                NEXT();
            }
            OP(ZERO) {
                R[OA].u64 = 0;
                NEXT();
            }

            // Shift counts are masked because C++ leaves a shift by the operand's width or more
            // undefined: a 32-bit shift by 33 moves by 1, as does a 64-bit shift by 65.
            BIN32(ADD_I32, x + y)
            BIN32(SUB_I32, x - y)
            BIN32(MUL_I32, x * y)
            DIV32(DIVS_I32, sem::divS32(x, y), "i32 divide by zero")
            DIV32(DIVU_I32, x / y, "i32 divide by zero")
            DIV32(REMS_I32, sem::remS32(x, y), "i32 remainder by zero")
            DIV32(REMU_I32, x % y, "i32 remainder by zero")
            BIN32(AND_I32, x & y)
            BIN32(OR_I32, x | y)
            BIN32(XOR_I32, x ^ y)
            BIN32(SHL_I32, x << (y & 31))
            BIN32(SHRS_I32, sem::shrS32(x, y))
            BIN32(SHRU_I32, x >> (y & 31))
            BIN32(ROTL_I32, sem::rotl32(x, y))
            BIN32(ROTR_I32, sem::rotr32(x, y))

            BIN64(ADD_I64, x + y)
            BIN64(SUB_I64, x - y)
            BIN64(MUL_I64, x * y)
            DIV64(DIVS_I64, sem::divS64(x, y), "i64 divide by zero")
            DIV64(DIVU_I64, x / y, "i64 divide by zero")
            DIV64(REMS_I64, sem::remS64(x, y), "i64 remainder by zero")
            DIV64(REMU_I64, x % y, "i64 remainder by zero")
            BIN64(AND_I64, x & y)
            BIN64(OR_I64, x | y)
            BIN64(XOR_I64, x ^ y)
            BIN64(SHL_I64, x << (y & 63))
            BIN64(SHRS_I64, sem::shrS64(x, y))
            BIN64(SHRU_I64, x >> (y & 63))
            BIN64(ROTL_I64, sem::rotl64(x, y))
            BIN64(ROTR_I64, sem::rotr64(x, y))

            BINF32(ADD_F32, x + y)
            BINF32(SUB_F32, x - y)
            BINF32(MUL_F32, x * y)
            BINF32(DIV_F32, x / y)
            BINF64(ADD_F64, x + y)
            BINF64(SUB_F64, x - y)
            BINF64(MUL_F64, x * y)
            BINF64(DIV_F64, x / y)

            UNU32(CLZ_I32, sem::clz32(x))
            UNU32(CTZ_I32, sem::ctz32(x))
            UNU32(POPCNT_I32, __builtin_popcount(x))
            UNU64(CLZ_I64, sem::clz64(x))
            UNU64(CTZ_I64, sem::ctz64(x))
            UNU64(POPCNT_I64, static_cast<uint64_t>(__builtin_popcountll(x)))

            UNU32(NEG_F32, x ^ 0x80000000u)
            UNU32(ABS_F32, x & 0x7FFFFFFFu)
            UNF32(CEIL_F32, std::ceil(x))
            UNF32(FLOOR_F32, std::floor(x))
            UNF32(TRUNC_F32, std::trunc(x))
            UNF32(NEAREST_F32, std::nearbyint(x))
            UNF32(SQRT_F32, std::sqrt(x))
            UNU64(NEG_F64, x ^ (uint64_t(1) << 63))
            UNU64(ABS_F64, x & ~(uint64_t(1) << 63))
            UNF64(CEIL_F64, std::ceil(x))
            UNF64(FLOOR_F64, std::floor(x))
            UNF64(TRUNC_F64, std::trunc(x))
            UNF64(NEAREST_F64, std::nearbyint(x))
            UNF64(SQRT_F64, std::sqrt(x))

            CMPU32(EQ_I32, x == y)
            CMPU32(NE_I32, x != y)
            CMPS32(LTS_I32, x < y)
            CMPU32(LTU_I32, x < y)
            CMPS32(GTS_I32, x > y)
            CMPU32(GTU_I32, x > y)
            CMPS32(LES_I32, x <= y)
            CMPU32(LEU_I32, x <= y)
            CMPS32(GES_I32, x >= y)
            CMPU32(GEU_I32, x >= y)
            CMPU64(EQ_I64, x == y)
            CMPU64(NE_I64, x != y)
            CMPS64(LTS_I64, x < y)
            CMPU64(LTU_I64, x < y)
            CMPS64(GTS_I64, x > y)
            CMPU64(GTU_I64, x > y)
            CMPS64(LES_I64, x <= y)
            CMPU64(LEU_I64, x <= y)
            CMPS64(GES_I64, x >= y)
            CMPU64(GEU_I64, x >= y)
            CMPF32(EQ_F32, x == y)
            CMPF32(NE_F32, x != y)
            CMPF32(LT_F32, x < y)
            CMPF32(GT_F32, x > y)
            CMPF32(LE_F32, x <= y)
            CMPF32(GE_F32, x >= y)
            CMPF64(EQ_F64, x == y)
            CMPF64(NE_F64, x != y)
            CMPF64(LT_F64, x < y)
            CMPF64(GT_F64, x > y)
            CMPF64(LE_F64, x <= y)
            CMPF64(GE_F64, x >= y)

            LOADOP(LOAD8S, uint8_t, sem::sext(x, 8))
            LOADOP(LOAD8U, uint8_t, x)
            LOADOP(LOAD16S, uint16_t, sem::sext(x, 16))
            LOADOP(LOAD16U, uint16_t, x)
            LOADOP(LOAD32S, uint32_t, sem::sext(x, 32))
            LOADOP(LOAD32U, uint32_t, x)
            LOADOP(LOAD64, uint64_t, x)
            STOREOP(STORE8, uint8_t)
            STOREOP(STORE16, uint16_t)
            STOREOP(STORE32, uint32_t)
            STOREOP(STORE64, uint64_t)

            OP(JMP) {
                // The range test uses the target's position in the module, the jump its decoded
                // position. The subtraction is unsigned, so one comparison covers both sides: for
                // a function at 100 with length 20, target 99 gives 4294967295 and target 120
                // gives 20, and both go to jump_out.
                jt = OA;
                if (QELB_UNLIKELY(jt - F->lo >= F->len)) goto jump_out;
                ip = C + OC;
                DISPATCH();
            }
            OP(JZ) {
                // Only the low half of the condition counts, so 0x100000000 is taken as zero. The
                // target is tested only when the jump is taken; a bad one does nothing on the path
                // that falls through.
                if (R[OB].u32 == 0) {
                    jt = OA;
                    if (QELB_UNLIKELY(jt - F->lo >= F->len)) goto jump_out;
                    ip = C + OC;
                    DISPATCH();
                }
                NEXT();
            }
            OP(JNZ) {
                if (R[OB].u32 != 0) {
                    jt = OA;
                    if (QELB_UNLIKELY(jt - F->lo >= F->len)) goto jump_out;
                    ip = C + OC;
                    DISPATCH();
                }
                NEXT();
            }
            OP(SELECT) {
                // The target slot already holds the value chosen by a nonzero condition, so only
                // the other case copies.
                if (R[OB].u32 == 0) R[OA].u64 = R[OC].u64;
                NEXT();
            }

            OP(CALL) {
                const uint32_t fi = OB;
                const FuncRT* const callee = FR + fi;
                const uint32_t np = callee->params, ns = callee->slots;
                // The arguments are read from the caller's own slots starting at c. The 64-bit sum
                // keeps a huge c from wrapping back into the frame.
                if (QELB_UNLIKELY(uint64_t(OC) + np > F->slots))
                    TRAP("call argument base out of frame");
                if constexpr (Mode == 2) {
                    if (callTrace) traceCall(ip, *callee, R, F->slots);
                }
                // The parameters become the callee's first slots, so a larger count would write
                // past its frame.
                if (QELB_UNLIKELY(np > ns))
                    TRAP(trapText("call of function %u passes more parameters than its frame holds",
                                  fi));
                Value* NR = R + F->slots;  // the callee's frame follows the caller's
                // The caller's frame ends at or below stackEnd, so the difference is not negative
                // and the cast keeps its value.
                if (QELB_UNLIKELY(fp + 1 == frameEnd || uint64_t(stackEnd - NR) < ns)) {
                    const uint32_t depth = static_cast<uint32_t>(fp - v.frames.data()) + 1;
                    if (!reserve(depth, uint64_t(fp->base) + F->slots, ns, msg)) goto trap_msg;
                    // The vectors may have moved, so every pointer is rebuilt from values that
                    // survive a move: the depth, and the frame's base kept as a slot number.
                    fp = v.frames.data() + (depth - 1);
                    R = v.stack.data() + fp->base;
                    NR = R + F->slots;
                    frameEnd = v.frames.data() + v.frames.size();
                    stackEnd = v.stack.data() + (v.stack.size() - kSlack);
                }
                // Cleared in groups of four slots (the stack keeps spare slots past the last
                // frame), then the arguments.
                for (uint32_t i = 0; i < ns; i += 4) std::memset(NR + i, 0, 4 * sizeof(Value));
                {
                    // The arguments lie below NR in the caller's frame, so clearing the callee's
                    // slots has not touched them.
                    const Value* const args = R + OC;
                    for (uint32_t i = 0; i < np; ++i) NR[i] = args[i];
                }
                // The return point is kept as a byte offset from C, so do_return finds it with one
                // addition and no scaling by the entry size.
                fp->resume = static_cast<uint32_t>(reinterpret_cast<const char*>(ip + 1) -
                                                   reinterpret_cast<const char*>(C));
                // A result operand of 0xFFFFFFFF becomes -1 in the signed field, which do_return
                // takes as no result wanted.
                fp[1] = Frame{fi, 0, static_cast<int32_t>(OA), fp->base + F->slots};
                ++fp;
                // The check runs with the callee's frame already pushed, so a failure shows the
                // callee as the innermost frame. Once it has passed, ready is set, as the
                // parameter count was tested above, and later calls skip this.
                if (QELB_UNLIKELY(!callee->ready)) {
                    if (!ensureChecked(fi, msg)) goto trap_msg;
                }
                // F, R and ip change together with fp; every handler relies on the four belonging
                // to the same function.
                F = callee;
                R = NR;
                ip = C + F->entry;
                DISPATCH();
            }
            OP(RET) {
                // An operand of 0xFFFFFFFF marks a return without a value; a caller that expects
                // one receives 0.
                rv = OA == 0xFFFFFFFF ? 0 : R[OA].u64;
                goto do_return;
            }
            OP_UNCOUNTED(END) {
                // Functions may share code, so a boundary need not be the end of the current one.
                // If one function covers [0, 10) and another [0, 20), the boundary at 10 returns
                // from the first and is stepped over by the second.
                if (OA - F->lo >= F->len) {
                    rv = 0;
                    goto do_return;
                }
                NEXT();
            }

            OP(MEM_SIZE) {
                R[OA].u64 = msize / kPageSize;
                NEXT();
            }
            OP(MEM_GROW) {
                R[OA].u64 = v.grow(R[OB].u32);
                // Without the reload M could still point at the block the memory occupied before
                // it grew.
                QELB_RELOAD_MEM();
                NEXT();
            }
            OP(MEM_COPY) {
                if (!memCopy(R[OA].u32, R[OB].u32, R[OC].u32)) goto trap_recorded;
                NEXT();
            }
            OP(MEM_FILL) {
                if (!memFill(R[OA].u32, static_cast<uint8_t>(R[OB].u32), R[OC].u32))
                    goto trap_recorded;
                NEXT();
            }
            OP(MEM_INIT) {
                // Segment number in operand c, length in slot c.
                if (!memInit(OC, R[OA].u32, R[OB].u32, R[OC].u32, msg)) goto trap_msg;
                NEXT();
            }

            CVTOP(0)
            CVTOP(1)
            CVTOP(2)
            CVTOP(3)
            CVTOP(4)
            CVTOP(5)
            CVTOP(6)
            CVTOP(7)
            CVTOP(8)
            CVTOP(9)
            CVTOP(10)
            CVTOP(11)
            CVTOP(12)
            CVTOP(13)
            CVTOP(14)
            CVTOP(15)
            CVTOP(16)
            CVTOP(17)
            CVTOP(18)
            CVTOP(19)
            CVTOP(20)
            CVTOP(21)
            CVTOP(22)
            CVTOP(23)
            CVTOP(24)
            CVTOP(25)

            OP(SYSCALL) {
                // Operand a is the call number, b the result slot and c the first argument slot.
                const uint32_t no = OA;
                const uint32_t count = Vm::Impl::syscallArgc(no);
                if (uint64_t(OC) + count > F->slots) TRAP("syscall args out of frame");
                // With no arguments the test above lets c equal the slot count, which is already
                // outside the frame. After both tests at least one slot remains from c on.
                if (count == 0 && OC >= F->slots) TRAP("syscall base");
                v.syscallRoom = F->slots - OC;
                // The local count is stored so that v.steps is current during the call.
                v.steps = steps;
                bool ok = true;
                const uint64_t r = v.syscall(no, R + OC, ok);
                // Done before ok is examined, because a call that succeeds may still have recorded
                // a message; lsize then becomes 0 and the next load ends the run.
                QELB_RELOAD_MEM();
                if (!ok) {
                    // An exit also arrives as a failed call, so it has to be told apart before any
                    // message is made up.
                    if (v.exited) {
                        result = v.exitCode;
                        goto finish;
                    }
                    msg = v.trap.empty() ? std::string("syscall failed") : v.trap;
                    goto trap_msg;
                }
                // R is used again without being recomputed, so a system call must leave v.stack
                // where it is.
                if (OB != 0xFFFFFFFF) R[OB].u64 = r;
                NEXT();
            }
            OP(TRAP) {
                TRAP(trapText("explicit trap %u", OA));
            }
            OP(CALLI) {
                TRAP("indirect calls are not implemented yet");
            }
            OP(UNKNOWN) {
                // The decoded entry does not keep the opcode, so it is read back from the module
                // through pc.
                TRAP(trapText("unknown opcode %u at pc %u", opOf(v.mod.code[ip->pc].op), ip->pc));
            }
            // Faults found by decoding trap only when they are reached, so a bad index in code
            // that never runs does not stop the module.
            OP(BAD_GLOBAL) {
                TRAP("global index");
            }
            OP(BAD_CALL) {
                TRAP("call index");
            }
            OP(BAD_CONV) {
                TRAP("convert kind");
            }

#include "fused_handlers.inc"
#if !QELB_THREADED
        }
#endif

    do_return : {
        // The result slot belongs to the frame being left but names a slot of the caller, so it is
        // read before fp moves down and used after R has.
        const int32_t dst = fp->dstSlot;
        // The entry function has returned: its value is dropped, and the null fp makes finish
        // empty the frame list.
        if (QELB_UNLIKELY(fp == v.frames.data())) {
            fp = nullptr;
            result = 0;
            goto finish;
        }
        --fp;
        F = FR + fp->func;
        // Frames lie back to back, so the caller's base is its own slot count below the callee's.
        // F must already be the caller's function here.
        R -= F->slots;
        ip = reinterpret_cast<DInsn*>(reinterpret_cast<char*>(C) + fp->resume);
        if (dst >= 0) R[dst].u64 = rv;
        DISPATCH();
    }

    jump_out:
        // A target at or past the end counts as a return with value 0, one before the start as an
        // error: for a function at 100 with length 20, target 120 returns and target 99 traps.
        if (jt >= F->lo + uint64_t(F->len)) {
            rv = 0;
            goto do_return;
        }
        msg = trapText("jump out of function: pc %u target %u", ip->pc, jt);
        goto trap_msg;

    load_fault:
        // Either the access itself is out of bounds (its message replaces any recorded one),
        // or an earlier system call recorded a message that this load now ends the run with.
        if (faddr + flen > msize) v.memPtr(faddr, flen, false);
        goto trap_recorded;

    step_limit:
        msg = "step limit reached";
        goto trap_msg;
    }

// Entered when the failing helper left its text in v.trap, and runs on into trap_msg.
trap_recorded:
    msg = v.trap;
trap_msg:
    v.steps = steps;
    // During the run the size of v.frames was its capacity; now it is cut to the frames in use. A
    // trap two calls below the entry function leaves three frames.
    v.frames.resize(fp ? static_cast<size_t>(fp - v.frames.data()) + 1 : 0);
    err = "qelb trap: " + msg;
    return -1;

finish:
    v.steps = steps;
    // After an exit system call the frames active at that moment stay in the list.
    v.frames.resize(fp ? static_cast<size_t>(fp - v.frames.data()) + 1 : 0);
    return result;

#undef QELB_RELOAD_MEM
#undef PROLOGUE
#undef OP
#undef OP_UNCOUNTED
#undef DISPATCH
#undef NEXT
#undef OA
#undef OB
#undef OC
#undef TRAP
#undef BIN32
#undef BIN64
#undef DIV32
#undef DIV64
#undef BINF32
#undef BINF64
#undef CMPU32
#undef CMPS32
#undef CMPU64
#undef CMPS64
#undef CMPF32
#undef CMPF64
#undef UNF32
#undef UNF64
#undef UNU64
#undef UNU32
#undef GUEST_LOAD
#undef GUEST_STORE
#undef LOADOP
#undef STOREOP
#undef CVTOP
}

}  // namespace

int Vm::Impl::run(std::string& err) {
    if (!loaded) {
        err = "qelb: no module loaded";
        return -1;
    }
    // Cleared before anything can fail, so a second run is refused even when the first one
    // trapped.
    loaded = false;  // a machine runs once
    // The variable only has to exist; its value is not looked at.
    traceCalls = std::getenv("QEL_QELB_TRACE") != nullptr;
    // Any one of the debugging aids selects the slowest loop, which also honours the step limit,
    // so asking for both loses neither.
    const bool debug = ringOn || traceCalls || std::getenv("QEL_QELB_PCTRACE") != nullptr;
    // The runner owns the decoded stream, which is freed when this method returns.
    Runner r(*this);
    if (debug) return r.exec<2>(err);
    if (cfg.stepLimit != 0) return r.exec<1>(err);
    // Reached only without a step limit and without debugging aids, the one case in which fused
    // runs may be used.
    return r.exec<0>(err);
}

}  // namespace qor::qelb
