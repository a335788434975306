// The bytecode module (".qelb"): its binary records, the in-memory Module, the numbering of
// opcodes, value types and conversion kinds, and their name tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qor::qelb {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the module records are stored as in memory, which needs a little-endian host");

inline constexpr char kMagic[4] = {'Q', 'E', 'L', 'B'};
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kFlagHasNames = 1;  // bit 0 of Header::flags: the name blob holds names
inline constexpr uint64_t kPageSize = 65536;

// All records are little-endian and stored byte for byte as declared.
struct Header {
    char magic[4];
    uint32_t version;
    uint32_t flags;
    uint32_t entryFunc;
    uint32_t funcCount;
    uint32_t globalCount;
    uint32_t dataSegCount;
    uint32_t nameBlobSize;
    uint32_t reserved;  // carried unchanged, never interpreted
    uint32_t pad;       // the one padding word: carried unchanged, never interpreted
    uint64_t codeCount;
    uint64_t memInitPages;  // 0: the loader's default of 2 pages
    uint64_t memMaxPages;   // 0: no page limit, only the configured byte limit
};
static_assert(sizeof(Header) == 64, "Header is 64 bytes");

struct FuncMeta {
    uint32_t nameOff;
    uint32_t nameLen;  // 0: unnamed
    uint32_t paramCount;
    uint32_t retCount;
    uint32_t frameSlots;
    uint32_t argBase;  // recorded only; arguments always arrive in slots 0..paramCount-1
    uint32_t codeOff;
    uint32_t codeLen;
};
static_assert(sizeof(FuncMeta) == 32, "FuncMeta is 32 bytes");

struct Global {
    uint32_t type;
    uint32_t reserved;
    uint64_t init;  // raw bits of the initial slot value
};
static_assert(sizeof(Global) == 16, "Global is 16 bytes");

struct DataSeg {
    uint64_t offset;   // guest address the bytes are copied to at load
    uint64_t size;     // number of bytes
    uint64_t dataOff;  // offset of the bytes in the data blob
};
static_assert(sizeof(DataSeg) == 24, "DataSeg is 24 bytes");

struct Insn {
    uint32_t op;  // bits 0-7 opcode, bits 8-11 value type
    uint32_t a;
    uint32_t b;
    uint32_t c;
};
static_assert(sizeof(Insn) == 16, "Insn is 16 bytes");

inline constexpr uint32_t opOf(uint32_t op) {
    return op & 0xFF;
}
inline constexpr uint32_t typeOf(uint32_t op) {
    return (op >> 8) & 0xF;
}

enum Type : uint32_t { T_I32 = 0, T_I64 = 1, T_F32 = 2, T_F64 = 3 };

enum Op : uint32_t {
    O_NOP,
    O_CONST,
    O_MOV,
    O_GETL,
    O_SETL,
    O_GETG,
    O_SETG,
    O_ADD,
    O_SUB,
    O_MUL,
    O_DIV_S,
    O_DIV_U,
    O_REM_S,
    O_REM_U,
    O_AND,
    O_OR,
    O_XOR,
    O_SHL,
    O_SHR_S,
    O_SHR_U,
    O_ROTL,
    O_ROTR,
    O_CLZ,
    O_CTZ,
    O_POPCNT,
    O_NEG,
    O_ABS,
    O_CEIL,
    O_FLOOR,
    O_TRUNC,
    O_NEAREST,
    O_SQRT,
    O_EQ,
    O_NE,
    O_LT_S,
    O_LT_U,
    O_GT_S,
    O_GT_U,
    O_LE_S,
    O_LE_U,
    O_GE_S,
    O_GE_U,
    O_MIN,
    O_MAX,
    O_COPYSIGN,
    O_LOAD,
    O_LOAD8_S,
    O_LOAD8_U,
    O_LOAD16_S,
    O_LOAD16_U,
    O_LOAD32_S,
    O_LOAD32_U,
    O_STORE,
    O_STORE8,
    O_STORE16,
    O_STORE32,
    O_JMP,
    O_JZ,
    O_JNZ,
    O_CALL,
    O_CALLI,
    O_RET,
    O_SELECT,
    O_MEM_SIZE,
    O_MEM_GROW,
    O_MEM_COPY,
    O_MEM_FILL,
    O_MEM_INIT,
    O_CONVERT,
    O_REINTERPRET,
    O_SYSCALL,
    O_TRAP,
    O_COUNT
};
static_assert(O_COUNT == 72, "72 opcodes");

