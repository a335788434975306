// Programs compiled and run: exit code and output, as a table of cases.
#include <gtest/gtest.h>

#include <string>

#include "qels_test_util.h"

namespace {

using namespace qelstest;

// out(x) prints x truncated to an integer, out3(x) with three decimals.
const char kPrelude[] =
    "func out(x)\n"
    "    buf b 48\n"
    "    fmt b x\n"
    "    print b\n"
    "func out3(x)\n"
    "    buf b 48\n"
    "    fmt b x * 1000 3\n"
    "    print b\n";

// The name also becomes part of the test's name. A row describes a run that compiles and ends
// without a trap; a program expected to fail needs a test of its own.
struct RunCase {
    const char* name;
    const char* src;  // the prelude is appended
    int code;
    const char* out;
};

// Several rows fix rules that are easy to break. Operators of one level group from the left: 2 - 3
// - 4 is -5, and 3 < 2 < 1 is 0 < 1, so 1. A remainder takes the sign of its left operand: -7 % 3
// is -1 and 7 % -3 is 1. Conditions, and and or work on truncated numbers, so 0.5 counts as false.
// A loop leaves out its end: from 0 to 3 runs for 0, 1 and 2 and leaves i at 3. A buffer of 8
// keeps 7 characters and the closing zero.
const RunCase kCases[] = {
    {"precedence", "func main\n  out(1 + 2 * 3)\n  out((1 + 2) * 3)\n  out(2 - 3 - 4)\n", 0,
     "7\n9\n-5\n"},
    {"division", "func main\n  out3(1 / 4)\n  out3(-7 / 2)\n", 0, "0.250\n-3.500\n"},
    {"remainder",
     "func main\n  out(7 % 3)\n  out(-7 % 3)\n  out(7 % -3)\n  out3(7.5 % 2)\n"
     "  out3(-5.25 % 2)\n  out(10 % 5)\n",
     0, "1\n-1\n1\n1.500\n-1.250\n0\n"},
    {"bitwise and or",
     "func main\n  out(2 and 1)\n  out(2 or 1)\n  out(0.5 and 1)\n"
     "  out((1 < 2) and (3 < 4))\n  out(0.7 or 0)\n",
     0, "0\n3\n0\n1\n0\n"},
    {"not",
     "func main\n  let a = 0\n  let b = 1\n  out(not 0)\n  out(not 3)\n"
     "  out(not (1 < 2))\n  out(not a == b)\n",
     0, "1\n0\n0\n1\n"},
    {"comparisons",
     "func main\n  out(1 < 2)\n  out(2 <= 2)\n  out(3 > 4)\n  out(4 >= 5)\n"
     "  out(1 == 1)\n  out(1 != 1)\n  out(3 < 2 < 1)\n",
     0, "1\n1\n0\n0\n1\n0\n1\n"},
    {"rounding",
     "func main\n  out(trunc(2.7))\n  out(floor(-2.5))\n  out(abs(-3))\n"
     "  out(trunc(1 < 2))\n  out(true + true)\n  out(- -4)\n  out(-(2 + 3))\n",
     0, "2\n-3\n3\n1\n2\n4\n-5\n"},
    {"arrays",
     "let xs = [10, 20, 30]\nfunc main\n  out(count(xs))\n  out(xs[1])\n"
     "  xs[2] = 7\n  out(xs[2] + xs[0])\n  let ys = [1.5, -2]\n  out3(ys[1])\n"
     "  out(count(ys))\n",
     0, "3\n20\n17\n-2.000\n2\n"},
    {"unaligned number array",
     "let s = \"ab\"\nlet xs = [1.25, 2.5]\nfunc main\n"
     "  out3(xs[0] + xs[1])\n",
     0, "3.750\n"},
    {"if else",
     "func main\n  if 1 < 2\n    out(1)\n  else\n    out(2)\n  if 0\n    out(3)\n"
     "  else if 1\n    out(4)\n  if 0.5\n    out(5)\n",
     0, "1\n4\n"},
    {"while",
     "func main\n  let i = 0\n  while i < 3\n    out(i)\n    i = i + 1\n"
     "  while 0.5\n    out(99)\n",
     0, "0\n1\n2\n"},
    {"loop",
     "func main\n  loop i from 0 to 3\n    out(i)\n  out(i)\n  loop j from 5 to 3\n"
     "    out(j)\n  let n = 2\n  loop k from n to n + 2\n    out(k)\n",
     0, "0\n1\n2\n3\n2\n3\n"},
    {"loop end computed once",
     "func main\n  let n = 3\n  let runs = 0\n  loop i from 0 to n\n"
     "    n = n + 1\n    runs = runs + 1\n  out(runs)\n  out(n)\n",
     0, "3\n6\n"},
    {"assignments keep the kind",
     "func main\n  let x = 5\n  x = 1 < 2\n  out(x + 0.5)\n"
     "  let c = 1 < 2\n  c = 7.9\n  out(c)\n",
     0, "1\n7\n"},
    {"functions",
     "func main\n  out(add(2, 3))\n  out(add(2 3))\n  out(fib(15))\n"
     "  out(noop())\n"
     "func add(a, b)\n  return a + b\n"
     "func fib(n)\n  if n < 2\n    return n\n  return fib(n - 1) + fib(n - 2)\n"
     "func noop\n  return\n",
     0, "5\n5\n610\n0\n"},
    {"a returned comparison is a number",
     "func less(a, b)\n  return a < b\n"
     "func main\n  if less(1, 2)\n    out(7)\n"
     "  out(less(1, 2) + less(2, 1))\n",
     0, "7\n1\n"},
    {"main need not come first", "func helper(x)\n  return x * 2\nfunc main\n  out(helper(21))\n",
     0, "42\n"},
    {"the later declaration wins",
     "func main\n  out(f())\nfunc f\n  return 1\nfunc f\n"
     "  return 2\n",
     0, "2\n"},
    {"no main: the first function runs", "func start\n  exit 4\n", 4, ""},
    {"module constants",
     "let n = 5\nlet neg = -2\nlet greeting = \"hi\"\nlet k = n\n"
     "func main\n  out(n + neg)\n  print greeting\n  out(k)\n",
     0, "3\nhi\n5\n"},
    {"parameters before module names",
     "let n = 5\nlet xs = [1, 2]\nfunc f(n)\n  return n\n"
     "func main\n  out(f(9))\n",
     0, "9\n"},
    {"locals before module names", "let n = 5\nfunc main\n  let n = 8\n  out(n)\n", 0, "8\n"},
    {"strings",
     "func main\n  print \"a\\tb\\\\c\\\"d\"\n  let s = \"hello\"\n  print s\n"
     "  print \"x(\"\n  print \"# not a comment\"\n",
     0, "a\tb\\c\"d\nhello\nx(\n# not a comment\n"},
    {"buffers",
     "buf shared 16\nfunc fill\n  strcopy shared \"from fill\"\n"
     "func main\n  fill()\n  print shared\n  buf b 8\n  strcopy b \"truncated text\"\n"
     "  print b\n  fmt b 375 2 \" kg\"\n  print b\n  fmt b 3.99\n  print b\n",
     0, "from fill\ntruncat\n3.75 kg\n3\n"},
    {"strfind",
     "func main\n  out(strfind(\"Hello World\", \"WORLD\"))\n"
     "  out(strfind(\"abc\", \"x\"))\n",
     0, "6\n-1\n"},
    {"string arrays",
     "buf b 8\nfunc main\n  strcopy b \"buf\"\n  let names = [\"zero\", \"one\", b]\n"
     "  let s = names[1]\n  print s\n  print names[2]\n  print names[0]\n",
     0, "one\nbuf\nzero\n"},
    {"split call",
     "func main\n  out(add(1,\n    2))\n  print \"done\"\nfunc add(a, b)\n"
     "  return a + b\n",
     0, "3\ndone\n"},
    {"a comment in a split line",
     "func main\n  out(add(1, # the first\n    2))\n"
     "func add(a, b)\n  return a + b\n",
     0, "3\n"},
    {"exit codes", "func main\n  exit 2.9\n", 2, ""},
    {"exit of a comparison", "func main\n  exit 1 < 2\n", 1, ""},
    {"exit from a callee", "func main\n  f()\n  out(1)\nfunc f\n  exit 9\n", 9, ""},
    {"return ends main", "func main\n  out(1)\n  return\n  out(2)\n", 0, "1\n"},
    {"top-level lines are not code", "print \"outside\"\nfunc main\n  print \"inside\"\n", 0,
     "inside\n"},
    {"else if chains",
     "func one(n)\n  if n == 0\n    out(10)\n  else if n == 1\n    out(11)\n"
     "func two(n)\n  if n == 0\n    out(20)\n  else if n == 1\n    out(21)\n"
     "  else if n == 2\n    out(22)\n  else\n    out(29)\n"
     "func three(n)\n  if n == 0\n    out(30)\n  else if n == 1\n    out(31)\n"
     "  else if n == 2\n    out(32)\n  else if n == 3\n    out(33)\n  else\n    out(39)\n"
     "  out(n)\n"
     "func main\n  loop i from 0 to 3\n    one(i)\n  loop i from 0 to 4\n    two(i)\n"
     "  loop i from 0 to 5\n    three(i)\n",
     0, "10\n11\n20\n21\n22\n29\n30\n0\n31\n1\n32\n2\n33\n3\n39\n4\n"},
    {"tabs and spaces", "func main\n\t  print \"a\"\n  \tprint \"b\"\n", 0, "a\nb\n"},
    {"CR before LF", "func main\r\n  print \"a\"\r\n  exit 5\r\n", 5, "a\n"},
    {"hex numbers", "func main\n  out(0x1F)\n  out(0x)\n  out(.5 + .5)\n  out(2.5e1)\n", 0,
     "31\n0\n1\n25\n"},
};

// Carries no state between rows: each row gets its own compile and its own machine.
class RunTable : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTable, ExitAndOutput) {
    const RunCase& c = GetParam();
    // The prelude goes after the source so that the program's own function stays first, which the
    // row without main depends on. It also leaves the line numbers in compile messages as they are
    // in the row. out3 scales before it formats: 0.25 becomes 250 and prints as 0.250.
    const Ran r = runSrc(std::string(c.src) + kPrelude);
    // Fatal, since without a module the exit code and output would only repeat the same failure.
    // The trap is checked before them because it explains a wrong code.
    ASSERT_TRUE(r.compiled) << r.compileErr;
    EXPECT_EQ(r.trap, "");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
}

