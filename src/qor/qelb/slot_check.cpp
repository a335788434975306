// The slot check of a function, made once before its first frame runs: every operand that the
// opcode table marks as a slot must lie below the function's frameSlots.
#include <cstdarg>
#include <cstdio>

#include "decoded.h"

namespace qor::qelb {

std::string trapText(const char* f, ...) {
    char buf[160];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// The slot check of one function: every operand that names a slot must be below frameSlots.
// Also refuses a code range that reaches past the instruction array.
bool checkSlots(const Module& m, uint32_t fi, std::string& msg) {
    const FuncMeta& f = m.funcs[fi];
    const uint64_t end = uint64_t(f.codeOff) + f.codeLen;
    if (end > m.code.size()) {
        msg = trapText("function %u code out of range", fi);
        return false;
    }
    const uint32_t n = f.frameSlots;
    // Unknown opcodes have all three operands tested.
    auto bad = [n](OperandRole role, uint32_t v) {
        return (role == R_SLOT && v >= n) || (role == R_SLOT_OR_NONE && v != 0xFFFFFFFF && v >= n);
    };
    for (uint64_t i = f.codeOff; i < end; ++i) {
        const Insn& in = m.code[i];
        const OpInfo* o = opInfo(in.op);
        const OperandRole ra = o ? o->a : R_SLOT, rb = o ? o->b : R_SLOT, rc = o ? o->c : R_SLOT;
        if (bad(ra, in.a) || bad(rb, in.b) || bad(rc, in.c)) {
            msg = trapText("slot out of range: pc %u op %u a=%u b=%u c=%u frameSlots=%u",
                           static_cast<unsigned>(i), opOf(in.op), in.a, in.b, in.c, n);
            return false;
        }
    }
    return true;
}

}  // namespace qor::qelb
