// Fused runs of the loaded form: every program runs once with fusion and once as plain
// instructions, and both runs must end alike: result, message, output, guest memory and every
// slot of the frame stack.
#include <cctype>
#include <cmath>
#include <cstring>

#include "qelb_test_util.h"
#include "qor/qels/compiler.h"
#include "vm_impl.h"

namespace {

using namespace qelbtest;

struct Outcome {
    int code = 0;
    std::string err, out;
    std::vector<uint8_t> mem;
    std::vector<uint64_t> slots;
    size_t fused = 0;
};

Outcome runWith(const std::vector<uint8_t>& image, bool fuse) {
    Outcome o;
    VmConfig cfg;
    cfg.stdoutWrite = [&o](const char* p, size_t n) { o.out.append(p, n); };
    Vm vm;
    if (!vm.load(image.data(), image.size(), cfg, o.err)) {
        ADD_FAILURE() << o.err;
        return o;
    }
    Vm::Impl& s = *vm.impl();
    s.fuse = fuse;
    o.code = vm.run(o.err);
    o.mem.assign(s.mem.data(), s.mem.data() + s.mem.size());
    for (const Value& v : s.stack) o.slots.push_back(v.u64);
    o.fused = s.fusedEntries;
    return o;
}

// Runs both ways, checks that they agree, and returns the fused run.
Outcome runBoth(const std::vector<uint8_t>& image, const std::string& what) {
    const Outcome plain = runWith(image, false);
    Outcome fused = runWith(image, true);
    EXPECT_EQ(plain.fused, 0u) << what;
    EXPECT_EQ(fused.code, plain.code) << what;
    EXPECT_EQ(fused.err, plain.err) << what;
    EXPECT_EQ(fused.out, plain.out) << what;
    EXPECT_TRUE(fused.mem == plain.mem) << what;
    EXPECT_TRUE(fused.slots == plain.slots) << what;
    return fused;
}

std::string f64(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(b));
    return buf;
}

// ---------------------------------------------------------------------------------------------
// Compare and branch, with the right operand in a slot and as a constant just before, over
// every relation, both branches, ordered, equal and NaN operands, and a result slot that is
// also an operand (or the constant's slot).

TEST(QelbFusion, CompareAndBranchOverEveryRelation) {
    struct Rel {
        const char* name;
        bool (*holds)(double, double);
    };
    const Rel rels[] = {
        {"eq", [](double x, double y) { return x == y; }},
        {"ne", [](double x, double y) { return x != y; }},
        {"lt_s", [](double x, double y) { return x < y; }},
        {"gt_s", [](double x, double y) { return x > y; }},
        {"le_s", [](double x, double y) { return x <= y; }},
        {"ge_s", [](double x, double y) { return x >= y; }},
    };
    const double pairs[][2] = {{1, 2}, {2, 1}, {2, 2}, {NAN, 1}, {1, NAN}};
    for (const Rel& rel : rels)
        for (const char* jump : {"jz", "jnz"})
            for (const auto& p : pairs)
                for (int form = 0; form < 3; ++form) {
                    // Slots: 0 x, 1 y, 2 the comparison, 3 the exit code. Form 0 compares two
                    // slots, form 1 puts y in its slot just before, form 2 also writes the
                    // result over y's slot.
                    const int dst = form == 2 ? 1 : 2;
                    std::string t = "func 0 main params=0 rets=0 slots=6\n";
                    t += "  const.f64 a=1 bits=" + f64(p[1]) + "\n";
                    t += "  const.f64 a=0 bits=" + f64(p[0]) + "\n";
                    if (form) t += "  const.f64 a=1 bits=" + f64(p[1]) + "\n";
                    const int at = form ? 3 : 2;  // index of the comparison
                    t += "  " + std::string(rel.name) + ".f64 a=" + std::to_string(dst) +
                         " b=0 c=1\n";
                    t += "  " + std::string(jump) + " a=" + std::to_string(at + 4) +
                         " b=" + std::to_string(dst) + "\n";
                    t += "  const.i32 a=3 bits=10\n  jmp a=" + std::to_string(at + 5) + "\n";
                    t += "  const.i32 a=3 bits=20\n";
                    t += "  syscall a=0 b=4294967295 c=3\n";
                    const std::string what = t;
                    const Outcome o = runBoth(writeModule(asmText(t)), what);
                    const bool taken = rel.holds(p[0], p[1]) == (std::string(jump) == "jnz");
                    EXPECT_EQ(o.code, taken ? 20 : 10) << what;
                    EXPECT_GE(o.fused, 1u) << what;
                }
}

