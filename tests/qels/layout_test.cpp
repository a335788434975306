// The module the compiler writes: header, function records, data segment and memory size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qels_test_util.h"

namespace {

using namespace qelstest;

// Goes through compileSrc, so the source also has to pass its instruction and round-trip checks. A
// failed compile is recorded by a non-fatal check, because a fatal one needs a function returning
// void; the caller's own checks then still run.
Module compiled(const std::string& src) {
    Compiled c = compileSrc(src);
    EXPECT_TRUE(c.ok) << c.err;
    return c.m;
}

// Module-level buffers making a data blob of exactly `n` bytes.
std::string dataOf(int n) {
    std::string src;
    for (int i = 0; n > 0; ++i) {
        // Buffers of 4096 bytes and one for the rest: 64256 gives fifteen of 4096 and one of 2816.
        // The sum is exact because main uses no literal, which would add data of its own.
        const int cap = n > 4096 ? 4096 : n;
        src += "buf b" + std::to_string(i) + " " + std::to_string(cap) + "\n";
        n -= cap;
    }
    return src + "func main\n  exit 0\n";
}

TEST(Layout, Header) {
    const Module m = compiled("func helper(a, b, c)\n  return\nfunc main\n  print \"hi\"\n");
    EXPECT_EQ(std::memcmp(m.h.magic, "QELB", 4), 0);
    EXPECT_EQ(m.h.version, 1u);
    EXPECT_EQ(m.h.flags, kFlagHasNames);
    // main takes index 0 although helper is declared first, so the name blob starts with main and
    // holds 4 + 6 = 10 bytes.
    EXPECT_EQ(m.h.entryFunc, 0u);
    EXPECT_EQ(m.h.funcCount, 2u);
    EXPECT_EQ(m.h.codeCount, m.code.size());
    EXPECT_EQ(m.names, "mainhelper");
    EXPECT_EQ(m.h.nameBlobSize, 10u);
    EXPECT_TRUE(m.globals.empty());
    ASSERT_EQ(m.funcs.size(), 2u);
    EXPECT_EQ(m.name(0), "main");
    EXPECT_EQ(m.funcs[1].paramCount, 3u);
    EXPECT_EQ(m.funcs[1].frameSlots, 11u);  // three parameters and nothing else
    for (const FuncMeta& f : m.funcs) {
        EXPECT_EQ(f.retCount, 1u);
        EXPECT_EQ(f.argBase, 0u);
        // main has no return statement here, yet its code must end in one, or execution would run
        // on into the next function.
        EXPECT_EQ(m.code[f.codeOff + f.codeLen - 1].op, O_RET);
    }
    EXPECT_EQ(m.funcs[0].codeOff + m.funcs[0].codeLen, m.funcs[1].codeOff);
}

TEST(Layout, NoDataMeansNoSegmentAndOnePage) {
    const Module m = compiled("func main\n  let x = 1 + 2\n  exit x\n");
    EXPECT_TRUE(m.data.empty());
    EXPECT_TRUE(m.segs.empty());
    EXPECT_EQ(m.h.memInitPages, 1u);
    EXPECT_EQ(m.h.memMaxPages, 1u);
}

// Data starts at 1024 and must stay below the 256 bytes of the present block at the top of
// memory: 64256 bytes fit one page, one more takes a second.
TEST(Layout, PagesLeaveThePresentBlockFree) {
    // The limit for two pages follows the same sum: 1024 + 129792 + 256 = 131072, which is 2 *
    // 65536.
    for (const auto& [bytes, pages] :
         {std::pair{64256, 1u}, {64257, 2u}, {129792, 2u}, {129793, 3u}}) {
        const Module m = compiled(dataOf(bytes));
        ASSERT_EQ(m.data.size(), size_t(bytes));
        ASSERT_EQ(m.segs.size(), 1u);
        EXPECT_EQ(m.segs[0].offset, 1024u);
        EXPECT_EQ(m.segs[0].size, uint64_t(bytes));
        EXPECT_EQ(m.segs[0].dataOff, 0u);
        EXPECT_EQ(m.h.memInitPages, pages) << bytes;
        EXPECT_EQ(m.h.memMaxPages, pages) << bytes;
    }
}

TEST(Layout, DataInCompilationOrder) {
    // Module-level declarations first, then the functions in order; every literal is a copy of
    // its own; arrays are packed without alignment.
    const Module m = compiled(
        "func main\n  print \"ab\"\n  print \"ab\"\nlet s = \"x\"\nlet xs = [1.5]\n"
        "let names = [\"p\", s]\nbuf b 3\n");
    std::string want("x\0", 2);
    const double d = 1.5;
    want.append(reinterpret_cast<const char*>(&d), 8);
    want += std::string("p\0", 2);
    // The "x" text takes 1024 to 1025, the number 1026 to 1033, and "p" starts at 1034. The
    // element s stores the address of the existing text, not another copy.
    const uint32_t p = 1024 + 10, x = 1024;
    want.append(reinterpret_cast<const char*>(&p), 4);
    want.append(reinterpret_cast<const char*>(&x), 4);
    want += std::string(3, '\0');
    // Each print adds its text and then a separate newline literal, both with a closing zero: 3 +
    // 2 bytes, twice.
    want += std::string("ab\0\n\0ab\0\n\0", 10);
    EXPECT_EQ(std::string(m.data.begin(), m.data.end()), want);
}

TEST(Layout, JumpsAreAbsolute) {
    const Module m = compiled(
        "func main\n  let a = 1\n  exit a\nfunc f(n)\n  while n < 3\n"
        "    n = n + 1\n  if n\n    return 1\n  return 2\n");
    const FuncMeta& f = m.funcs[1];
    int jumps = 0;
    for (uint32_t i = f.codeOff; i < f.codeOff + f.codeLen; ++i) {
        const uint32_t o = opOf(m.code[i].op);
        if (o == O_JMP || o == O_JZ || o == O_JNZ) {
            ++jumps;
            // main's code lies before f, so a target counted from the start of f could fall below
            // f.codeOff.
            EXPECT_GE(m.code[i].a, f.codeOff);
            EXPECT_GT(m.code[i].a, m.funcs[0].codeLen);
        }
    }
    // The while needs a conditional exit and a jump back, the if one conditional skip.
    EXPECT_EQ(jumps, 3);
}

TEST(Layout, CompilingTwiceGivesTheSameModule) {
    const std::string src =
        "let t = [1, 2]\nfunc main\n  ui \"x\"\n  col 4\n    text \"a\"\n"
        "  show\n  loop i from 0 to 3\n    t[0] = i\n";
    // Comparing the written bytes would show state carried over from the first compile.
    EXPECT_EQ(writeModule(compiled(src)), writeModule(compiled(src)));
}

// The switches write their traces to standard error.
TEST(Layout, DebugTraces) {
    setenv("QELS_DEBUG", "1", 1);
    setenv("QELS_UI2_DEBUG", "1", 1);
    ::testing::internal::CaptureStderr();
    compiled("func f(a)\n  return a\nfunc main\n  let x = 1 + f(2) - 3\n  exit x\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("QELS_DEBUG");
    unsetenv("QELS_UI2_DEBUG");
    // Positions count tokens from 0: the let line has 11, with '+' at 4 and '-' at 9. After "exit
    // x" both tokens are used up, hence 2/2.
    EXPECT_NE(err.find("[qels] addExpr p=4/11 tok='+' kind=3\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[qels] call f done p=9/11 next= '-' '3'\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[qels] addExpr emitted + out="), std::string::npos) << err;
    EXPECT_NE(err.find("[qels] exit expr: p=2/2 slot="), std::string::npos) << err;
    EXPECT_NE(err.find("[ui2] line 4: 'let' is not a widget statement\n"), std::string::npos);
    EXPECT_NE(err.find("[ui2] line 2: 'return' is not a widget statement\n"), std::string::npos);
}

}  // namespace
