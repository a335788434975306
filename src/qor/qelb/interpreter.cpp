// The interpreter loop.
//
// Before the first instruction runs, the module's instruction array is decoded once into a
// stream of handler addresses (direct threading with computed goto on GCC and Clang, a switch
// elsewhere). Decoding resolves each (opcode, type) pair to its own handler, turns operand
// errors that do not depend on the frame (global and call indices, conversion kinds, unknown
// opcodes) into trap handlers, and precomputes jump targets. A boundary entry is inserted at
// every position where some function ends: reached by falling through, it ends the current
// function when the position is at or past its end and is skipped otherwise, so ordinary
// instructions never test for the end of their function. For the loop that counts no steps,
// the compiler's usual sequences (compare and branch, a constant and its use, the step and test
// of a counted loop, array element accesses) are then fused: the first entry of such a run gets
// one handler that does the work of the whole run (fuseRuns).
//
// The loop is instantiated three times: without step counting, ring or trace (the usual case),
// with the step limit only, and with every debugging aid; the choice is made once per run.
// Slots are indexed without bounds tests: each function's slot operands are checked before its
// first frame runs, and a frame only ever executes instructions of its own function.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "semantics.h"
#include "vm_impl.h"

#if defined(__GNUC__) && !defined(QELB_SWITCH_DISPATCH)
#define QELB_THREADED 1
#else
#define QELB_THREADED 0
#endif