// The test library accepts only letters, digits and underscores in these names, so "if else"
// becomes if_else. Names must also be unique after the change: "a-b" and "a b" would both give a_b
// and be rejected.
std::string caseName(const ::testing::TestParamInfo<RunCase>& i) {
    std::string n;
    for (const char* p = i.param.name; *p; ++p)
        n += (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ? *p
                                                                                              : '_';
    return n;
}

// Makes one test per row, so a new row in kCases needs no further code.
INSTANTIATE_TEST_SUITE_P(Programs, RunTable, ::testing::ValuesIn(kCases), caseName);

// A run that never ends stops at the machine's step limit, compiled code or not.
TEST(Run, RunawayLoopEndsAtTheStepLimit) {
    // A limit of 100000 steps, far below the default of 50 million, brings the trap quickly. The
    // loop calls pump, so waiting for the host has to use up steps as well; the run has no host at
    // all.
    const Ran r = runSrc("func main\n  while 1\n    pump\n", nullptr, 100000);
    ASSERT_TRUE(r.compiled) << r.compileErr;
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.trap, "qelb trap: step limit reached");
}

// The memory a module asks for counts against the run's memory limit.
TEST(Run, MemoryLimitApplies) {
    std::string src = "func main\n";
    // Three fields with buffers of 1000000 bytes need about 3000000 bytes of memory. That is above
    // the first limit, 2097152, and below the second, 4194304, so the same module is refused once
    // and runs once.
    for (int i = 0; i < 3; ++i)
        src += "  field " + std::to_string(i + 1) + " f" + std::to_string(i) + " 1000000\n";
    // The step limit of 0 does not stop the run: the second call passes it too and must end
    // without a trap.
    const Ran small = runSrc(src, nullptr, 0, 2u << 20);
    EXPECT_EQ(small.code, -1);
    EXPECT_EQ(small.trap, "qelb: initial memory exceeds the configured limit");
    EXPECT_EQ(runSrc(src, nullptr, 0, 4u << 20).trap, "");
}