enum ConvKind : uint32_t {
    C_I32_WRAP_I64,
    C_I64_EXTEND_I32_S,
    C_I64_EXTEND_I32_U,
    C_F32_CONVERT_I32_S,
    C_F32_CONVERT_I32_U,
    C_F32_CONVERT_I64_S,
    C_F32_CONVERT_I64_U,
    C_F64_CONVERT_I32_S,
    C_F64_CONVERT_I32_U,
    C_F64_CONVERT_I64_S,
    C_F64_CONVERT_I64_U,
    C_F32_DEMOTE_F64,
    C_F64_PROMOTE_F32,
    C_I32_TRUNC_F32_S,
    C_I32_TRUNC_F32_U,
    C_I32_TRUNC_F64_S,
    C_I32_TRUNC_F64_U,
    C_I64_TRUNC_F32_S,
    C_I64_TRUNC_F32_U,
    C_I64_TRUNC_F64_S,
    C_I64_TRUNC_F64_U,
    C_I32_EXTEND8_S,
    C_I32_EXTEND16_S,
    C_I64_EXTEND8_S,
    C_I64_EXTEND16_S,
    C_I64_EXTEND32_S,
    C_COUNT
};
static_assert(C_COUNT == 26, "26 conversion kinds");

// What an instruction's operand `a`, `b` or `c` holds.
enum OperandRole : uint8_t {
    R_SLOT,          // a slot of the frame; an operand the opcode does not read is tested as one
    R_SLOT_OR_NONE,  // a slot, or 0xFFFFFFFF for none
    R_NONE,          // nothing: never read, never tested
    R_IMM,           // a number used as it is: constant bits, address offset, call or trap code
    R_GLOBAL,        // an index into the global table
    R_FUNC,          // an index into the function table
    R_TARGET,        // the instruction index a jump goes to
    R_CONV,          // a ConvKind
};

// How the text form writes an instruction: the mnemonic with a dot and the type name, the
// mnemonic alone, or the two forms of their own.
enum TextForm : uint8_t { F_TYPED, F_PLAIN, F_CONST, F_CONVERT };

// One row per opcode: everything the checker, the interpreter's decoding, the disassembler and
// the assembler need to know about it besides what it computes.
struct OpInfo {
    const char* name;  // the mnemonic
    OperandRole a, b, c;
    TextForm form;
};

extern const OpInfo kOps[O_COUNT];
extern const char* const kConvNames[C_COUNT];

// The row of the opcode in the low 8 bits of `code`; null above 71.
const OpInfo* opInfo(uint32_t code);

// The mnemonic of the opcode in the low 8 bits of `code`; "?" above 71.
const char* opName(uint32_t code);
// "i32", "i64", "f32", "f64", or "?" for any other code.
const char* typeName(uint32_t t);
// The conversion's name, or "?" above 25.
const char* convName(uint32_t kind);

struct Module {
    Header h{};
    std::vector<FuncMeta> funcs;
    std::vector<Global> globals;
    std::vector<DataSeg> segs;
    std::string names;  // name blob
    std::vector<uint8_t> data;
    std::vector<Insn> code;

    // The function's name; "<bad>" for an index past the table, "<anon>" when it has no name or
    // its name range lies outside the name blob.
    std::string name(uint32_t func) const;
};

// The one-line description of a module header that opens every disassembly, with its line feed.
// `dataSize` is the length of the data blob.
std::string moduleSummary(const Header& h, size_t dataSize);

}  // namespace qor::qelb