namespace qor::qelb {

namespace {

// clang-format off
#define QELB_XOPS(X)                                                                        \
    X(NOP) X(CONST) X(MOV) X(COPY32) X(GETG) X(SETG) X(ZERO)                                \
    X(ADD_I32) X(SUB_I32) X(MUL_I32) X(DIVS_I32) X(DIVU_I32) X(REMS_I32) X(REMU_I32)        \
    X(AND_I32) X(OR_I32) X(XOR_I32) X(SHL_I32) X(SHRS_I32) X(SHRU_I32) X(ROTL_I32)          \
    X(ROTR_I32)                                                                             \
    X(ADD_I64) X(SUB_I64) X(MUL_I64) X(DIVS_I64) X(DIVU_I64) X(REMS_I64) X(REMU_I64)        \
    X(AND_I64) X(OR_I64) X(XOR_I64) X(SHL_I64) X(SHRS_I64) X(SHRU_I64) X(ROTL_I64)          \
    X(ROTR_I64)                                                                             \
    X(ADD_F32) X(SUB_F32) X(MUL_F32) X(DIV_F32) X(ADD_F64) X(SUB_F64) X(MUL_F64) X(DIV_F64) \
    X(CLZ_I32) X(CTZ_I32) X(POPCNT_I32) X(CLZ_I64) X(CTZ_I64) X(POPCNT_I64)                 \
    X(NEG_F32) X(ABS_F32) X(CEIL_F32) X(FLOOR_F32) X(TRUNC_F32) X(NEAREST_F32) X(SQRT_F32)  \
    X(NEG_F64) X(ABS_F64) X(CEIL_F64) X(FLOOR_F64) X(TRUNC_F64) X(NEAREST_F64) X(SQRT_F64)  \
    X(EQ_I32) X(NE_I32) X(LTS_I32) X(LTU_I32) X(GTS_I32) X(GTU_I32) X(LES_I32) X(LEU_I32)   \
    X(GES_I32) X(GEU_I32)                                                                   \
    X(EQ_I64) X(NE_I64) X(LTS_I64) X(LTU_I64) X(GTS_I64) X(GTU_I64) X(LES_I64) X(LEU_I64)   \
    X(GES_I64) X(GEU_I64)                                                                   \
    X(EQ_F32) X(NE_F32) X(LT_F32) X(GT_F32) X(LE_F32) X(GE_F32)                             \
    X(EQ_F64) X(NE_F64) X(LT_F64) X(GT_F64) X(LE_F64) X(GE_F64)                             \
    X(LOAD8S) X(LOAD8U) X(LOAD16S) X(LOAD16U) X(LOAD32S) X(LOAD32U) X(LOAD64)               \
    X(STORE8) X(STORE16) X(STORE32) X(STORE64)                                              \
    X(JMP) X(JZ) X(JNZ) X(CALL) X(RET) X(SELECT)                                            \
    X(MEM_SIZE) X(MEM_GROW) X(MEM_COPY) X(MEM_FILL) X(MEM_INIT)                             \
    X(CVT0) X(CVT1) X(CVT2) X(CVT3) X(CVT4) X(CVT5) X(CVT6) X(CVT7) X(CVT8) X(CVT9)         \
    X(CVT10) X(CVT11) X(CVT12) X(CVT13) X(CVT14) X(CVT15) X(CVT16) X(CVT17) X(CVT18)        \
    X(CVT19) X(CVT20) X(CVT21) X(CVT22) X(CVT23) X(CVT24) X(CVT25)                          \
    X(SYSCALL) X(TRAP) X(CALLI) X(UNKNOWN) X(BAD_GLOBAL) X(BAD_CALL) X(BAD_CONV) X(END)     \
    QELB_FUSED(X)
// The fused runs: compare and branch (F_), constant, compare and branch (KF_), constant and
// arithmetic, step-compare-branch of a counted loop, and the array element accesses. The
// compare-and-branch forms follow the order of EQ_F64 .. GE_F64, each with JZ then JNZ; the
// constant-and-arithmetic forms the order of ADD_F64 .. DIV_F64.
#define QELB_FUSED(X)                                                                       \
    X(F_EQ_JZ) X(F_EQ_JNZ) X(F_NE_JZ) X(F_NE_JNZ) X(F_LT_JZ) X(F_LT_JNZ) X(F_GT_JZ)          \
    X(F_GT_JNZ) X(F_LE_JZ) X(F_LE_JNZ) X(F_GE_JZ) X(F_GE_JNZ)                               \
    X(KF_EQ_JZ) X(KF_EQ_JNZ) X(KF_NE_JZ) X(KF_NE_JNZ) X(KF_LT_JZ) X(KF_LT_JNZ) X(KF_GT_JZ)   \
    X(KF_GT_JNZ) X(KF_LE_JZ) X(KF_LE_JNZ) X(KF_GE_JZ) X(KF_GE_JNZ)                          \
    X(K_ADD_F64) X(K_SUB_F64) X(K_MUL_F64) X(K_DIV_F64)                                     \
    X(ADD_LT_JNZ) X(ELEM_LOAD64) X(ELEM_LOAD32) X(ELEM_STORE64) X(K_ELEM_STORE64)
// clang-format on

enum XOp : uint32_t {
#define QELB_ENUM(n) X_##n,
    QELB_XOPS(QELB_ENUM)
#undef QELB_ENUM
        X_COUNT
};

// One decoded instruction. `h` is the handler (a label address, or the XOp number for switch
// dispatch); `pc` the instruction's index in the module. Jumps keep their target's decoded
// position in `c`; boundary entries keep their position in the module in `a`.
struct DInsn {
    const void* h;
    uint32_t a, b, c;
    uint32_t pc;
};

struct FuncRT {
    uint32_t lo, len;  // code range [lo, lo + len)
    uint32_t slots, params;
    uint32_t entry;  // decoded position of the first instruction (or of the end boundary)
    bool checked;    // the slot check passed
    bool ready;      // checked, and its parameters fit its frame: calls take the short path
};

struct Decoded {
    std::vector<DInsn> code;
    std::vector<FuncRT> funcs;
};

// The handler of one instruction, before frame-dependent checks.
uint32_t xopFor(const Insn& in, size_t nGlobals, size_t nFuncs) {
    const uint32_t op = opOf(in.op);
    const uint32_t ty = typeOf(in.op);
    const uint32_t t = ty > 3 ? 3 : ty;  // codes 4-15 compute as f64
    auto pick = [t](uint32_t i32, uint32_t i64, uint32_t f32, uint32_t f64) {
        return t == 0 ? i32 : t == 1 ? i64 : t == 2 ? f32 : f64;
    };
    auto intOnly = [&](uint32_t i32, uint32_t i64) { return pick(i32, i64, X_ZERO, X_ZERO); };
    switch (op) {
        case O_NOP:
            return X_NOP;
        case O_CONST:
            return X_CONST;
        case O_MOV:
        case O_GETL:
        case O_SETL:
        case O_REINTERPRET:
            return X_MOV;
        case O_GETG:
            return in.b < nGlobals ? X_GETG : X_BAD_GLOBAL;
        case O_SETG:
            return in.a < nGlobals ? X_SETG : X_BAD_GLOBAL;
        case O_ADD:
            return pick(X_ADD_I32, X_ADD_I64, X_ADD_F32, X_ADD_F64);
        case O_SUB:
            return pick(X_SUB_I32, X_SUB_I64, X_SUB_F32, X_SUB_F64);
        case O_MUL:
            return pick(X_MUL_I32, X_MUL_I64, X_MUL_F32, X_MUL_F64);
        case O_DIV_S:
            return pick(X_DIVS_I32, X_DIVS_I64, X_DIV_F32, X_DIV_F64);
        case O_DIV_U:
            return pick(X_DIVU_I32, X_DIVU_I64, X_DIV_F32, X_DIV_F64);
        case O_REM_S:
            return intOnly(X_REMS_I32, X_REMS_I64);
        case O_REM_U:
            return intOnly(X_REMU_I32, X_REMU_I64);
        case O_AND:
            return intOnly(X_AND_I32, X_AND_I64);
        case O_OR:
            return intOnly(X_OR_I32, X_OR_I64);
        case O_XOR:
            return intOnly(X_XOR_I32, X_XOR_I64);
        case O_SHL:
            return intOnly(X_SHL_I32, X_SHL_I64);
        case O_SHR_S:
            return intOnly(X_SHRS_I32, X_SHRS_I64);
        case O_SHR_U:
            return intOnly(X_SHRU_I32, X_SHRU_I64);
        case O_ROTL:
            return intOnly(X_ROTL_I32, X_ROTL_I64);
        case O_ROTR:
            return intOnly(X_ROTR_I32, X_ROTR_I64);
        // Bit counts at the float types copy the operand, stored as the type prescribes.
        case O_CLZ:
            return pick(X_CLZ_I32, X_CLZ_I64, X_COPY32, X_MOV);
        case O_CTZ:
            return pick(X_CTZ_I32, X_CTZ_I64, X_COPY32, X_MOV);
        case O_POPCNT:
            return pick(X_POPCNT_I32, X_POPCNT_I64, X_COPY32, X_MOV);
        // Float-only operations at the integer types copy the operand.
        case O_NEG:
            return pick(X_COPY32, X_MOV, X_NEG_F32, X_NEG_F64);
        case O_ABS:
            return pick(X_COPY32, X_MOV, X_ABS_F32, X_ABS_F64);
        case O_CEIL:
            return pick(X_COPY32, X_MOV, X_CEIL_F32, X_CEIL_F64);
        case O_FLOOR:
            return pick(X_COPY32, X_MOV, X_FLOOR_F32, X_FLOOR_F64);
        case O_TRUNC:
            return pick(X_COPY32, X_MOV, X_TRUNC_F32, X_TRUNC_F64);
        case O_NEAREST:
            return pick(X_COPY32, X_MOV, X_NEAREST_F32, X_NEAREST_F64);
        case O_SQRT:
            return pick(X_COPY32, X_MOV, X_SQRT_F32, X_SQRT_F64);
        case O_EQ:
            return pick(X_EQ_I32, X_EQ_I64, X_EQ_F32, X_EQ_F64);
        case O_NE:
            return pick(X_NE_I32, X_NE_I64, X_NE_F32, X_NE_F64);
        case O_LT_S:
            return pick(X_LTS_I32, X_LTS_I64, X_LT_F32, X_LT_F64);
        case O_LT_U:
            return pick(X_LTU_I32, X_LTU_I64, X_LT_F32, X_LT_F64);
        case O_GT_S:
            return pick(X_GTS_I32, X_GTS_I64, X_GT_F32, X_GT_F64);
        case O_GT_U:
            return pick(X_GTU_I32, X_GTU_I64, X_GT_F32, X_GT_F64);
        case O_LE_S:
            return pick(X_LES_I32, X_LES_I64, X_LE_F32, X_LE_F64);
        case O_LE_U:
            return pick(X_LEU_I32, X_LEU_I64, X_LE_F32, X_LE_F64);
        case O_GE_S:
            return pick(X_GES_I32, X_GES_I64, X_GE_F32, X_GE_F64);
        case O_GE_U:
            return pick(X_GEU_I32, X_GEU_I64, X_GE_F32, X_GE_F64);
        case O_LOAD:
            return (t == 0 || t == 2) ? X_LOAD32U : X_LOAD64;
        case O_LOAD8_S:
            return X_LOAD8S;
        case O_LOAD8_U:
            return X_LOAD8U;
        case O_LOAD16_S:
            return X_LOAD16S;
        case O_LOAD16_U:
            return X_LOAD16U;
        case O_LOAD32_S:
            return X_LOAD32S;
        case O_LOAD32_U:
            return X_LOAD32U;
        case O_STORE:
            return (t == 0 || t == 2) ? X_STORE32 : X_STORE64;
        case O_STORE8:
            return X_STORE8;
        case O_STORE16:
            return X_STORE16;
        case O_STORE32:
            return X_STORE32;
        case O_JMP:
            return X_JMP;
        case O_JZ:
            return X_JZ;
        case O_JNZ:
            return X_JNZ;
        case O_CALL:
            return in.b < nFuncs ? X_CALL : X_BAD_CALL;
        case O_CALLI:
            return X_CALLI;
        case O_RET:
            return X_RET;
        case O_SELECT:
            return X_SELECT;
        case O_MEM_SIZE:
            return X_MEM_SIZE;
        case O_MEM_GROW:
            return X_MEM_GROW;
        case O_MEM_COPY:
            return X_MEM_COPY;
        case O_MEM_FILL:
            return X_MEM_FILL;
        case O_MEM_INIT:
            return X_MEM_INIT;
        case O_CONVERT:
            return in.c < C_COUNT ? X_CVT0 + in.c : X_BAD_CONV;
        case O_SYSCALL:
            return X_SYSCALL;
        case O_TRAP:
            return X_TRAP;
        default:
            return X_UNKNOWN;  // 42-44 (min, max, copysign) and 72-255
    }
}

// Fused runs. Each run is a sequence the compiler emits together, recognised by its handlers
// and by how its operands connect (the slot one instruction writes is the one the next reads).
// The run's first entry gets the fused handler; the other entries keep their own, so a jump
// into the middle of a run still executes plain instructions, and the fused handler reads each
// instruction's operands from that instruction's own entry. A fused handler writes every slot
// the plain sequence writes, in the same order, and ends the run where the plain sequence would
// end it (a failed access, a jump out of the function). Runs never span a boundary entry.
// Returns the number of entries given a fused handler.
size_t fuseRuns(Decoded& d, const std::vector<uint16_t>& x, const void* const* table) {
    DInsn* const c = d.code.data();
    const size_t n = d.code.size();
    auto is = [&](size_t i, uint32_t op) { return i < n && x[i] == op; };
    auto cmpF64 = [&](size_t i) { return i < n && x[i] >= X_EQ_F64 && x[i] <= X_GE_F64; };
    auto binF64 = [&](size_t i) { return i < n && x[i] >= X_ADD_F64 && x[i] <= X_DIV_F64; };
    // A branch on the slot that the instruction before it wrote.
    auto branchOn = [&](size_t i) {
        return i < n && (x[i] == X_JZ || x[i] == X_JNZ) && c[i].b == c[i - 1].a;
    };
    auto cmpBranch = [&](uint32_t first, size_t i) {
        return first + 2 * (x[i] - X_EQ_F64) + (x[i + 1] == X_JNZ ? 1 : 0);
    };
    // Element address: {shl s, idx, k} {const b, base} {add e, b, s} at i, with the shift count
    // in slot `k` and the index in slot `idx`.
    auto address = [&](size_t i, uint32_t idx, uint32_t k) {
        return is(i, X_SHL_I32) && is(i + 1, X_CONST) && is(i + 2, X_ADD_I32) && c[i].b == idx &&
               c[i].c == k && c[i + 1].a != c[i].a && c[i + 2].b == c[i + 1].a &&
               c[i + 2].c == c[i].a;
    };
    // {const k} {convert idx, x, i32-trunc-f64} address {store e, value} at i.
    auto elemStore = [&](size_t i) {
        return is(i, X_CONST) && is(i + 1, X_CVT15) && c[i + 1].a != c[i].a &&
               address(i + 2, c[i + 1].a, c[i].a) && is(i + 5, X_STORE64) &&
               c[i + 5].a == c[i + 4].a;
    };
    size_t fused = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t f = X_COUNT;
        if (is(i, X_CVT15) && is(i + 1, X_CONST) && c[i + 1].a != c[i].a &&
            address(i + 2, c[i].a, c[i + 1].a) && (is(i + 5, X_LOAD64) || is(i + 5, X_LOAD32U)) &&
            c[i + 5].b == c[i + 4].a)
            f = x[i + 5] == X_LOAD64 ? X_ELEM_LOAD64 : X_ELEM_LOAD32;
        else if (elemStore(i))
            f = X_ELEM_STORE64;
        else if (is(i, X_CONST) && elemStore(i + 1) && c[i + 6].b == c[i].a)
            f = X_K_ELEM_STORE64;  // the stored value is a constant set just before
        else if (is(i, X_ADD_F64) && is(i + 1, X_LT_F64) && c[i + 1].b == c[i].a &&
                 is(i + 2, X_JNZ) && branchOn(i + 2))
            f = X_ADD_LT_JNZ;
        else if (is(i, X_CONST) && cmpF64(i + 1) && c[i + 1].c == c[i].a && c[i + 1].b != c[i].a &&
                 branchOn(i + 2))
            f = cmpBranch(X_KF_EQ_JZ, i + 1);
        else if (cmpF64(i) && branchOn(i + 1))
            f = cmpBranch(X_F_EQ_JZ, i);
        else if (is(i, X_CONST) && binF64(i + 1) && c[i + 1].c == c[i].a && c[i + 1].b != c[i].a)
            f = X_K_ADD_F64 + (x[i + 1] - X_ADD_F64);
        if (f != X_COUNT) {
            c[i].h = table[f];
            ++fused;
        }
    }
    return fused;
}

// Decodes the whole instruction array, with fused runs when `fuse` is set (`fused` receives
// their number). Returns false when the array is too large to address.
bool decode(const Module& m, const void* const* table, bool fuse, Decoded& d, size_t& fused) {
    const uint64_t n = m.code.size();
    // Frames keep their resume position as a byte offset into the decoded code (32 bits).
    if (n + m.funcs.size() + 1 >= UINT32_MAX / sizeof(DInsn)) return false;
    std::vector<uint8_t> isEnd(n + 1, 0);
    isEnd[n] = 1;
    for (const FuncMeta& f : m.funcs) {
        uint64_t e = uint64_t(f.codeOff) + f.codeLen;
        if (e <= n) isEnd[e] = 1;
    }
    std::vector<uint32_t> realPos(n + 1, 0), endPos(n + 1, 0);
    std::vector<uint16_t> xops;  // each entry's handler number
    d.code.clear();
    d.code.reserve(n + m.funcs.size() + 1);
    xops.reserve(n + m.funcs.size() + 1);
    for (uint64_t i = 0; i <= n; ++i) {
        if (isEnd[i]) {
            endPos[i] = static_cast<uint32_t>(d.code.size());
            d.code.push_back(DInsn{table[X_END], static_cast<uint32_t>(i), 0, 0, 0});
            xops.push_back(X_END);
        }
        if (i == n) break;
        const Insn& in = m.code[i];
        const uint32_t x = xopFor(in, m.globals.size(), m.funcs.size());
        realPos[i] = static_cast<uint32_t>(d.code.size());
        d.code.push_back(DInsn{table[x], in.a, in.b, in.c, static_cast<uint32_t>(i)});
        xops.push_back(static_cast<uint16_t>(x));
    }
    for (DInsn& di : d.code) {
        if (di.h == table[X_JMP] || di.h == table[X_JZ] || di.h == table[X_JNZ])
            di.c = di.a < n ? realPos[di.a] : 0;
    }
    d.funcs.resize(m.funcs.size());
    for (size_t i = 0; i < m.funcs.size(); ++i) {
        const FuncMeta& f = m.funcs[i];
        FuncRT& r = d.funcs[i];
        r.lo = f.codeOff;
        r.len = f.codeLen;
        r.slots = f.frameSlots;
        r.params = f.paramCount;
        r.checked = false;
        r.ready = false;
        const uint64_t e = uint64_t(f.codeOff) + f.codeLen;
        r.entry = e > n ? 0 : f.codeLen ? realPos[f.codeOff] : endPos[f.codeOff];
    }
    fused = fuse ? fuseRuns(d, xops, table) : 0;
    return true;
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[160];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// The slot check of one function: every operand that names a slot must be below frameSlots.
// Also refuses a code range that reaches past the instruction array.
bool checkFunction(const Module& m, uint32_t fi, std::string& msg) {
    const FuncMeta& f = m.funcs[fi];
    const uint64_t end = uint64_t(f.codeOff) + f.codeLen;
    if (end > m.code.size()) {
        msg = fmt("function %u code out of range", fi);
        return false;
    }
    const uint32_t n = f.frameSlots;
    for (uint64_t i = f.codeOff; i < end; ++i) {
        const Insn& in = m.code[i];
        const uint32_t op = opOf(in.op);
        bool ta = true, tb = true, tc = true;  // which operands name slots
        switch (op) {
            case O_CONST:
            case O_GETG:
                tb = tc = false;
                break;
            case O_JMP:
                ta = tb = tc = false;
                break;
            case O_SETG:
                ta = tc = false;
                break;
            case O_JZ:
            case O_JNZ:
                ta = tc = false;
                break;
            case O_CALL:
                tb = false;
                break;
            case O_RET:
                tb = tc = false, ta = in.a != 0xFFFFFFFF;
                break;
            case O_CONVERT:
                tc = false;
                break;
            case O_SYSCALL:
                ta = false, tb = in.b != 0xFFFFFFFF;
                break;
            case O_TRAP:
                ta = false;
                break;
            default:
                if (op >= O_LOAD && op <= O_STORE32) tc = false;
                break;
        }
        if ((ta && in.a >= n) || (tb && in.b >= n) || (tc && in.c >= n)) {
            msg = fmt("slot out of range: pc %u op %u a=%u b=%u c=%u frameSlots=%u",
                      static_cast<unsigned>(i), op, in.a, in.b, in.c, n);
            return false;
        }
    }
    return true;
}

}  // namespace

void Vm::Impl::ringDump() const {
    const uint32_t held = ringPos < kRing ? ringPos : kRing;
    std::fprintf(stderr, "--- last %u instructions ---\n", held);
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
    Decoded d;

    explicit Runner(Vm::Impl& v) : vm(v) {}

    // Makes room for frame number `depth` (from 0) and for `slots` slots from `base`, plus
    // kSlack spare slots past them so that frames can be cleared in whole groups of slots.
    // False on overflow of the stack's bounds.
    static constexpr uint32_t kSlack = 4;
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
            const uint64_t need = base + slots + kSlack;
            if (need > vm.stack.size()) {
                uint64_t want = vm.stack.size() ? vm.stack.size() * 2 : 1024;
                if (want < need) want = need;
                if (want > Vm::Impl::kMaxStackSlots + kSlack)
                    want = Vm::Impl::kMaxStackSlots + kSlack;
                vm.stack.resize(want);
            }
        } catch (const std::bad_alloc&) {
            msg = "call stack overflow";
            return false;
        }
        return true;
    }

    // Checks a function once, before its first frame runs.
    bool ensureChecked(uint32_t fi, std::string& msg) {
        FuncRT& f = d.funcs[fi];
        if (f.checked) return true;
        if (!checkFunction(vm.mod, fi, msg)) return false;
        f.checked = true;
        f.ready = f.params <= f.slots;
        return true;
    }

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
        auto arg = [&](uint64_t s) { return s < slots ? R[s].u32 : 0u; };
        std::fprintf(stderr, "[call f%u argc=%u base=%u a0=%u a1=%u a2=%u]\n", ip->b, callee.params,
                     ip->c, arg(ip->c), arg(uint64_t(ip->c) + 1), arg(uint64_t(ip->c) + 2));
    }

    // O_MEM_COPY, O_MEM_FILL, O_MEM_INIT: false with the message when the run must end.
    bool memCopy(uint32_t dst, uint32_t src, uint32_t len) {
        if (len == 0) return true;
        uint8_t* dp = vm.memPtr(dst, len, true);
        uint8_t* sp = vm.memPtr(src, len, false);
        if (!dp || !sp) return false;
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
        if (seg >= vm.mod.segs.size()) {
            msg = "data segment index";
            return false;
        }
        if (len == 0) return true;
        const DataSeg& s = vm.mod.segs[seg];
        if (uint64_t(off) + len > s.size) {
            msg = "data segment out of bounds";
            return false;
        }
        uint8_t* dp = vm.memPtr(dst, len, true);
        if (!dp) {
            msg = vm.trap;
            return false;
        }
        // The data blob ends at the furthest segment end, so the source lies inside it.
        std::memmove(dp, vm.mod.data.data() + s.dataOff + off, len);
        return true;
    }

    template <int Mode>
    int exec(std::string& err);
};