// The present block lives in the top 256 bytes of memory; a data segment that would reach into
// them gets another page, so what the host writes there never lands on program data.
TEST(Run, ShowNeverOverwritesData) {
    // Data of 64256 bytes ends at 65280, where the block of a one-page memory begins, and data of
    // 64512 bytes ends at 65536, the end of the page. Sizes between the two would fit the page but
    // share bytes with the block, so both edges are tried from below and at the edge itself.
    for (int size : {64256 - 10, 64256, 64256 + 1, 64512 - 10, 64512, 65000}) {
        // Buffers up to `size` bytes of data, the last one holding a text; show, then print it.
        std::string src;
        int left = size - 16, n = 0;
        while (left > 0) {
            // The padding is split into buffers of at most 4096 bytes. A remainder of 1 would be
            // raised to 2, which makes left negative and ends the loop with one byte more than
            // asked for.
            const int cap = left > 4096 ? 4096 : left < 2 ? 2 : left;
            src += "buf pad" + std::to_string(n++) + " " + std::to_string(cap) + "\n";
            left -= cap;
        }
        // last is declared after the padding and so lies above it, closest to the block among the
        // buffers. The order of the statements matters: the text is stored before show lets the
        // host write, and read only afterwards.
        src += "buf last 16\nfunc main\n  strcopy last \"still here\"\n  show\n  print last\n";
        RecordingHost host;
        // Without a visible pattern an overlap could go unnoticed; with it, damaged text prints as
        // a row of X.
        host.fill = 0x58585858;  // "XXXX"
        const Compiled c = compileSrc(src);
        ASSERT_TRUE(c.ok) << c.err;
        // Taken from the compiled module, because the literals of main come on top of the buffers
        // and make the data larger than size.
        const uint64_t end = 1024 + c.m.data.size();
        // States the layout rule directly, so a wrong page count fails here even if the bytes hit
        // by the host happen not to be printed.
        EXPECT_LE(end, c.m.h.memInitPages * 65536 - 256) << size;
        const Ran r = runSrc(src, &host);
        EXPECT_EQ(r.trap, "");
        EXPECT_EQ(r.out, "still here\n") << "data of " << c.m.data.size() << " bytes";
    }
}

