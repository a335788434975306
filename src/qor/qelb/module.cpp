// Name tables of the bytecode module and the operations on names.
#include "qor/qelb/module.h"

#include <cstdio>

namespace qor::qelb {

const char* const kOpNames[O_COUNT] = {
    "nop",      "const",    "mov",      "getl",     "setl",     "getg",    "setg",
    "add",      "sub",      "mul",      "div_s",    "div_u",    "rem_s",   "rem_u",
    "and",      "or",       "xor",      "shl",      "shr_s",    "shr_u",   "rotl",
    "rotr",     "clz",      "ctz",      "popcnt",   "neg",      "abs",     "ceil",
    "floor",    "trunc",    "nearest",  "sqrt",     "eq",       "ne",      "lt_s",
    "lt_u",     "gt_s",     "gt_u",     "le_s",     "le_u",     "ge_s",    "ge_u",
    "min",      "max",      "copysign", "load",     "load8_s",  "load8_u", "load16_s",
    "load16_u", "load32_s", "load32_u", "store",    "store8",   "store16", "store32",
    "jmp",      "jz",       "jnz",      "call",     "calli",    "ret",     "select",
    "mem_size", "mem_grow", "mem_copy", "mem_fill", "mem_init", "convert", "reinterpret",
    "syscall",  "trap",
};

const char* const kConvNames[C_COUNT] = {
    "i32.wrap_i64",      "i64.extend_i32_s",  "i64.extend_i32_u",  "f32.convert_i32_s",
    "f32.convert_i32_u", "f32.convert_i64_s", "f32.convert_i64_u", "f64.convert_i32_s",
    "f64.convert_i32_u", "f64.convert_i64_s", "f64.convert_i64_u", "f32.demote_f64",
    "f64.promote_f32",   "i32.trunc_f32_s",   "i32.trunc_f32_u",   "i32.trunc_f64_s",
    "i32.trunc_f64_u",   "i64.trunc_f32_s",   "i64.trunc_f32_u",   "i64.trunc_f64_s",
    "i64.trunc_f64_u",   "i32.extend8_s",     "i32.extend16_s",    "i64.extend8_s",
    "i64.extend16_s",    "i64.extend32_s",
};

const char* opName(uint32_t code) {
    uint32_t op = code & 0xFF;
    return op < O_COUNT ? kOpNames[op] : "?";
}

const char* typeName(uint32_t t) {
    static const char* const kNames[4] = {"i32", "i64", "f32", "f64"};
    return t < 4 ? kNames[t] : "?";
}

const char* convName(uint32_t kind) {
    return kind < C_COUNT ? kConvNames[kind] : "?";
}

std::string Module::name(uint32_t func) const {
    if (func >= funcs.size()) return "<bad>";
    const FuncMeta& f = funcs[func];
    if (f.nameLen == 0 || f.nameOff > names.size() || names.size() - f.nameOff < f.nameLen)
        return "<anon>";
    return names.substr(f.nameOff, f.nameLen);
}

std::string moduleSummary(const Header& h, size_t dataSize) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "QELB v%u: funcs=%u globals=%u data=%zuB code=%llu insn entry=%u mem=%llu..%llu "
                  "pages\n",
                  h.version, h.funcCount, h.globalCount, dataSize,
                  static_cast<unsigned long long>(h.codeCount), h.entryFunc,
                  static_cast<unsigned long long>(h.memInitPages),
                  static_cast<unsigned long long>(h.memMaxPages));
    return buf;
}

}  // namespace qor::qelb