#define QELB_UNLIKELY(x) __builtin_expect(!!(x), 0)

// Mode 0: nothing is counted or watched. Mode 1: the step limit. Mode 2: the step limit (when
// set), the ring, the instruction trace and the call trace.
template <int Mode>
int Runner::exec(std::string& err) {
#if QELB_THREADED
#define QELB_LABEL(n) &&L_##n,
    static const void* const kTable[X_COUNT] = {QELB_XOPS(QELB_LABEL)};
#undef QELB_LABEL
#else
#define QELB_LABEL(n) reinterpret_cast<const void*>(uintptr_t(X_##n)),
    static const void* const kTable[X_COUNT] = {QELB_XOPS(QELB_LABEL)};
#undef QELB_LABEL
#endif
    Vm::Impl& v = vm;
    std::string msg;
    uint64_t rv = 0;     // value handed back by a return
    uint32_t jt = 0;     // jump target that left the function's range
    uint64_t faddr = 0;  // a load's failing address and width
    uint32_t flen = 0;
    int result = 0;

    if (v.mod.funcs.empty()) {
        err = "qelb: module has no functions";
        return -1;
    }
    if (v.mod.h.entryFunc >= v.mod.funcs.size()) {
        err = "qelb: entry function out of range";
        return -1;
    }
    // Fused runs only where nothing counts or watches single instructions.
    if (!decode(v.mod, kTable, Mode == 0 && v.fuse, d, v.fusedEntries)) {
        err = "qelb trap: module code too large";
        return -1;
    }

    const uint64_t limit = v.cfg.stepLimit;
    uint64_t steps = v.steps;
    const bool ringOn = v.ringOn;
    const bool pcTrace = Mode == 2 && std::getenv("QEL_QELB_PCTRACE") != nullptr;
    const bool callTrace = v.traceCalls;

    DInsn* const C = d.code.data();
    FuncRT* const FR = d.funcs.data();
    Value* const G = v.globals.data();

    // The entry frame. The frames in use end at fp (null when there is none);
    // vm.frames.size() is the capacity.
    const uint32_t entry = v.mod.h.entryFunc;
    Frame* fp = nullptr;
    if (!reserve(0, 0, FR[entry].slots, msg)) goto trap_msg;
    fp = v.frames.data();
    *fp = Frame{entry, 0, -1, 0};
    std::memset(v.stack.data(), 0, sizeof(Value) * FR[entry].slots);
    if (!ensureChecked(entry, msg)) goto trap_msg;

    {
        const FuncRT* F = &FR[entry];
        Value* R = v.stack.data();
        const Frame* frameEnd = v.frames.data() + v.frames.size();
        const Value* stackEnd = v.stack.data() + (v.stack.size() - kSlack);  // usable by frames
        uint8_t* M = v.mem.data();
        uint64_t msize = v.mem.size();
        uint64_t lsize = msize;  // loads see no memory while a message is recorded
        DInsn* ip = C + F->entry;

#define QELB_RELOAD_MEM()                   \
    do {                                    \
        M = v.mem.data();                   \
        msize = v.mem.size();               \
        lsize = v.trap.empty() ? msize : 0; \
    } while (0)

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
#define OP_UNCOUNTED(n) L_##n:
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
#define OA (ip->a)
#define OB (ip->b)
#define OC (ip->c)
#define TRAP(text)     \
    do {               \
        msg = text;    \
        goto trap_msg; \
    } while (0)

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
#define CMPU32(n, expr)                              \
    OP(n) {                                          \
        const uint32_t x = R[OB].u32, y = R[OC].u32; \
        R[OA].u64 = (expr) ? 1 : 0;                  \
        NEXT();                                      \
    }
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
#define LOADOP(n, T, conv)                                              \
    OP(n) {                                                             \
        GUEST_LOAD(OA, static_cast<uint32_t>(R[OB].u32 + OC), T, conv); \
        NEXT();                                                         \
    }
#define STOREOP(n, T)                                              \
    OP(n) {                                                        \
        GUEST_STORE(static_cast<uint32_t>(R[OA].u32 + OC), T, OB); \
        NEXT();                                                    \
    }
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
                R[OA].u64 = (uint64_t(OC) << 32) | OB;
                NEXT();
            }
            OP(MOV) {
                R[OA].u64 = R[OB].u64;
                NEXT();
            }
            OP(COPY32) {
                R[OA].u64 = R[OB].u32;
                NEXT();
            }
            OP(GETG) {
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
                jt = OA;
                if (QELB_UNLIKELY(jt - F->lo >= F->len)) goto jump_out;
                ip = C + OC;
                DISPATCH();
            }
            OP(JZ) {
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
                if (R[OB].u32 == 0) R[OA].u64 = R[OC].u64;
                NEXT();
            }

            OP(CALL) {
                const uint32_t fi = OB;
                const FuncRT* const callee = FR + fi;
                const uint32_t np = callee->params, ns = callee->slots;
                if (QELB_UNLIKELY(uint64_t(OC) + np > F->slots))
                    TRAP("call argument base out of frame");
                if constexpr (Mode == 2) {
                    if (callTrace) traceCall(ip, *callee, R, F->slots);
                }
                if (QELB_UNLIKELY(np > ns))
                    TRAP(
                        fmt("call of function %u passes more parameters than its frame holds", fi));
                Value* NR = R + F->slots;  // the callee's frame follows the caller's
                if (QELB_UNLIKELY(fp + 1 == frameEnd || uint64_t(stackEnd - NR) < ns)) {
                    const uint32_t depth = static_cast<uint32_t>(fp - v.frames.data()) + 1;
                    if (!reserve(depth, uint64_t(fp->base) + F->slots, ns, msg)) goto trap_msg;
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
                    const Value* const args = R + OC;
                    for (uint32_t i = 0; i < np; ++i) NR[i] = args[i];
                }
                fp->resume = static_cast<uint32_t>(reinterpret_cast<const char*>(ip + 1) -
                                                   reinterpret_cast<const char*>(C));
                fp[1] = Frame{fi, 0, static_cast<int32_t>(OA), fp->base + F->slots};
                ++fp;
                if (QELB_UNLIKELY(!callee->ready)) {
                    if (!ensureChecked(fi, msg)) goto trap_msg;
                }
                F = callee;
                R = NR;
                ip = C + F->entry;
                DISPATCH();
            }
            OP(RET) {
                rv = OA == 0xFFFFFFFF ? 0 : R[OA].u64;
                goto do_return;
            }
            OP_UNCOUNTED(END) {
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
                const uint32_t no = OA;
                const uint32_t count = Vm::Impl::syscallArgc(no);
                if (uint64_t(OC) + count > F->slots) TRAP("syscall args out of frame");
                if (count == 0 && OC >= F->slots) TRAP("syscall base");
                v.syscallRoom = F->slots - OC;
                v.steps = steps;
                bool ok = true;
                const uint64_t r = v.syscall(no, R + OC, ok);
                QELB_RELOAD_MEM();
                if (!ok) {
                    if (v.exited) {
                        result = v.exitCode;
                        goto finish;
                    }
                    msg = v.trap.empty() ? std::string("syscall failed") : v.trap;
                    goto trap_msg;
                }
                if (OB != 0xFFFFFFFF) R[OB].u64 = r;
                NEXT();
            }
            OP(TRAP) {
                TRAP(fmt("explicit trap %u", OA));
            }
            OP(CALLI) {
                TRAP("indirect calls are not implemented yet");
            }
            OP(UNKNOWN) {
                TRAP(fmt("unknown opcode %u at pc %u", opOf(v.mod.code[ip->pc].op), ip->pc));
            }
            OP(BAD_GLOBAL) {
                TRAP("global index");
            }
            OP(BAD_CALL) {
                TRAP("call index");
            }
            OP(BAD_CONV) {
                TRAP("convert kind");
            }

            // Fused runs: reached only in the loop that counts no steps. `ip[k]` is the run's
            // instruction k; each writes its own destination, as the plain handlers do.
#define TAKE(E)                                    \
    do {                                           \
        jt = (E).a;                                \
        if (QELB_UNLIKELY(jt - F->lo >= F->len)) { \
            ip = &(E);                             \
            goto jump_out;                         \
        }                                          \
        ip = C + (E).c;                            \
        DISPATCH();                                \
    } while (0)
#define BRANCH(r, J, len)                  \
    do {                                   \
        if ((r) == (J)) TAKE(ip[(len)-1]); \
        ip += (len);                       \
        DISPATCH();                        \
    } while (0)
#define KBITS(E) ((uint64_t((E).c) << 32) | (E).b)
// {cmp a, b, c} {jz/jnz t, a}, and {const k} {cmp a, b, k} {jz/jnz t, a}; J is 1 for jnz.
#define CMPBR(n, rel, J)                           \
    OP_UNCOUNTED(F_##n) {                          \
        const double x = R[OB].f64, y = R[OC].f64; \
        const bool r = (rel);                      \
        R[OA].u64 = r;                             \
        BRANCH(r, J, 2);                           \
    }                                              \
    OP_UNCOUNTED(KF_##n) {                         \
        const uint64_t k = KBITS(ip[0]);           \
        R[OA].u64 = k;                             \
        const double x = R[ip[1].b].f64;           \
        double y;                                  \
        std::memcpy(&y, &k, sizeof y);             \
        const bool r = (rel);                      \
        R[ip[1].a].u64 = r;                        \
        BRANCH(r, J, 3);                           \
    }
// {const k} {op a, b, k}
#define KBIN(n, expr)                    \
    OP_UNCOUNTED(K_##n) {                \
        const uint64_t k = KBITS(ip[0]); \
        R[OA].u64 = k;                   \
        const double x = R[ip[1].b].f64; \
        double y;                        \
        std::memcpy(&y, &k, sizeof y);   \
        R[ip[1].a].f64 = (expr);         \
        ip += 2;                         \
        DISPATCH();                      \
    }
// The element address of an array access: {shl s, idx, k} {const b, base} {add e, b, s} at
// ip[i], ip[i + 1], ip[i + 2], with the index value `idx` and the shift count `k`.
#define ELEM_ADDR(i, idx, k)                             \
    const uint32_t sh = (idx) << ((k)&31);               \
    R[ip[i].a].u64 = sh;                                 \
    const uint64_t base = KBITS(ip[(i) + 1]);            \
    R[ip[(i) + 1].a].u64 = base;                         \
    const uint32_t e = static_cast<uint32_t>(base) + sh; \
    R[ip[(i) + 2].a].u64 = e;                            \
    const uint64_t addr = static_cast<uint32_t>(e + ip[(i) + 3].c)

            CMPBR(EQ_JZ, x == y, false)
            CMPBR(EQ_JNZ, x == y, true)
            CMPBR(NE_JZ, x != y, false)
            CMPBR(NE_JNZ, x != y, true)
            CMPBR(LT_JZ, x < y, false)
            CMPBR(LT_JNZ, x < y, true)
            CMPBR(GT_JZ, x > y, false)
            CMPBR(GT_JNZ, x > y, true)
            CMPBR(LE_JZ, x <= y, false)
            CMPBR(LE_JNZ, x <= y, true)
            CMPBR(GE_JZ, x >= y, false)
            CMPBR(GE_JNZ, x >= y, true)
            KBIN(ADD_F64, x + y)
            KBIN(SUB_F64, x - y)
            KBIN(MUL_F64, x * y)
            KBIN(DIV_F64, x / y)

            // {add v, b, c} {lt t, v, end} {jnz body, t}: the step and test of a counted loop.
            OP_UNCOUNTED(ADD_LT_JNZ) {
                const double nv = R[OB].f64 + R[OC].f64;
                R[OA].f64 = nv;
                const double end = R[ip[1].c].f64;
                const bool r = nv < end;
                R[ip[1].a].u64 = r;
                BRANCH(r, true, 3);
            }
            // {convert idx, x, i32-trunc-f64} {const k} address {load r, e}: 8 bytes, or 4
            // zero-extended
#define ELEM_LOAD(T)                                   \
    do {                                               \
        sem::convert(C_I32_TRUNC_F64_S, R[OA], R[OB]); \
        const uint32_t idx = R[OA].u32;                \
        const uint64_t k = KBITS(ip[1]);               \
        R[ip[1].a].u64 = k;                            \
        ELEM_ADDR(2, idx, static_cast<uint32_t>(k));   \
        GUEST_LOAD(ip[5].a, addr, T, x);               \
        ip += 6;                                       \
        DISPATCH();                                    \
    } while (0)
            OP_UNCOUNTED(ELEM_LOAD64) {
                ELEM_LOAD(uint64_t);
            }
            OP_UNCOUNTED(ELEM_LOAD32) {
                ELEM_LOAD(uint32_t);
            }
            // {const k} {convert idx, x, i32-trunc-f64} address {store e, value}
#define ELEM_STORE(o)                                                        \
    do {                                                                     \
        const uint64_t k = KBITS(ip[o]);                                     \
        R[ip[o].a].u64 = k;                                                  \
        sem::convert(C_I32_TRUNC_F64_S, R[ip[(o) + 1].a], R[ip[(o) + 1].b]); \
        const uint32_t idx = R[ip[(o) + 1].a].u32;                           \
        ELEM_ADDR((o) + 2, idx, static_cast<uint32_t>(k));                   \
        GUEST_STORE(addr, uint64_t, ip[(o) + 5].b);                          \
        ip += (o) + 6;                                                       \
        DISPATCH();                                                          \
    } while (0)
            OP_UNCOUNTED(ELEM_STORE64) {
                ELEM_STORE(0);
            }
            // {const value} and the element store of that value
            OP_UNCOUNTED(K_ELEM_STORE64) {
                R[OA].u64 = KBITS(ip[0]);
                ELEM_STORE(1);
            }
#undef TAKE
#undef BRANCH
#undef KBITS
#undef CMPBR
#undef KBIN
#undef ELEM_ADDR
#undef ELEM_LOAD
#undef ELEM_STORE
#if !QELB_THREADED
        }