TEST(Run, UiResultsReachThePrograms) {
    // fill stays 0, so the present block holds zeros after its first word. The 17, 16 and 26
    // expected below therefore come from uiResultWord, which answers with the index it is asked
    // for. The scale arrives in thousandths: 1500 prints as 1.500.
    RecordingHost host;
    const Ran r = runSrc(
        "func main\n  out(show)\n  out3(uiscale)\n  out(uiw())\n  out(uih)\n"
        "  out(caret)\n  out(submitted)\n  out(fieldlen(8))\n  out(poll)\n"
        "  out(mousex)\n" +
            std::string(kPrelude),
        &host);
    ASSERT_TRUE(r.compiled) << r.compileErr;
    EXPECT_EQ(r.out, "7\n1.500\n1280\n720\n17\n16\n26\n5\n0\n");
}

// A field's name reads as the text the host wrote into its buffer.
TEST(Run, FieldNameReadsTheHostsText) {
    struct TypingHost : RecordingHost {
        void uiCmd(uint32_t op, uint32_t, uint32_t b, uint32_t, uint32_t, const GuestMem& mem,
                   int32_t) override {
            // For this command b is the address of the field's buffer. The 6 bytes are the five
            // letters and the closing zero, without which print would read on into whatever the
            // buffer held before. The program prints without a show, so the text has to be there
            // as soon as the field statement has run.
            if (op == UI_OP_TEXTFIELD) mem.write(b, "typed", 6);
        }
    } host;
    const Ran r = runSrc("func main\n  field 1 name 32 \"your name\"\n  print name\n", &host);
    ASSERT_TRUE(r.compiled) << r.compileErr;
    EXPECT_EQ(r.out, "typed\n");
}