// ---------------------------------------------------------------------------------------------
// Programs as assembly text: each names the result, message and the least number of fused
// entries it must get.

struct AsmCase {
    const char* name;
    std::string text;
    int code;
    const char* err;  // "" for none
    size_t minFused;
};

const std::string kOne = f64(1), kThree = f64(3), kTen = f64(10);

const AsmCase kAsmCases[] = {
    // s += i for i from 0 below 10, entered at the compare (in the middle of the fused step).
    {"counted loop entered at its test",
     "func 0 main params=0 rets=0 slots=8\n"
     "  const.f64 a=2 bits=" +
         kTen + "\n  const.f64 a=3 bits=" + kOne +
         "\n"
         "  jmp a=5\n"
         "  add.f64 a=0 b=0 c=1\n"
         "  add.f64 a=1 b=1 c=3\n"
         "  lt_s.f64 a=4 b=1 c=2\n"
         "  jnz a=3 b=4\n"
         "  convert i32.trunc_f64_s a=5 b=0\n"
         "  syscall a=0 b=4294967295 c=5\n",
     45, "", 1},
    // The loop's end is the slot the step writes: the test reads the new value.
    {"counted loop whose end is its variable",
     "func 0 main params=0 rets=0 slots=8\n"
     "  const.f64 a=3 bits=" +
         kOne +
         "\n"
         "  add.f64 a=1 b=1 c=3\n"
         "  lt_s.f64 a=4 b=1 c=1\n"
         "  jnz a=1 b=4\n"
         "  convert i32.trunc_f64_s a=5 b=1\n"
         "  syscall a=0 b=4294967295 c=5\n",
     1, "", 1},
    // ((10 + 3) * 3 - 3) / 3, the last one into the constant's own slot.
    {"constant and arithmetic",
     "func 0 main params=0 rets=0 slots=8\n"
     "  const.f64 a=0 bits=" +
         kTen + "\n  const.f64 a=1 bits=" + kThree + "\n  add.f64 a=0 b=0 c=1\n" +
         "  const.f64 a=1 bits=" + kThree + "\n  mul.f64 a=0 b=0 c=1\n" + "  const.f64 a=1 bits=" +
         kThree + "\n  sub.f64 a=0 b=0 c=1\n" + "  const.f64 a=1 bits=" + kThree +
         "\n  div_s.f64 a=1 b=0 c=1\n"
         "  convert i32.trunc_f64_s a=5 b=1\n"
         "  syscall a=0 b=4294967295 c=5\n",
     12, "", 4},
    // xs[2] = 7.5 (a constant set just before the store), then xs[2], for an array at 64 with
    // the indices as numbers.
    {"element store and load",
     "func 0 main params=0 rets=0 slots=24\n"
     "  const.f64 a=1 bits=" +
         f64(2) + "\n  const.f64 a=7 bits=" + f64(2) + "\n  const.f64 a=0 bits=" + f64(7.5) +
         "\n"
         "  const.i32 a=2 bits=3\n"
         "  convert i32.trunc_f64_s a=3 b=1\n"
         "  shl.i32 a=4 b=3 c=2\n"
         "  const.i32 a=5 bits=64\n"
         "  add.i32 a=6 b=5 c=4\n"
         "  store.f64 a=6 b=0\n"
         "  convert i32.trunc_f64_s a=8 b=7\n"
         "  const.i32 a=9 bits=3\n"
         "  shl.i32 a=10 b=8 c=9\n"
         "  const.i32 a=11 bits=64\n"
         "  add.i32 a=12 b=11 c=10\n"
         "  load.f64 a=13 b=12\n"
         "  convert i32.trunc_f64_s a=14 b=13\n"
         "  syscall a=0 b=4294967295 c=14\n",
     7, "", 1},
    // An element load past the end of memory ends the run after the address slots are set.
    {"element load out of bounds",
     "QELB mem=1..1\n"
     "func 0 main params=0 rets=0 slots=16\n"
     "  const.f64 a=1 bits=" +
         f64(8192) +
         "\n"
         "  convert i32.trunc_f64_s a=8 b=1\n"
         "  const.i32 a=9 bits=3\n"
         "  shl.i32 a=10 b=8 c=9\n"
         "  const.i32 a=11 bits=4\n"
         "  add.i32 a=12 b=11 c=10\n"
         "  load.f64 a=13 b=12 c=0\n"
         "  ret a=13\n",
     -1, "qelb trap: memory access out of bounds (addr=65540 len=8 size=65536)", 1},
    // A four-byte element, with a NaN index (it converts to 0x80000000, shifted out).
    {"string element load with a NaN index",
     "QELB mem=1..1\n"
     "func 0 main params=0 rets=0 slots=16\n"
     "  const.i32 a=0 bits=77\n"
     "  const.i32 a=2 bits=100\n"
     "  store.i32 a=2 b=0\n"
     "  const.f64 a=1 bits=" +
         f64(NAN) +
         "\n"
         "  convert i32.trunc_f64_s a=8 b=1\n"
         "  const.i32 a=9 bits=2\n"
         "  shl.i32 a=10 b=8 c=9\n"
         "  const.i32 a=11 bits=100\n"
         "  add.i32 a=12 b=11 c=10\n"
         "  load.i32 a=13 b=12\n"
         "  syscall a=0 b=4294967295 c=13\n",
     77, "", 1},
    // The stored element (a value set earlier) lies past the end: nothing is written, the run
    // ends.
    {"element store out of bounds",
     "QELB mem=1..1\n"
     "func 0 main params=0 rets=0 slots=16\n"
     "  const.f64 a=0 bits=" +
         kOne +
         "\n"
         "  const.f64 a=1 bits=" +
         f64(-1) +
         "\n"
         "  const.i32 a=2 bits=3\n"
         "  convert i32.trunc_f64_s a=3 b=1\n"
         "  shl.i32 a=4 b=3 c=2\n"
         "  const.i32 a=5 bits=65536\n"
         "  add.i32 a=6 b=5 c=4\n"
         "  store.f64 a=6 b=0 c=4\n"
         "  ret a=4294967295\n",
     -1, "qelb trap: memory access out of bounds (addr=65532 len=8 size=65536)", 1},
    // A fused branch whose target lies before its function traps with the jump's own index;
    // one whose target lies past the end returns 0 to the caller.
    {"fused branches leaving the function",
     "func 0 main params=0 rets=0 slots=8\n"
     "  call a=1 b=1 c=0\n"
     "  const.i32 a=2 bits=9\n"
     "  add.i32 a=2 b=2 c=1\n"
     "  call a=3 b=2 c=0\n"
     "  ret a=4294967295\n"
     "func 1 past params=0 rets=1 slots=4\n"
     "  const.i32 a=0 bits=5\n"
     "  const.f64 a=1 bits=" +
         kOne +
         "\n"
         "  eq.f64 a=2 b=1 c=1\n"
         "  jnz a=40 b=2\n"
         "  ret a=0\n"
         "func 2 before params=0 rets=1 slots=4\n"
         "  const.f64 a=1 bits=" +
         kOne +
         "\n"
         "  const.f64 a=2 bits=" +
         kOne +
         "\n"
         "  le_s.f64 a=3 b=1 c=2\n"
         "  jnz a=1 b=3\n"
         "  ret a=0\n",
     -1, "qelb trap: jump out of function: pc 13 target 1", 2},
    // A run cut by the end of a function is not fused: the compare ends one function, the
    // branch begins the next.
    {"no run across functions",
     "func 0 main params=0 rets=0 slots=4\n"
     "  const.f64 a=1 bits=" +
         kOne +
         "\n"
         "  lt_s.f64 a=2 b=1 c=1\n"
         "func 1 other params=0 rets=0 slots=4\n"
         "  jnz a=2 b=2\n"
         "  ret a=4294967295\n",
     0, "", 0},
};

