// Assembly text: the assembler's reading rules and messages, the disassembler's formats and
// the round trip between them.
#include <gtest/gtest.h>

#include <cstring>

#include "qor/qelb/assembler.h"
#include "qor/qelb/disassembler.h"
#include "qor/qelb/module_io.h"

namespace {

using namespace qor::qelb;

// Turns assembly text into modules and back, checking the messages, the fields and the printed
// text. The helper ok assembles text that must be accepted and hands back the module, while fail
// takes text that must be refused and hands back the message. Disassembler tests fill in modules
// by hand, so they can hold values the assembler would refuse. The last test joins both directions
// through the binary form, using a module that everything builds from the opcode and conversion
// tables.
Module ok(const std::string& text) {
    Module m;
    std::string err;
    EXPECT_TRUE(assemble(text, m, err)) << err;
    return m;
}

// The message starts out non-empty, so a failure that left it alone or appended to it would show
// up in the comparison.
std::string fail(const std::string& text) {
    Module m;
    std::string err = "previous";
    EXPECT_FALSE(assemble(text, m, err));
    return err;
}

TEST(QelbAssembler, ErrorMessages) {
    struct Case {
        const char* text;
        const char* err;
    } cases[] = {
        {"", "no functions in input"},
        {"# only\n; comments\n\n   \r\n", "no functions in input"},
        {"QELB entry=0\n", "no functions in input"},
        {"\n\nfunc main\n", "line 3: bad func line"},
        {"add.i32 a=1\n", "line 1: instruction outside a func"},
        {"# c\n  7\n", "line 2: instruction outside a func"},
        {"func 0 f\n add.x64 a=1\n", "line 2: bad type 'x64'"},
        {"func 0 f\n add. a=1\n", "line 2: bad type ''"},
        {"func 0 f\n add.i32.i64\n", "line 2: bad type 'i32.i64'"},
        {"func 0 f\n .i32\n", "line 2: unknown op ''"},
        {"func 0 f\n addx.i32\n", "line 2: unknown op 'addx'"},
        {"func 0 f\n 12 frob a=1\n", "line 2: unknown op 'frob'"},
        {"func 0 f\n const a=1 b=2\n", "line 2: const needs a type"},
        {"func 0 f\n const.q a=1\n", "line 2: bad type 'q'"},
        {"func 0 f\n convert\n", "line 2: convert needs a kind"},
        {"func 0 f\n convert i32.wrap\n", "line 2: unknown conversion"},
        {"func 0 f\n convert.x64 i32.wrap_i64\n", "line 2: bad type 'x64'"},
        {"func 0 f\r\n\r\n nop.i32\r\n bogus\r\n", "line 4: unknown op 'bogus'"},
    };
    for (const Case& c : cases) EXPECT_EQ(fail(c.text), c.err) << c.text;
}

// Line kinds are recognised by how the first word begins, so QELBx, funcs and function all work. A
// number alone adds no instruction, and the code range in the text is ignored: the first function
// gets offset 0 and length 1 from its one nop. The second QELB line changes the entry but leaves
// the memory limits of the first.
TEST(QelbAssembler, LineKinds) {
    Module m =
        ok("QELBx entry=1 mem=3..7\n"
           "funcs 0 first params=2 rets=1 slots=9 argBase=4 code=[100,200)\n"
           "  0  nop.i32 a=0 b=0 c=0\n"
           "  5\n"
           "\tfunction 1 second\n"
           "   \v\n"
           "QELB entry=0\n");
    ASSERT_EQ(m.funcs.size(), 2u);
    EXPECT_EQ(m.h.entryFunc, 0u);
    EXPECT_EQ(m.h.memInitPages, 3u);
    EXPECT_EQ(m.h.memMaxPages, 7u);
    EXPECT_EQ(m.name(0), "first");
    EXPECT_EQ(m.name(1), "second");
    const FuncMeta& f = m.funcs[0];
    EXPECT_EQ(f.paramCount, 2u);
    EXPECT_EQ(f.retCount, 1u);
    EXPECT_EQ(f.frameSlots, 9u);
    EXPECT_EQ(f.argBase, 4u);
    EXPECT_EQ(f.codeOff, 0u);
    EXPECT_EQ(f.codeLen, 1u);
    EXPECT_EQ(m.funcs[1].codeOff, 1u);
    EXPECT_EQ(m.funcs[1].codeLen, 0u);
    EXPECT_EQ(m.h.flags, kFlagHasNames);
    EXPECT_EQ(m.h.nameBlobSize, 11u);
    EXPECT_EQ(m.names, "firstsecond");
    EXPECT_EQ(m.h.funcCount, 2u);
    EXPECT_EQ(m.h.codeCount, 1u);
    EXPECT_EQ(std::memcmp(m.h.magic, "QELB", 4), 0);
    EXPECT_EQ(m.h.version, 1u);

    // The name is always the third token.
    Module p = ok("func main params=1\n");
    // The same token serves twice: it is taken as the name and still searched for keys.
    EXPECT_EQ(p.name(0), "params=1");
    EXPECT_EQ(p.funcs[0].paramCount, 1u);
}

// Operands parse as signed 64-bit numbers with C prefixes, then keep their low 32 bits. Too large
// a value stops at the signed maximum, whose low half is 0xFFFFFFFF; too small a one stops at the
// minimum, whose low half is 0. So 4294967297 gives 1, and "08" gives 0 because 8 is no octal
// digit. A key is found by its text alone, hence "data=5" supplies a, and a semicolon after
// operands does not start a comment.
TEST(QelbAssembler, KeyedNumbers) {
    struct Case {
        const char* operands;
        uint32_t a;
    } cases[] = {
        {"a=010", 8},        {"a=0x10", 16},
        {"a=0X1f", 31},      {"a= 7", 7},
        {"a=\t+9", 9},       {"a=-1", 4294967295u},
        {"a=x5", 0},         {"data=5 a=1", 5},
        {"a=08", 0},         {"a=0x", 0},
        {"a=0xg", 0},        {"a=99999999999999999999", 0xFFFFFFFF},
        {"a=4294967297", 1}, {"a=-9999999999999999999", 0},
        {"b=3 ; a=2", 2},
    };
    for (const Case& c : cases) {
        Module m = ok(std::string("func 0 f\n add.i32 ") + c.operands + "\n");
        ASSERT_EQ(m.code.size(), 1u);
        EXPECT_EQ(m.code[0].a, c.a) << c.operands;
    }
    Module m = ok("func 0 f\n add.i64 a=1 ; b=3\n");
    EXPECT_EQ(m.code[0].b, 3u);
    EXPECT_EQ(m.code[0].c, 0u);
}

// A constant's 64 bits lie in b (low half) and c (high half), so b=1 c=2 makes 0x200000001. When
// bits= is present it replaces both, even if empty. Unlike the other operands it parses as
// unsigned: -1 becomes all ones, and a 65-bit value stops at the maximum.
TEST(QelbAssembler, Constants) {
    struct Case {
        const char* line;
        uint32_t op;
        uint64_t k;
    } cases[] = {
        {"const.f64 a=1 bits=0x3ff0000000000000", O_CONST | T_F64 << 8, 0x3ff0000000000000ull},
        {"const.i64 a=1 b=1 c=2", O_CONST | T_I64 << 8, 0x200000001ull},
        {"const.i64 a=1 b=1 c=2 bits=", O_CONST | T_I64 << 8, 0},
        {"const.i32 a=1 bits=-1", O_CONST, UINT64_MAX},
        {"const.i32 a=1 bits=-2", O_CONST, UINT64_MAX - 1},
        {"const.i32 a=1 bits=0x1ffffffffffffffff", O_CONST, UINT64_MAX},
        {"const.f32 a=1 bits=017", O_CONST | T_F32 << 8, 15},
        {"const.i32 a=1 b=-1", O_CONST, 0xFFFFFFFFull},
    };
    for (const Case& c : cases) {
        Module m = ok(std::string("func 0 f\n") + c.line + "\n");
        ASSERT_EQ(m.code.size(), 1u);
        EXPECT_EQ(m.code[0].op, c.op) << c.line;
        EXPECT_EQ(m.code[0].a, 1u);
        EXPECT_EQ((uint64_t(m.code[0].c) << 32) | m.code[0].b, c.k) << c.line;
    }
}

// For convert, the type suffix is checked but not stored, and the kind overwrites any c given in
// the text. Other opcodes keep their suffix in the bits above the low eight, even a jump.
TEST(QelbAssembler, ConvertAndTypeSuffixes) {
    Module m =
        ok("func 0 f\n"
           " convert.i64 f64.promote_f32 a=3 b=4 c=99\n"
           " jmp.f32 a=5\n"
           " ret a=1\n");
    EXPECT_EQ(m.code[0].op, uint32_t(O_CONVERT));
    EXPECT_EQ(m.code[0].a, 3u);
    EXPECT_EQ(m.code[0].b, 4u);
    EXPECT_EQ(m.code[0].c, uint32_t(C_F64_PROMOTE_F32));
    EXPECT_EQ(m.code[1].op, O_JMP | T_F32 << 8);
    EXPECT_EQ(m.code[2].op, uint32_t(O_RET));
}

// Comparing the written bytes covers the header, functions, names and code at once.
TEST(QelbAssembler, CrLfReadsLikeLf) {
    const std::string lf = "QELB entry=0 mem=1..2\nfunc 0 main slots=3\n  add.i32 a=0 b=1 c=2\n";
    std::string crlf;
    for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(writeModule(ok(lf)), writeModule(ok(crlf)));
}

TEST(QelbDisassembler, Formats) {
    Module m;
    std::memcpy(m.h.magic, "QELB", 4);
    m.h.version = 1;
    m.h.memInitPages = 2;
    m.h.memMaxPages = 16;
    m.names = "main";
    // The second function claims instructions 5 to 104 of a seven-instruction module. Its header
    // line prints that range unchanged, but the listing stops at the last real instruction.
    m.funcs = {FuncMeta{0, 4, 1, 2, 3, 4, 0, 7}, FuncMeta{0, 0, 0, 0, 0, 0, 5, 100}};
    // Mixes valid instructions with an unknown type (9), opcode (200) and conversion kind (26),
    // which print as "?". The type bits set on the jump and on the first convert do not appear in
    // the text.
    m.code = {
        Insn{O_CONST | T_F64 << 8, 1, 0, 0x3ff00000},
        Insn{O_CONVERT | 0x300, 2, 3, 12},
        Insn{O_ADD | T_I64 << 8, 4, 5, 6},
        Insn{O_JMP | 0x200, 7, 0, 0},
        Insn{O_CONST | 9 << 8, 0, 0, 0},
        Insn{200, 1, 2, 3},
        Insn{O_CONVERT, 1, 2, 26},
    };
    m.h.funcCount = 2;
    m.h.codeCount = 7;
    EXPECT_EQ(disassemble(m),
              "QELB v1: funcs=2 globals=0 data=0B code=7 insn entry=0 mem=2..16 pages\n"
              "func 0 main params=1 rets=2 slots=3 argBase=4 code=[0,7)\n"
              "      0  const.f64 a=1 bits=0x3ff0000000000000\n"
              "      1  convert f64.promote_f32 a=2 b=3\n"
              "      2  add.i64 a=4 b=5 c=6\n"
              "      3  jmp a=7 b=0 c=0\n"
              "      4  const.? a=0 bits=0x0\n"
              "      5  ? a=1 b=2 c=3\n"
              "      6  convert ? a=1 b=2\n"
              "func 1 <anon> params=0 rets=0 slots=0 argBase=0 code=[5,105)\n"
              "      5  ? a=1 b=2 c=3\n"
              "      6  convert ? a=1 b=2\n");
    // None of the unnameable lines assemble back.
    Module back;
    std::string err;
    EXPECT_FALSE(assemble(disassemble(m), back, err));
    EXPECT_EQ(err, "line 7: bad type '?'");
}

// Instruction numbers are padded to five digits, so 123456 widens its column instead of being cut.
// The func line, in contrast, is limited to 255 characters: "func 0 " takes 7, leaving 248 of the
// 300 name characters.
TEST(QelbDisassembler, WideIndexAndLongNames) {
    Module m;
    m.h.version = 1;
    m.code.resize(123457, Insn{O_NOP, 0, 0, 0});
    m.names = std::string(300, 'n');
    m.funcs = {FuncMeta{0, 300, 0, 0, 0, 0, 123456, 1}};
    std::string text = disassemble(m);
    size_t nl = text.find('\n');
    std::string funcLine = text.substr(nl + 1, 255);
    EXPECT_EQ(funcLine, "func 0 " + std::string(248, 'n'));
    // The cut line has lost its line feed: the instruction follows directly.
    EXPECT_EQ(text.substr(nl + 1 + 255), "  123456  nop.i32 a=0 b=0 c=0\n");
}

// A module that uses every opcode, every type and every conversion kind.
Module everything() {
    std::string t = "QELB entry=1 mem=4..64\n";
    t += "func 0 all params=0 rets=0 slots=8 argBase=0\n";
    for (uint32_t op = 0; op < O_COUNT; ++op) {
        if (op == O_CONST) {
            // The non-zero pattern sets the highest and lowest bit, so losing or swapping either
            // 32-bit half would change the result.
            for (int ty = 0; ty < 4; ++ty)
                t += std::string("  const.") + typeName(ty) + " a=1 bits=0x" +
                     (ty ? "8000000000000001" : "0") + "\n";
        } else if (op == O_CONVERT) {
            for (uint32_t k = 0; k < C_COUNT; ++k)
                t += std::string("  convert ") + convName(k) + " a=2 b=3\n";
        } else if (op == O_NOP || (op >= O_MOV && op <= O_STORE32) || op == O_REINTERPRET) {
            for (int ty = 0; ty < 4; ++ty)
                t += std::string("  ") + opName(op) + "." + typeName(ty) + " a=1 b=2 c=3\n";
        } else {
            // These opcodes are written without a type, since the disassembler prints none for
            // instructions such as jmp and a suffix would not survive the round trip. The value of
            // a is the largest 32-bit operand, which has to print as unsigned.
            t += std::string("  ") + opName(op) + " a=4294967295 b=2 c=3\n";
        }
    }
    t += "func 1 second params=1 rets=1 slots=2 argBase=0\n  ret a=0\n";
    return ok(t);
}

TEST(QelbAssembler, RoundTripGivesIdenticalBytes) {
    const Module m = everything();
    // Constants of four types, 26 conversions, 56 opcodes in four types each, 14 untyped opcodes
    // and the final ret make 269. Adding an opcode or conversion kind changes this sum, and a new
    // opcode must also land in the right branch of everything.
    EXPECT_EQ(m.code.size(), 4u + 26u + 4u * 56u + 14u + 1u);
    const std::vector<uint8_t> bytes = writeModule(m);
    Module r;
    std::string err;
    ASSERT_TRUE(readModule(bytes.data(), bytes.size(), r, err)) << err;
    const std::string text = disassemble(r);
    Module again = ok(text);
    // Equal bytes show that the text carries everything the binary form stores for this module;
    // the next check shows that the text itself is stable too.
    EXPECT_EQ(writeModule(again), bytes);
    EXPECT_EQ(disassemble(again), text);
}

}  // namespace
