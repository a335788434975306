// Every opcode at every value type and every conversion, each run as a real module: the
// operands are loaded with const, the instruction runs, and the program writes the whole
// 64-bit destination slot to its standard output.
#include <cmath>
#include <cstring>

#include "qelb_test_util.h"

namespace {

using namespace qelbtest;

// Gives the bit pattern in the low half of a slot with the high half zero, which is the form a
// 32-bit result must have. Copying the bytes keeps the exact bits, including the sign of zero.
uint64_t f32b(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
// The f64 pattern fills the whole slot, so there is no high half to clear as with f32.
uint64_t f64b(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

// OR-ing this into an operand shows that a 32-bit operation reads only the low half and that
// nothing of the high half leaks into the result.
constexpr uint64_t G = 0xDEADBEEF00000000ull;  // garbage in the high half of 32-bit operands
// Slot 0 holds this before the instruction runs, so an instruction that leaves its destination
// alone is told apart from one that writes zero.
constexpr uint64_t kFill = 0xA5A5A5A5A5A5A5A5ull;
// Positive quiet NaNs with an empty payload. Flipping the sign bit gives 0xFFC00000 and
// 0xFFF8000000000000, the results the neg rows expect.
constexpr uint64_t kNaN32 = 0x7FC00000, kNaN64 = 0x7FF8000000000000ull;
// Expectations meaning "some NaN of that width".
constexpr uint64_t kAnyNaN32 = 0x0BAD0BAD0BAD0001ull, kAnyNaN64 = 0x0BAD0BAD0BAD0002ull;
constexpr uint64_t M64 = 0x8000000000000000ull;

// The longest result is "0x", 16 digits and the terminating zero, 19 bytes, so the buffer has room
// to spare.
std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// Runs `insn` with slot 1 = x and slot 2 = y and slot 0 prefilled; gives slot 0 afterwards.
// `rawType`, when not negative, replaces the type bits of the instruction.
uint64_t eval(const std::string& insn, uint64_t x, uint64_t y, int rawType = -1) {
    // Slots 0 to 2 hold the destination and operands, slot 3 the output address and slots 4 to 6
    // the arguments of the final write, so eight slots are enough.
    std::string t = "func 0 main params=0 rets=0 slots=8\n";
    // Operands are loaded as i64 whatever type is under test, so all 64 bits, garbage included,
    // reach the slot.
    t += "  const.i64 a=1 bits=" + hex(x) + "\n";
    t += "  const.i64 a=2 bits=" + hex(y) + "\n";
    t += "  const.i64 a=0 bits=" + hex(kFill) + "\n";
    t += "  " + insn + "\n";
    // The store is 64 bits wide even for 32-bit instructions, so the high half of the destination
    // is checked too. It goes to address 0, where writeQword reads its 8 bytes.
    t += "  const.i32 a=3 bits=0\n  store.i64 a=3 b=0 c=0\n" + writeQword(4);
    Module m = asmText(t);
    // The three constants are instructions 0 to 2, so index 3 is the one under test; adding an
    // instruction before it would break this. The opcode byte is kept and the type put above it:
    // type 7 turns add into its opcode | 0x700. The text is assembled first, so the type need not
    // have a name there.
    if (rawType >= 0) m.code[3].op = opOf(m.code[3].op) | uint32_t(rawType) << 8;
    RunResult r = runMod(m);
    EXPECT_EQ(r.err, "") << insn;
    EXPECT_EQ(r.code, 0) << insn;
    return qword(r.out);
}

// The value `want` is compared with the whole slot unless it is one of the two NaN markers, so
// those two bit patterns cannot serve as ordinary expected results.
struct Row {
    std::string insn;
    uint64_t x, y, want;
    int rawType = -1;
};

void check(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        // Each row is a separate module and run, so no slot or memory contents pass from one row
        // to the next.
        const uint64_t got = eval(r.insn, r.x, r.y, r.rawType);
        const std::string what = r.insn + " x=" + hex(r.x) + " y=" + hex(r.y) +
                                 (r.rawType >= 0 ? " type=" + std::to_string(r.rawType) : "");
        // The sign and payload of a computed NaN are left open, but the high half of the slot must
        // still be zero as for any other f32 result.
        if (r.want == kAnyNaN32) {
            float f;
            uint32_t u = static_cast<uint32_t>(got);
            std::memcpy(&f, &u, 4);
            EXPECT_TRUE(std::isnan(f) && (got >> 32) == 0) << what << " got " << hex(got);
        } else if (r.want == kAnyNaN64) {
            double d;
            std::memcpy(&d, &got, 8);
            EXPECT_TRUE(std::isnan(d)) << what << " got " << hex(got);
        } else {
            // Comparing the texts rather than the numbers makes a failure print both values in
            // hex.
            EXPECT_EQ(hex(got), hex(r.want)) << what;
        }
    }
}

// Also used for instructions with one operand, such as clz or neg; they take slot 1, and their
// rows give y as 0.
std::string bin(const char* op, const char* type) {
    return std::string(op) + "." + type + " a=0 b=1 c=2";
}

// Results are zero-extended to the slot: 0 - 1 gives 0xFFFFFFFF and not 64 set bits. Float-only
// operations such as neg, abs and sqrt return the low half of their operand unchanged at integer
// types, so neg of 0x12345678 is 0x12345678 and sqrt of 16 is 16.
TEST(QelbSemantics, Int32) {
    auto I = [](const char* op) { return bin(op, "i32"); };
    // Signed division rounds toward zero and the remainder takes the sign of the dividend: -7 / 2
    // = -3 with remainder -1. The lowest value divided by -1 wraps to itself with remainder 0, a
    // case that plain C++ division leaves undefined. Shift and rotate counts are taken modulo 32,
    // so shl by 33 shifts by 1 and rotl by 36 by 4. For a zero operand, clz and ctz give 32.
    check({
        {I("add"), G | 0xFFFFFFFF, 1, 0},
        {I("add"), G | 5, 0x1234567800000007ull, 12},
        {I("sub"), 0, 1, 0xFFFFFFFF},
        {I("mul"), 0xFFFFFFFF, 0xFFFFFFFF, 1},
        {I("mul"), 0x10000, 0x10000, 0},
        {I("mul"), G | 3, 5, 15},
        {I("div_s"), 0xFFFFFFF9, 2, 0xFFFFFFFD},
        {I("div_s"), 7, 0xFFFFFFFE, 0xFFFFFFFD},
        {I("div_s"), 0x80000000, G | 0xFFFFFFFF, 0x80000000},
        {I("div_u"), 0xFFFFFFFE, 2, 0x7FFFFFFF},
        {I("div_u"), G | 9, 2, 4},
        {I("rem_s"), 0xFFFFFFF9, 2, 0xFFFFFFFF},
        {I("rem_s"), 7, 0xFFFFFFFE, 1},
        {I("rem_s"), 0x80000000, 0xFFFFFFFF, 0},
        {I("rem_u"), 0xFFFFFFFF, 10, 5},
        {I("and"), G | 0xF0F0, 0xFF00, 0xF000},
        {I("or"), 0xF0F0, 0xFF00, 0xFFF0},
        {I("xor"), 0xF0F0, 0xFF00, 0x0FF0},
        {I("shl"), 1, 33, 2},
        {I("shl"), G | 1, 31, 0x80000000},
        {I("shr_s"), 0x80000000, 1, 0xC0000000},
        {I("shr_s"), 0x80000000, 32, 0x80000000},
        {I("shr_s"), 0xFFFFFFF8, 33, 0xFFFFFFFC},
        {I("shr_s"), 0x40000000, 30, 1},
        {I("shr_u"), 0x80000000, 31, 1},
        {I("shr_u"), 0x80000000, 36, 0x08000000},
        {I("rotl"), 0x80000001, 1, 3},
        {I("rotl"), 0x12345678, 0, 0x12345678},
        {I("rotl"), 0x12345678, 36, 0x23456781},
        {I("rotr"), 3, 1, 0x80000001},
        {I("rotr"), 0x12345678, 4, 0x81234567},
        {I("clz"), 0, 0, 32},
        {I("clz"), G | 1, 0, 31},
        {I("ctz"), G, 0, 32},
        {I("ctz"), 0x80000000, 0, 31},
        {I("popcnt"), G | 0xFFFFFFFF, 0, 32},
        {I("neg"), G | 0x12345678, 0, 0x12345678},
        {I("abs"), G | 0x92345678, 0, 0x92345678},
        {I("ceil"), G | 7, 0, 7},
        {I("floor"), G | 7, 0, 7},
        {I("trunc"), G | 7, 0, 7},
        {I("nearest"), G | 7, 0, 7},
        {I("sqrt"), G | 16, 0, 16},
        {I("eq"), G | 5, 5, 1},
        {I("ne"), G | 5, 5, 0},
        {I("lt_s"), G | 0xFFFFFFFF, 1, 1},
        {I("lt_u"), 0xFFFFFFFF, 1, 0},
        {I("gt_s"), 0xFFFFFFFF, 1, 0},
        {I("gt_u"), 0xFFFFFFFF, 1, 1},
        {I("le_s"), 5, G | 5, 1},
        {I("le_u"), 0xFFFFFFFF, 1, 0},
        {I("ge_s"), 0xFFFFFFFF, 1, 0},
        {I("ge_u"), 0xFFFFFFFF, 1, 1},
    });
}

// The same rules as for i32 with the width changed: counts are taken modulo 64, so 1 shl 65 is 2
// and a shift by 64 changes nothing, and clz and ctz of zero give 64.
TEST(QelbSemantics, Int64) {
    auto I = [](const char* op) { return bin(op, "i64"); };
    // Read as signed this is -1, so N - 6 is -7 and N - 2 is -3; the div_s row is again -7 / 2 =
    // -3.
    const uint64_t N = UINT64_MAX;
    // The comparisons must use all 64 bits: 0x100000005 and 5 share their low half, yet eq gives 0
    // and ne gives 1. The lt_s and lt_u rows use the same operands and differ only because N is -1
    // signed and the largest value unsigned.
    check({
        {I("add"), N, 1, 0},
        {I("sub"), 0, 1, N},
        {I("mul"), 0x100000000ull, 0x100000000ull, 0},
        {I("mul"), N, N, 1},
        {I("div_s"), M64, N, M64},
        {I("div_s"), N - 6, 2, N - 2},
        {I("div_u"), N, 2, N >> 1},
        {I("rem_s"), M64, N, 0},
        {I("rem_s"), N - 6, 2, N},
        {I("rem_u"), N, 10, 5},
        {I("and"), 0xFF00000000ull, 0xF000000000ull, 0xF000000000ull},
        {I("or"), 0x100000000ull, 1, 0x100000001ull},
        {I("xor"), N, 0x100000000ull, N ^ 0x100000000ull},
        {I("shl"), 1, 65, 2},
        {I("shl"), 1, 63, M64},
        {I("shr_s"), N - 7, 65, N - 3},
        {I("shr_s"), M64, 63, N},
        {I("shr_u"), M64, 63, 1},
        {I("shr_u"), M64, 64, M64},
        {I("rotl"), M64 | 1, 1, 3},
        {I("rotl"), 0x123, 64, 0x123},
        {I("rotr"), 3, 1, M64 | 1},
        {I("rotr"), 0x10, 68, 1},
        {I("clz"), 0, 0, 64},
        {I("clz"), 1, 0, 63},
        {I("ctz"), 0, 0, 64},
        {I("ctz"), M64, 0, 63},
        {I("popcnt"), N, 0, 64},
        {I("neg"), M64 | 1, 0, M64 | 1},
        {I("abs"), N, 0, N},
        {I("ceil"), N, 0, N},
        {I("floor"), 3, 0, 3},
        {I("trunc"), 3, 0, 3},
        {I("nearest"), 3, 0, 3},
        {I("sqrt"), 16, 0, 16},
        {I("eq"), 0x100000005ull, 5, 0},
        {I("ne"), 0x100000005ull, 5, 1},
        {I("lt_s"), N, 1, 1},
        {I("lt_u"), N, 1, 0},
        {I("gt_s"), N, 1, 0},
        {I("gt_u"), N, 1, 1},
        {I("le_s"), M64, M64, 1},
        {I("le_u"), N, 1, 0},
        {I("ge_s"), N, 1, 0},
        {I("ge_u"), N, 1, 1},
    });
}

// Operations without a float meaning have fixed results instead of failing: remainders, bitwise
// operations, shifts and rotates give 0, while clz, ctz and popcnt return the operand. The _s and
// _u forms of division and comparison do the same thing, since floats have no unsigned reading.
TEST(QelbSemantics, Float32) {
    auto F = [](const char* op) { return bin(op, "f32"); };
    const uint64_t one = f32b(1), two = f32b(2);
    // neg and abs work on the sign bit alone, so they also change a NaN's sign and keep its
    // payload: abs of 0xFFC00001 is 0x7FC00001. nearest rounds ties to even, 2.5 to 2 and 3.5 to
    // 4, and keeps the sign of -0.5 in its zero. Comparisons give the integer 0 or 1, not a float,
    // and with a NaN operand all but ne give 0.
    check({
        {F("add"), G | f32b(1.5f), f32b(2.25f), f32b(3.75f)},
        {F("sub"), one, f32b(3), f32b(-2)},
        {F("mul"), f32b(1.5f), G | f32b(-2), f32b(-3)},
        {F("div_s"), one, f32b(3), f32b(1.0f / 3.0f)},
        {F("div_s"), one, f32b(0), f32b(INFINITY)},
        {F("div_u"), f32b(-1), f32b(0), f32b(-INFINITY)},
        {F("div_u"), f32b(0), f32b(0), kAnyNaN32},
        {F("rem_s"), f32b(5), f32b(3), 0},
        {F("rem_u"), f32b(5), f32b(3), 0},
        {F("and"), f32b(5), f32b(3), 0},
        {F("or"), f32b(5), f32b(3), 0},
        {F("xor"), f32b(5), f32b(3), 0},
        {F("shl"), f32b(5), f32b(3), 0},
        {F("shr_s"), f32b(5), f32b(3), 0},
        {F("shr_u"), f32b(5), f32b(3), 0},
        {F("rotl"), f32b(5), f32b(3), 0},
        {F("rotr"), f32b(5), f32b(3), 0},
        {F("clz"), G | f32b(1.5f), 0, f32b(1.5f)},
        {F("ctz"), G | f32b(1.5f), 0, f32b(1.5f)},
        {F("popcnt"), G | f32b(1.5f), 0, f32b(1.5f)},
        {F("neg"), G | f32b(1.5f), 0, f32b(-1.5f)},
        {F("neg"), kNaN32, 0, 0xFFC00000},
        {F("abs"), f32b(-1.5f), 0, f32b(1.5f)},
        {F("abs"), 0xFFC00001, 0, 0x7FC00001},
        {F("ceil"), f32b(1.25f), 0, two},
        {F("ceil"), f32b(-1.5f), 0, f32b(-1)},
        {F("floor"), f32b(-1.5f), 0, f32b(-2)},
        {F("trunc"), f32b(-1.7f), 0, f32b(-1)},
        {F("nearest"), f32b(2.5f), 0, two},
        {F("nearest"), f32b(3.5f), 0, f32b(4)},
        {F("nearest"), f32b(-0.5f), 0, 0x80000000},
        {F("sqrt"), f32b(2.25f), 0, f32b(1.5f)},
        {F("sqrt"), f32b(-1), 0, kAnyNaN32},
        {F("eq"), kNaN32, kNaN32, 0},
        {F("eq"), f32b(0), f32b(-0.0f), 1},
        {F("eq"), G | one, one, 1},
        {F("ne"), kNaN32, kNaN32, 1},
        {F("ne"), one, one, 0},
        {F("lt_s"), f32b(-1), one, 1},
        {F("lt_u"), f32b(-1), one, 1},
        {F("lt_u"), kNaN32, one, 0},
        {F("gt_s"), two, one, 1},
        {F("gt_u"), kNaN32, one, 0},
        {F("le_s"), one, one, 1},
        {F("le_u"), kNaN32, kNaN32, 0},
        {F("ge_s"), one, two, 0},
        {F("ge_u"), two, two, 1},
    });
}

// The f32 rules carry over to f64, with results that fill the slot.
TEST(QelbSemantics, Float64) {
    auto D = [](const char* op) { return bin(op, "f64"); };
    const uint64_t one = f64b(1), two = f64b(2);
    // Some rows pin exact bits: 0.1 + 0.2 ends in ...334, one step above the double nearest to
    // 0.3, so extra precision or a detour through f32 would show. ceil of -0.5 must be -0.0, while
    // abs of -0.0 must clear the sign and give an all-zero slot.
    check({
        {D("add"), f64b(0.1), f64b(0.2), 0x3FD3333333333334ull},
        {D("sub"), one, f64b(3), f64b(-2)},
        {D("mul"), f64b(1.5), f64b(-2), f64b(-3)},
        {D("div_s"), one, f64b(0), f64b(INFINITY)},
        {D("div_s"), one, f64b(3), f64b(1.0 / 3.0)},
        {D("div_u"), f64b(0), f64b(0), kAnyNaN64},
        {D("rem_s"), f64b(5), f64b(3), 0},
        {D("rem_u"), f64b(5), f64b(3), 0},
        {D("and"), f64b(5), f64b(3), 0},
        {D("or"), f64b(5), f64b(3), 0},
        {D("xor"), f64b(5), f64b(3), 0},
        {D("shl"), f64b(5), f64b(3), 0},
        {D("shr_s"), f64b(5), f64b(3), 0},
        {D("shr_u"), f64b(5), f64b(3), 0},
        {D("rotl"), f64b(5), f64b(3), 0},
        {D("rotr"), f64b(5), f64b(3), 0},
        {D("clz"), f64b(1.5), 0, f64b(1.5)},
        {D("ctz"), f64b(1.5), 0, f64b(1.5)},
        {D("popcnt"), f64b(1.5), 0, f64b(1.5)},
        {D("neg"), f64b(1.5), 0, f64b(-1.5)},
        {D("neg"), kNaN64, 0, 0xFFF8000000000000ull},
        {D("abs"), f64b(-0.0), 0, 0},
        {D("abs"), 0xFFF8000000000001ull, 0, 0x7FF8000000000001ull},
        {D("ceil"), f64b(-0.5), 0, f64b(-0.0)},
        {D("floor"), f64b(1.5), 0, one},
        {D("trunc"), f64b(-2.9), 0, f64b(-2)},
        {D("nearest"), f64b(2.5), 0, two},
        {D("nearest"), f64b(3.5), 0, f64b(4)},
        {D("nearest"), f64b(-2.5), 0, f64b(-2)},
        {D("sqrt"), two, 0, 0x3FF6A09E667F3BCDull},
        {D("sqrt"), f64b(-1), 0, kAnyNaN64},
        {D("eq"), kNaN64, kNaN64, 0},
        {D("ne"), kNaN64, kNaN64, 1},
        {D("lt_s"), f64b(-1), one, 1},
        {D("lt_u"), f64b(-1), one, 1},
        {D("gt_s"), kNaN64, one, 0},
        {D("gt_u"), two, one, 1},
        {D("le_s"), one, one, 1},
        {D("le_u"), two, one, 0},
        {D("ge_s"), kNaN64, one, 0},
        {D("ge_u"), one, one, 1},
    });
}

TEST(QelbSemantics, TypeCodesAboveThreeComputeAsF64) {
    // The text says i32 and the last column replaces the type. The operands have zero low halves,
    // so an i32 add would give 0 instead of 3.75. In the lt_u row, reading -1.0 and 1.0 as
    // unsigned integers would give 0, while the f64 comparison gives 1.
    check({
        {bin("add", "i32"), f64b(1.5), f64b(2.25), f64b(3.75), 7},
        {bin("clz", "i32"), f64b(1.5), 0, f64b(1.5), 4},
        {bin("rem_s", "i32"), f64b(5), f64b(3), 0, 15},
        {bin("lt_u", "i32"), f64b(-1), f64b(1), 1, 9},
    });
    // A load and a store at such a type move 8 bytes.
    Module m = asmText(
        "func 0 main params=0 rets=0 slots=8\n"
        "  const.i64 a=1 bits=0x1122334455667788\n"
        "  const.i32 a=2 bits=16\n"
        "  store.i32 a=2 b=1 c=0\n"
        "  load.i32 a=0 b=2 c=0\n"
        "  const.i32 a=3 bits=0\n  store.i64 a=3 b=0 c=0\n" +
        writeQword(4));
    // Index 2 is the store and index 3 the load. OR-ing is enough here, as the added bits put the
    // type code above three whatever the text had set. If either moved only 4 bytes, the high half
    // 0x11223344 would be lost.
    m.code[2].op |= 12u << 8;
    m.code[3].op |= 5u << 8;
    RunResult r = runMod(m);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(qword(r.out), 0x1122334455667788ull);
}

TEST(QelbSemantics, MovesConstantsAndSelection) {
    // Both halves of X are nonzero, so a move that copied only 32 bits would be noticed.
    const uint64_t X = G | 5, Y = 0x1122334455667788ull;
    // const ignores its type and sets all 64 bits; given as b and c, these are the low and the
    // high half, so 7 and 9 make 0x900000007. select tests only the low half of slot 1: G counts
    // as false and copies slot 2 into slot 0, while 1 leaves slot 0 as it was. mem_size gives 2
    // for this text, which sets no memory size.
    check({
        {"nop.i32 a=0 b=1 c=2", X, Y, kFill},
        {"mov.i32 a=0 b=1", X, Y, X},
        {"getl.f32 a=0 b=1", X, Y, X},
        {"setl.i64 a=0 b=2", X, Y, Y},
        {"reinterpret.f64 a=0 b=1", X, Y, X},
        {"reinterpret.i32 a=0 b=2", X, Y, Y},
        {"const.i32 a=0 bits=0xffffffff00000001", 0, 0, 0xFFFFFFFF00000001ull},
        {"const.f32 a=0 b=7 c=9", 0, 0, 0x900000007ull},
        {"select a=0 b=1 c=2", G, Y, Y},  // condition low half is zero
        {"select a=0 b=1 c=2", 1, Y, kFill},
        {"mem_size a=0", 0, 0, 2},
    });
    // The moves copy all 64 bits at every type.
    std::vector<Row> moves;
    // Five operations at four types make 20 rows. nop is the exception among them: it must leave
    // the fill pattern in slot 0.
    for (const char* op : {"nop", "mov", "getl", "setl", "reinterpret"})
        for (const char* type : {"i32", "i64", "f32", "f64"})
            moves.push_back({std::string(op) + "." + type + " a=0 b=1", X, Y,
                             std::string(op) == "nop" ? kFill : X});
    check(moves);
}

// Conversions whose source is 32 bits wide must ignore the garbage above it, and those with a
// 32-bit result must clear the high half. So i32.extend8_s of 0x80 gives 0xFFFFFF80, while the i64
// form fills all the upper bits.
TEST(QelbSemantics, Conversions) {
    auto C = [](const char* kind) { return std::string("convert ") + kind + " a=0 b=1"; };
    // As a signed result this is -1, so N - 2 is -3, which is -3.99 cut toward zero.
    const uint64_t N = UINT64_MAX;
    // Out-of-range truncations give fixed values and do not trap. Signed targets give their lowest
    // value, also for NaN. The i32 unsigned rows agree with keeping the low half of a signed
    // 64-bit result: -1 gives 0xFFFFFFFF, 2^32 gives 0, and 1e20 and NaN give 0. For i64 unsigned,
    // -1 gives all ones, NaN gives 2^63, and 2^64 or more gives 0. In the single-rounding row, f32
    // steps at 2^63 are 2^40 apart and the input is 2^39 + 1 above it, just past the midpoint.
    check({
        {C("i32.wrap_i64"), 0x123456789ull, 0, 0x23456789},
        {C("i64.extend_i32_s"), G | 0x80000000, 0, 0xFFFFFFFF80000000ull},
        {C("i64.extend_i32_s"), G | 0x7FFFFFFF, 0, 0x7FFFFFFF},
        {C("i64.extend_i32_u"), G | 0x80000000, 0, 0x80000000},
        {C("f32.convert_i32_s"), G | 0xFFFFFFFF, 0, f32b(-1)},
        {C("f32.convert_i32_s"), 16777217, 0, f32b(16777216.0f)},
        {C("f32.convert_i32_u"), 0xFFFFFFFF, 0, f32b(4294967296.0f)},
        {C("f32.convert_i64_s"), M64, 0, 0xDF000000},
        {C("f32.convert_i64_u"), N, 0, 0x5F800000},
        // One rounding, not two: via f64 this would round to 2^63.
        {C("f32.convert_i64_u"), 0x8000008000000001ull, 0, 0x5F000001},
        {C("f64.convert_i32_s"), G | 0xFFFFFFFF, 0, f64b(-1)},
        {C("f64.convert_i32_u"), G | 0xFFFFFFFF, 0, f64b(4294967295.0)},
        {C("f64.convert_i64_s"), M64, 0, 0xC3E0000000000000ull},
        {C("f64.convert_i64_s"), (1ull << 53) + 1, 0, f64b(9007199254740992.0)},
        {C("f64.convert_i64_u"), N, 0, 0x43F0000000000000ull},
        {C("f32.demote_f64"), f64b(1e300), 0, f32b(INFINITY)},
        {C("f32.demote_f64"), f64b(1.0 + 1e-12), 0, f32b(1)},
        {C("f32.demote_f64"), f64b(-0.0), 0, 0x80000000},
        {C("f32.demote_f64"), kNaN64, 0, kAnyNaN32},
        {C("f64.promote_f32"), G | f32b(1.5f), 0, f64b(1.5)},
        {C("f64.promote_f32"), f32b(-INFINITY), 0, f64b(-INFINITY)},
        {C("i32.trunc_f32_s"), f32b(-1.5f), 0, 0xFFFFFFFF},
        {C("i32.trunc_f32_s"), kNaN32, 0, 0x80000000},
        {C("i32.trunc_f32_s"), f32b(3e9f), 0, 0x80000000},
        {C("i32.trunc_f32_s"), f32b(2147483520.0f), 0, 0x7FFFFF80},
        {C("i32.trunc_f32_s"), f32b(-2147483648.0f), 0, 0x80000000},
        {C("i32.trunc_f32_u"), f32b(-1), 0, 0xFFFFFFFF},
        {C("i32.trunc_f32_u"), f32b(4294967296.0f), 0, 0},
        {C("i32.trunc_f32_u"), f32b(3e9f), 0, 3000000000u},
        {C("i32.trunc_f32_u"), kNaN32, 0, 0},
        {C("i32.trunc_f64_s"), f64b(3e9), 0, 0x80000000},
        {C("i32.trunc_f64_s"), f64b(-2147483648.9), 0, 0x80000000},
        {C("i32.trunc_f64_s"), f64b(2147483647.9), 0, 0x7FFFFFFF},
        {C("i32.trunc_f64_s"), f64b(-2147483649.0), 0, 0x80000000},
        {C("i32.trunc_f64_s"), f64b(-7.9), 0, 0xFFFFFFF9},
        {C("i32.trunc_f64_s"), f64b(INFINITY), 0, 0x80000000},
        {C("i32.trunc_f64_u"), f64b(3e9), 0, 3000000000u},
        {C("i32.trunc_f64_u"), f64b(-1), 0, 0xFFFFFFFF},
        {C("i32.trunc_f64_u"), f64b(4294967296.0), 0, 0},
        {C("i32.trunc_f64_u"), f64b(1e20), 0, 0},
        {C("i32.trunc_f64_u"), kNaN64, 0, 0},
        {C("i64.trunc_f32_s"), f32b(-1.5f), 0, N},
        {C("i64.trunc_f32_s"), kNaN32, 0, M64},
        {C("i64.trunc_f32_s"), f32b(9.3e18f), 0, M64},
        {C("i64.trunc_f32_u"), f32b(-1), 0, N},
        {C("i64.trunc_f32_u"), 0x5F000000, 0, M64},  // 2^63
        {C("i64.trunc_f32_u"), 0x5F7FFFFF, 0, 0xFFFFFF0000000000ull},
        {C("i64.trunc_f32_u"), 0x5F800000, 0, 0},  // 2^64
        {C("i64.trunc_f32_u"), kNaN32, 0, M64},
        {C("i64.trunc_f64_s"), f64b(9.3e18), 0, M64},
        {C("i64.trunc_f64_s"), f64b(-9223372036854775808.0), 0, M64},
        {C("i64.trunc_f64_s"), 0x43DFFFFFFFFFFFFFull, 0, 0x7FFFFFFFFFFFFC00ull},
        {C("i64.trunc_f64_s"), f64b(-INFINITY), 0, M64},
        {C("i64.trunc_f64_s"), f64b(-3.99), 0, N - 2},
        {C("i64.trunc_f64_u"), f64b(1e20), 0, 0},
        {C("i64.trunc_f64_u"), f64b(9223372036854775808.0), 0, M64},
        {C("i64.trunc_f64_u"), 0x43EFFFFFFFFFFFFFull, 0, 0xFFFFFFFFFFFFF800ull},
        {C("i64.trunc_f64_u"), f64b(-1), 0, N},
        {C("i64.trunc_f64_u"), kNaN64, 0, M64},
        {C("i64.trunc_f64_u"), f64b(INFINITY), 0, 0},
        {C("i32.extend8_s"), G | 0x80, 0, 0xFFFFFF80},
        {C("i32.extend8_s"), 0x17F, 0, 0x7F},
        {C("i32.extend16_s"), 0x8000, 0, 0xFFFF8000},
        {C("i64.extend8_s"), 0x80, 0, 0xFFFFFFFFFFFFFF80ull},
        {C("i64.extend16_s"), 0x12345, 0, 0x2345},
        {C("i64.extend16_s"), 0xFFFF, 0, N},
        {C("i64.extend32_s"), G | 0x80000000, 0, 0xFFFFFFFF80000000ull},
    });
}

// Stores one value, loads it back with another width: the little-endian layout, the widths
// and the sign or zero extension.
TEST(QelbSemantics, LoadsAndStores) {
    // The signed narrow loads extend to all 64 bits even when typed i32, so load8_s.i32 of 0x80
    // gives 0xFFFFFFFFFFFFFF80, unlike i32 arithmetic, which clears the high half. The narrow
    // loads take their width from the opcode: load32_u.f64 returns the raw 32 bits and converts
    // nothing.
    struct Case {
        const char* store;
        uint64_t value;
        const char* load;
        uint64_t want;
    } cases[] = {
        {"store8.i32", 0x1FF80, "load8_s.i32", 0xFFFFFFFFFFFFFF80ull},
        {"store8.i64", 0x80, "load8_u.i64", 0x80},
        {"store16.i32", 0x18001, "load16_s.i64", 0xFFFFFFFFFFFF8001ull},
        {"store16.i32", 0x8001, "load16_u.i32", 0x8001},
        {"store32.i64", 0x180000000ull, "load32_s.i32", 0xFFFFFFFF80000000ull},
        {"store32.i32", 0x80000000, "load32_u.f64", 0x80000000},
        {"store.i32", G | 0x80000000, "load.i32", 0x80000000},
        {"store.i32", G | 0x80000000, "load.i64", 0x80000000},  // wrote 4 bytes only
        {"store.f32", G | 0x3FC00000, "load.f32", 0x3FC00000},
        {"store.i64", 0x1122334455667788ull, "load.i64", 0x1122334455667788ull},
        {"store.f64", 0x1122334455667788ull, "load.f64", 0x1122334455667788ull},
        {"store.i32", 0x11223344, "load8_u.i32", 0x44},
        {"store.i64", 0x1122334455667788ull, "load16_u.i32", 0x7788},
        {"store.i64", 0x8899AABBCCDDEEFFull, "load.i32", 0xCCDDEEFF},
    };
    // The address is slot 2 plus the constant c, 96 + 4 = 100, which also checks that the offset
    // is added. The result leaves through addresses 0 to 7, clear of the bytes under test.
    for (const Case& c : cases) {
        std::string t = "func 0 main params=0 rets=0 slots=8\n";
        t += "  const.i64 a=1 bits=" + hex(c.value) + "\n";
        t += "  const.i32 a=2 bits=96\n";
        t += std::string("  ") + c.store + " a=2 b=1 c=4\n";  // address 100
        t += std::string("  ") + c.load + " a=0 b=2 c=4\n";
        t += "  const.i32 a=3 bits=0\n  store.i64 a=3 b=0 c=0\n" + writeQword(4);
        RunResult r = runText(t);
        // A failed run has no usable output, so the test stops here before decoding it, and the
        // remaining cases are not run.
        ASSERT_EQ(r.err, "") << c.store << " " << c.load;
        EXPECT_EQ(hex(qword(r.out)), hex(c.want)) << c.store << " " << c.load;
    }
}

// Both ways of passing 32 bits must land on address 3: a base whose high half is set is cut to 0
// before 3 is added, and 0xFFFFFFFF + 4 wraps.
TEST(QelbSemantics, AddressesWrapAt32Bits) {
    RunResult r = runText(
        "func 0 main params=0 rets=0 slots=8\n"
        "  const.i32 a=1 bits=0x5a\n"
        "  const.i64 a=2 bits=0x100000000\n"  // low half 0: address 0
        "  store8.i32 a=2 b=1 c=3\n"
        "  const.i32 a=2 bits=0xffffffff\n"
        "  load8_u.i32 a=0 b=2 c=4\n"  // 0xFFFFFFFF + 4 wraps to 3
        "  const.i32 a=3 bits=0\n  store.i64 a=3 b=0 c=0\n" +
        writeQword(4));
    EXPECT_EQ(r.err, "");
    // The byte is already in slot 0 when the final store overwrites addresses 0 to 7, so reusing
    // that area for output does no harm. The load zero-extends, which leaves just 0x5A.
    EXPECT_EQ(qword(r.out), 0x5Au);
}

}  // namespace