void PrintTo(const AsmCase& c, std::ostream* os) {
    *os << c.name;
}

class FusionAsm : public ::testing::TestWithParam<AsmCase> {};

TEST_P(FusionAsm, SameEndAsThePlainSequence) {
    const AsmCase& c = GetParam();
    const Outcome o = runBoth(writeModule(asmText(c.text)), c.text);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
    EXPECT_GE(o.fused, c.minFused);
    if (c.minFused == 0) {
        EXPECT_EQ(o.fused, 0u);
    }
}

std::string caseName(const char* name) {
    std::string n;
    for (const char* p = name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Programs, FusionAsm, ::testing::ValuesIn(kAsmCases),
                         [](const auto& i) { return caseName(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Compiled programs: the benchmark programs in small sizes and the statements whose code the
// fused runs cover.

struct SrcCase {
    const char* name;
    const char* src;
    const char* out;
};

const SrcCase kSrcCases[] = {
    {"fib",
     "func fib(n)\n  if n < 2\n    return n\n  return fib(n - 1) + fib(n - 2)\n"
     "func main\n  buf b 32\n  fmt b fib(15)\n  print b\n",
     "610\n"},
    {"loop sum",
     "func main\n  let s = 0\n  loop i from 0 to 1000\n    s = s + i\n"
     "  buf b 32\n  fmt b s\n  print b\n",
     "499500\n"},
    {"while sum",
     "func main\n  let s = 0\n  let i = 0\n  while i < 1000\n    s = s + i\n    i = i + 1\n"
     "  buf b 32\n  fmt b s\n  print b\n",
     "499500\n"},
    {"sieve",
     "let flags = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
     "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n"
     "func main\n  let count = 0\n  loop r from 0 to 2\n    loop i from 2 to 40\n"
     "      flags[i] = 1\n    count = 0\n    loop i from 2 to 40\n      if flags[i] == 1\n"
     "        count = count + 1\n        let j = i * i\n        while j < 40\n"
     "          flags[j] = 0\n          j = j + i\n"
     "  buf b 32\n  fmt b count\n  print b\n",
     "12\n"},
    {"string building",
     "func main\n  buf b 64\n  buf c 64\n  loop i from 0 to 20\n    fmt b i 0 \" items\"\n"
     "    strcopy c b\n  print c\n",
     "19 items\n"},
    {"conditions of every relation",
     "func main\n  let n = 0\n  loop i from 0 to 6\n    if i == 2\n      n = n + 1\n"
     "    if i != 3\n      n = n + 10\n    if i <= 1\n      n = n + 100\n"
     "    if i >= 4\n      n = n + 1000\n    if i > 4\n      n = n * 2\n"
     "  buf b 32\n  fmt b n\n  print b\n",
     "4502\n"},
    {"elements of computed values",
     "let xs = [0, 0, 0, 0]\nfunc main\n  loop i from 0 to 4\n    xs[i] = i * 3\n"
     "  buf b 32\n  fmt b xs[1] + xs[2] * 10 + xs[3] * 100\n  print b\n",
     "963\n"},
    {"string array elements",
     "func main\n  let names = [\"zero\", \"one\", \"two\"]\n  loop i from 0 to 3\n"
     "    print names[i]\n",
     "zero\none\ntwo\n"},
    {"element past its array",
     "let xs = [1, 2]\nfunc main\n  loop i from 0 to 9000\n    xs[i] = 5\n", ""},
};

void PrintTo(const SrcCase& c, std::ostream* os) {
    *os << c.name;
}

class FusionSrc : public ::testing::TestWithParam<SrcCase> {};

TEST_P(FusionSrc, SameEndAsThePlainSequence) {
    const SrcCase& c = GetParam();
    Module m;
    std::string err;
    ASSERT_TRUE(qor::qels::compile(c.src, m, err)) << err;
    const Outcome o = runBoth(writeModule(m), c.src);
    EXPECT_EQ(o.out, c.out);
    EXPECT_GE(o.fused, 1u);
}

INSTANTIATE_TEST_SUITE_P(Programs, FusionSrc, ::testing::ValuesIn(kSrcCases),
                         [](const auto& i) { return caseName(i.param.name); });

}  // namespace
