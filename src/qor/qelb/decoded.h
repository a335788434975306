// The decoded form the interpreter runs: one entry per instruction holding its handler, with
// boundary entries where functions end, and the per-function facts the loop needs. Decoding
// (decode.cpp), the fusing of common runs (fuse.cpp) and the slot check (slot_check.cpp) build
// and check it; the loop (interpreter.cpp) runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/qelb/module.h"

namespace qor::qelb {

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

// Decodes the whole instruction array with `table` (the handler of each XOp), with fused runs
// when `fuse` is set (`fused` receives their number). Returns false when the array is too
// large to address.
bool decodeModule(const Module& m, const void* const* table, bool fuse, Decoded& d, size_t& fused);

// Gives the first entry of each fused run its fused handler; `x` holds each entry's XOp.
// Returns the number of entries changed.
size_t fuseRuns(Decoded& d, const std::vector<uint16_t>& x, const void* const* table);

// The slot check of function `fi`: false with the trap message when it fails.
bool checkSlots(const Module& m, uint32_t fi, std::string& msg);

// printf into a string of at most 159 characters, for trap messages.
std::string trapText(const char* f, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qor::qelb