#endif

    do_return : {
        const int32_t dst = fp->dstSlot;
        if (QELB_UNLIKELY(fp == v.frames.data())) {
            fp = nullptr;
            result = 0;
            goto finish;
        }
        --fp;
        F = FR + fp->func;
        R -= F->slots;
        ip = reinterpret_cast<DInsn*>(reinterpret_cast<char*>(C) + fp->resume);
        if (dst >= 0) R[dst].u64 = rv;
        DISPATCH();
    }

    jump_out:
        if (jt >= F->lo + uint64_t(F->len)) {
            rv = 0;
            goto do_return;
        }
        msg = fmt("jump out of function: pc %u target %u", ip->pc, jt);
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

trap_recorded:
    msg = v.trap;
trap_msg:
    v.steps = steps;
    v.frames.resize(fp ? static_cast<size_t>(fp - v.frames.data()) + 1 : 0);
    err = "qelb trap: " + msg;
    return -1;

finish:
    v.steps = steps;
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
    loaded = false;  // a machine runs once
    traceCalls = std::getenv("QEL_QELB_TRACE") != nullptr;
    const bool debug = ringOn || traceCalls || std::getenv("QEL_QELB_PCTRACE") != nullptr;
    Runner r(*this);
    if (debug) return r.exec<2>(err);
    if (cfg.stepLimit != 0) return r.exec<1>(err);
    return r.exec<0>(err);
}

}  // namespace qor::qelb