// Every built-in that reaches the host passes its operands as the words the host receives:
// strings by address, buffers by address and capacity, numbers truncated.
TEST(Run, BuiltinsReachTheHostWithTheirOperands) {
    // The answers are computed from the operands wherever possible, so a swapped or lost operand
    // changes the printed output. Calls whose answer is fixed note their text operands in calls
    // instead.
    struct ServiceHost : RecordingHost {
        std::string calls;
        void note(const std::string& s) { calls += s + "\n"; }
        int fetchStart(const std::string& u, const std::string& d) override {
            // The 11 is the job number that the program keeps in j and hands to the fetch calls
            // after it.
            return note("fetchStart " + u + " " + d), 11;
        }
        int fetchState(int j) const override { return j + 1; }
        // The high half is set on purpose: the program prints 11 for job 11, so only the low 32
        // bits reach it.
        uint64_t fetchGot(int j) const override { return (uint64_t(1) << 32) + j; }
        uint64_t fetchTotal(int) const override { return 99; }
        bool fetchCancel(int j) override { return j == 11; }
        std::string fetchFile(int j) const override { return "file" + std::to_string(j); }
        // The program passes 2.9, which arrives as 2, so the answer is 4.
        int fetchThreads(int n) override { return n * 2; }
        int storeLoad(const std::string& u) override { return note("storeLoad '" + u + "'"), 5; }
        int storeState(int j) const override { return j; }
        int storeCount(int) const override { return 3; }
        std::string storeText(int j, int i, uint32_t f) const override {
            return "t" + std::to_string(j) + std::to_string(i) + std::to_string(f);
        }
        // Puts each operand in its own decimal place: 1, 2, 3 gives 123, and any other order gives
        // another number.
        uint64_t storeNum(int j, int i, uint32_t f) const override { return j * 100 + i * 10 + f; }
        std::string storeReport(int) const override { return "report"; }
        int installStart(const std::string& w) override { return note("install " + w), 4; }
        std::string installOutput(int j) const override { return "out" + std::to_string(j); }
        bool appInstall(const std::string& a) override { return note("appInstall " + a), true; }
        bool appOpen(const std::string& a) override { return note("appOpen " + a), true; }
        bool appInstalled(const std::string& a) const override { return a == "yes"; }
        int imageLoad(const std::string& k) override { return note("imageLoad " + k), 8; }
        int imageState(int h) override { return h + 1; }
        // Handle 8 with the circle flag set gives 81; without the flag it would be 80.
        uint32_t imageId(int h, bool circle) override { return h * 10 + circle; }
        bool dataWrite(const std::string& n, const std::string& t) override {
            return note("dataWrite " + n + "=" + t), true;
        }
        int dataRead(const std::string& n, std::string* out) override {
            *out = "read " + n;
            // The program does not see this 1: dataread yields 9, the length of "read name".
            // fetchfile, in contrast, yields 1 for the five characters of "file7", so the result
            // of such a call has to be looked up per built-in.
            return 1;
        }
        int textWidth(const std::string& t, uint32_t style) override {
            // "abc" counts 30 and the program prints 34, so title is passed as style 4.
            return static_cast<int>(t.size() * 10 + style);
        }
        uint32_t uiToken(uint32_t role) const override { return role + 1000; }
        int scrollOffset(int id) const override { return id * 3; }
    } host;
    const Ran r = runSrc(
        "func main\n"
        "  buf b 16\n"
        "  let j = fetchstart(\"http://x/a\", \"a.bin\")\n"
        "  out(j)\n  out(fetchstate(j))\n  out(fetchgot(j))\n  out(fetchtotal(j))\n"
        "  out(fetchcancel(j))\n  out(fetchfile(7, b))\n  print b\n  out(fetchthreads(2.9))\n"
        "  out(storeload())\n  let k = storeload\n  out(k)\n  out(storeload \"http://s\")\n"
        "  out(storeload(\"http://t\"))\n  out(storestate(6))\n  out(storecount(1))\n"
        "  out(storenum(1, 2, 3))\n  storetext 1, 2, 3, b\n  print b\n"
        "  out(storereport(1, b))\n  print b\n"
        "  out(installstart(\"pkg\"))\n  out(installoutput(4, b))\n  print b\n"
        "  out(appinstall(\"a.qel\"))\n  out(appopen(\"id\"))\n  out(appinstalled(\"yes\"))\n"
        "  out(imgload(\"pic\"))\n  out(imgstate(8))\n  out(imgid(8, 1))\n"
        "  out(datawrite(\"name\", \"text\"))\n  out(dataread(\"name\", b))\n  print b\n"
        "  out(textw(\"abc\", title))\n  out(tcol(5))\n  out(themeColor(6))\n"
        "  out(scrollpos(4))\n" +
            std::string(kPrelude),
        &host);
    ASSERT_TRUE(r.compiled) << r.compileErr;
    EXPECT_EQ(r.trap, "");
    // The order of the notes is checked too, so calls must reach the host in the order of the
    // source, once each.
    EXPECT_EQ(host.calls,
              "fetchStart http://x/a a.bin\nstoreLoad ''\nstoreLoad ''\nstoreLoad 'http://s'\n"
              "storeLoad 'http://t'\ninstall pkg\nappInstall a.qel\nappOpen id\nimageLoad pic\n"
              "dataWrite name=text\n");
    // Texts printed from b stand between the numbers. All these calls share the one buffer, so
    // each print has to follow its call before the next one overwrites the text.
    EXPECT_EQ(r.out,
              "11\n12\n11\n99\n1\n1\nfile7\n4\n5\n5\n5\n5\n6\n3\n123\nt123\n1\nreport\n4\n4\n"
              "out4\n1\n1\n1\n8\n9\n81\n1\n9\nread name\n34\n1005\n1006\n12\n");
}

}  // namespace
