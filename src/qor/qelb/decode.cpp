// Decoding of a module's instructions into handler entries. Each (opcode, type) pair has its
// own handler (the table below, one row per opcode); operand errors that do not depend on the
// frame (global and call indices, conversion kinds, unknown opcodes) become trap handlers,
// found from the operand roles of the opcode table.
#include "decoded.h"

namespace qor::qelb {

namespace {

// The handlers of one opcode at the types i32, i64, f32 and f64 (codes 4-15 compute as f64).
struct HandlerRow {
    uint16_t at[4];
};

#define ALL(n)                         \
    {                                  \
        { X_##n, X_##n, X_##n, X_##n } \
    }
#define BY(i32, i64, f32, f64)                 \
    {                                          \
        { X_##i32, X_##i64, X_##f32, X_##f64 } \
    }
#define TYPED(n) BY(n##_I32, n##_I64, n##_F32, n##_F64)
#define INT_ONLY(n) BY(n##_I32, n##_I64, ZERO, ZERO)
// Bit counts at the float types copy the operand, stored as the type prescribes.
#define BITS(n) BY(n##_I32, n##_I64, COPY32, MOV)
// Float-only operations at the integer types copy the operand.
#define FLOAT_ONLY(n) BY(COPY32, MOV, n##_F32, n##_F64)
#define CMP(s, f) BY(s##_I32, s##_I64, f##_F32, f##_F64)

// clang-format off
const HandlerRow kHandlers[] = {
    ALL(NOP), ALL(CONST), ALL(MOV), ALL(MOV), ALL(MOV), ALL(GETG), ALL(SETG),  // nop .. setg
    TYPED(ADD), TYPED(SUB), TYPED(MUL),
    BY(DIVS_I32, DIVS_I64, DIV_F32, DIV_F64), BY(DIVU_I32, DIVU_I64, DIV_F32, DIV_F64),
    INT_ONLY(REMS), INT_ONLY(REMU), INT_ONLY(AND), INT_ONLY(OR), INT_ONLY(XOR), INT_ONLY(SHL),
    INT_ONLY(SHRS), INT_ONLY(SHRU), INT_ONLY(ROTL), INT_ONLY(ROTR),      // rem_s .. rotr
    BITS(CLZ), BITS(CTZ), BITS(POPCNT),
    FLOAT_ONLY(NEG), FLOAT_ONLY(ABS), FLOAT_ONLY(CEIL), FLOAT_ONLY(FLOOR), FLOAT_ONLY(TRUNC),
    FLOAT_ONLY(NEAREST), FLOAT_ONLY(SQRT),                               // neg .. sqrt
    TYPED(EQ), TYPED(NE), CMP(LTS, LT), CMP(LTU, LT), CMP(GTS, GT), CMP(GTU, GT), CMP(LES, LE),
    CMP(LEU, LE), CMP(GES, GE), CMP(GEU, GE),                            // eq .. ge_u
    ALL(UNKNOWN), ALL(UNKNOWN), ALL(UNKNOWN),                            // min, max, copysign
    BY(LOAD32U, LOAD64, LOAD32U, LOAD64), ALL(LOAD8S), ALL(LOAD8U), ALL(LOAD16S), ALL(LOAD16U),
    ALL(LOAD32S), ALL(LOAD32U),                                          // load .. load32_u
    BY(STORE32, STORE64, STORE32, STORE64), ALL(STORE8), ALL(STORE16), ALL(STORE32),
    ALL(JMP), ALL(JZ), ALL(JNZ), ALL(CALL), ALL(CALLI), ALL(RET), ALL(SELECT),
    ALL(MEM_SIZE), ALL(MEM_GROW), ALL(MEM_COPY), ALL(MEM_FILL), ALL(MEM_INIT),
    ALL(CVT0), ALL(MOV), ALL(SYSCALL), ALL(TRAP),                        // convert .. trap
};
// clang-format on
static_assert(sizeof kHandlers / sizeof kHandlers[0] == O_COUNT, "one handler row per opcode");

#undef ALL
#undef BY
#undef TYPED
#undef INT_ONLY
#undef BITS
#undef FLOAT_ONLY
#undef CMP

// The handler of one instruction, before frame-dependent checks.
uint32_t xopFor(const Insn& in, size_t nGlobals, size_t nFuncs) {
    const OpInfo* o = opInfo(in.op);
    if (!o) return X_UNKNOWN;
    const uint32_t ty = typeOf(in.op);
    uint32_t x = kHandlers[opOf(in.op)].at[ty > 3 ? 3 : ty];
    const uint32_t v[3] = {in.a, in.b, in.c};
    const OperandRole r[3] = {o->a, o->b, o->c};
    for (int k = 0; k < 3; ++k) {
        if (r[k] == R_GLOBAL && v[k] >= nGlobals) return X_BAD_GLOBAL;
        if (r[k] == R_FUNC && v[k] >= nFuncs) return X_BAD_CALL;
        if (r[k] == R_CONV) x = v[k] < C_COUNT ? x + v[k] : X_BAD_CONV;
    }
    return x;
}

}  // namespace

bool decodeModule(const Module& m, const void* const* table, bool fuse, Decoded& d, size_t& fused) {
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

}  // namespace qor::qelb
