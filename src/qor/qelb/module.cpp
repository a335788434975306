// The opcode table and the name tables of the bytecode module, and the operations on names.
#include "qor/qelb/module.h"

#include <cstdio>

namespace qor::qelb {

// Operands that an opcode does not read are tested as slots where the row says R_SLOT, so the
// assembler writes them as 0.
const OpInfo kOps[O_COUNT] = {
    {"nop", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"const", R_SLOT, R_IMM, R_IMM, F_CONST},
    {"mov", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"getl", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"setl", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"getg", R_SLOT, R_GLOBAL, R_NONE, F_TYPED},
    {"setg", R_GLOBAL, R_SLOT, R_NONE, F_TYPED},
    {"add", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"sub", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"mul", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"div_s", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"div_u", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"rem_s", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"rem_u", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"and", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"or", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"xor", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"shl", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"shr_s", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"shr_u", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"rotl", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"rotr", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"clz", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"ctz", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"popcnt", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"neg", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"abs", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"ceil", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"floor", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"trunc", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"nearest", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"sqrt", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"eq", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"ne", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"lt_s", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"lt_u", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"gt_s", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"gt_u", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"le_s", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"le_u", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"ge_s", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"ge_u", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"min", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"max", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"copysign", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"load", R_SLOT, R_SLOT, R_IMM, F_TYPED},
    {"load8_s", R_SLOT, R_SLOT, R_IMM, F_TYPED},
    {"load8_u", R_SLOT, R_SLOT, R_IMM, F_TYPED},
    {"load16_s", R_SLOT, R_SLOT, R_IMM, F_TYPED},
    {"load16_u", R_SLOT, R_SLOT, R_IMM, F_TYPED},
    {"load32_s", R_SLOT, R_SLOT, R_IMM, F_TYPED},
    {"load32_u", R_SLOT, R_SLOT, R_IMM, F_TYPED},
    {"store", R_SLOT, R_SLOT, R_IMM, F_TYPED},
    {"store8", R_SLOT, R_SLOT, R_IMM, F_TYPED},
    {"store16", R_SLOT, R_SLOT, R_IMM, F_TYPED},
    {"store32", R_SLOT, R_SLOT, R_IMM, F_TYPED},
    {"jmp", R_TARGET, R_NONE, R_NONE, F_PLAIN},
    {"jz", R_TARGET, R_SLOT, R_NONE, F_PLAIN},
    {"jnz", R_TARGET, R_SLOT, R_NONE, F_PLAIN},
    {"call", R_SLOT, R_FUNC, R_SLOT, F_PLAIN},
    {"calli", R_SLOT, R_SLOT, R_SLOT, F_PLAIN},
    {"ret", R_SLOT_OR_NONE, R_NONE, R_NONE, F_PLAIN},
    {"select", R_SLOT, R_SLOT, R_SLOT, F_PLAIN},
    {"mem_size", R_SLOT, R_SLOT, R_SLOT, F_PLAIN},
    {"mem_grow", R_SLOT, R_SLOT, R_SLOT, F_PLAIN},
    {"mem_copy", R_SLOT, R_SLOT, R_SLOT, F_PLAIN},
    {"mem_fill", R_SLOT, R_SLOT, R_SLOT, F_PLAIN},
    {"mem_init", R_SLOT, R_SLOT, R_SLOT, F_PLAIN},
    {"convert", R_SLOT, R_SLOT, R_CONV, F_CONVERT},
    {"reinterpret", R_SLOT, R_SLOT, R_SLOT, F_TYPED},
    {"syscall", R_IMM, R_SLOT_OR_NONE, R_SLOT, F_PLAIN},
    {"trap", R_IMM, R_SLOT, R_SLOT, F_PLAIN},
};

// Indexed by conversion kind, so the strings must stand in the numeric order of the C_ constants;
// swapping two would mislabel both without any error. The array length is fixed at C_COUNT, so a
// kind added there without a string here would leave a null pointer that convName hands on as a
// name.
const char* const kConvNames[C_COUNT] = {
    "i32.wrap_i64",      "i64.extend_i32_s",  "i64.extend_i32_u",  "f32.convert_i32_s",
    "f32.convert_i32_u", "f32.convert_i64_s", "f32.convert_i64_u", "f64.convert_i32_s",
    "f64.convert_i32_u", "f64.convert_i64_s", "f64.convert_i64_u", "f32.demote_f64",
    "f64.promote_f32",   "i32.trunc_f32_s",   "i32.trunc_f32_u",   "i32.trunc_f64_s",
    "i32.trunc_f64_u",   "i64.trunc_f32_s",   "i64.trunc_f32_u",   "i64.trunc_f64_s",
    "i64.trunc_f64_u",   "i32.extend8_s",     "i32.extend16_s",    "i64.extend8_s",
    "i64.extend16_s",    "i64.extend32_s",
};

// Finds the table row for an instruction's code word. Only the low byte selects the row, so 0x0307
// and 0x07 both give "add". The pointer refers to the static table, so the caller must not free
// it, and it is null for an opcode at or beyond O_COUNT.
const OpInfo* opInfo(uint32_t code) {
    const uint32_t op = code & 0xFF;
    return op < O_COUNT ? &kOps[op] : nullptr;
}

// Goes through opInfo, so the upper bits of the code word are ignored here too. An unknown opcode
// gives "?" rather than null, which keeps the result usable as a printed string.
const char* opName(uint32_t code) {
    const OpInfo* o = opInfo(code);
    return o ? o->name : "?";
}

// Unlike opName, this compares the whole value and masks nothing, so the caller must pass a bare
// type number: 2 gives "f32", while 4 or more gives "?".
const char* typeName(uint32_t t) {
    static const char* const kNames[4] = {"i32", "i64", "f32", "f64"};
    return t < 4 ? kNames[t] : "?";
}

const char* convName(uint32_t kind) {
    return kind < C_COUNT ? kConvNames[kind] : "?";
}

// Cuts the function's name out of the blob that all functions share and returns it as a copy. Bad
// input gives a bracketed placeholder, so a caller that prints names needs no check of its own.
std::string Module::name(uint32_t func) const {
    if (func >= funcs.size()) return "<bad>";
    const FuncMeta& f = funcs[func];
    // readModule copies the function records without checking their name ranges, so the check is
    // made here. The offset is compared first so that the subtraction cannot wrap, and subtracting
    // avoids an overflowing offset plus length. With a 10-byte blob and offset 8, length 2 passes,
    // but length 3 exceeds the 2 bytes left and gives "<anon>".
    if (f.nameLen == 0 || f.nameOff > names.size() || names.size() - f.nameOff < f.nameLen)
        return "<anon>";
    return names.substr(f.nameOff, f.nameLen);
}

// The counts come from the header alone; the data size is a separate argument because readModule
// works it out from the segments. The returned line already ends in a newline.
std::string moduleSummary(const Header& h, size_t dataSize) {
    char buf[256];
    // The casts make the 64-bit fields match %llu whatever type the platform uses for them. The
    // fixed text is about 62 characters and the eight numbers need at most 120 digits, so the line
    // fits in the buffer.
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
