// qel_qelc and `qel run` as programs: arguments, input kinds, written modules, runs, messages
// and exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qor/qelb/assembler.h"
#include "qor/qelb/disassembler.h"
#include "qor/qelb/module_io.h"
#include "qor/qels/compiler.h"

// After the module headers: fcntl.h defines O_TRUNC, also the name of an opcode.
#include "../common/process.h"
#include "../common/temp_dir.h"

namespace {

using qel::testing::ProcessResult;
using qel::testing::runProcess;
using qel::testing::TempDir;

const char kHello[] = "func main\n  print \"hello\"\n  exit 3\n";

// Prints its second argument and exits with the argument count.
const char kArgsAsm[] =
    "QELB entry=0 mem=1\n"
    "func 0 main params=0 rets=0 slots=8\n"
    "  const.i32 a=0 bits=0\n"
    "  const.i32 a=1 bits=16\n"
    "  const.i32 a=2 bits=64\n"
    "  syscall a=3 b=4294967295 c=0\n"
    "  load.i32 a=3 b=1 c=4\n"
    "  const.i32 a=4 bits=1\n"
    "  mov.i32 a=5 b=3\n"
    "  const.i32 a=6 bits=0\n"
    "  syscall a=1 b=4294967295 c=4\n"
    "  load.i32 a=7 b=0 c=0\n"
    "  syscall a=0 b=4294967295 c=7\n";

std::string write(const TempDir& d, const std::string& name, const std::string& text) {
    const std::string p = d.file(name);
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ProcessResult qelc(std::vector<std::string> args,
                   const std::map<std::string, std::optional<std::string>>& env = {}) {
    args.insert(args.begin(), QEL_QELC_EXE);
    return runProcess(args, env);
}

std::string assembled(const std::string& path, size_t bytes) {
    return "qel_qelc: " + path + " -> " + std::to_string(bytes) + " bytes QELB (assembled)\n";
}

TEST(Qelc, UsageAndArguments) {
    ProcessResult r = qelc({});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "usage: qel_qelc <in.qels|in.qela|in.qelb> [-o <out.qelb>] [--disasm] [-v] [--run f] "
              "[args]\n");
    r = qelc({"-v"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "");
    TempDir d;
    const std::string src = write(d, "p.qels", kHello);
    // An unknown option before the input is refused, not taken as the output path.
    r = qelc({"-x", src});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "qel_qelc: unknown option -x\n");
    r = qelc({"--run"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "qel_qelc: --run needs a value\n");
    EXPECT_FALSE(std::ifstream(d.file("-x")).good());
}

TEST(Qelc, ReadAndWriteFailures) {
    TempDir d;
    ProcessResult r = qelc({d.file("missing.qels")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel_qelc: cannot read " + d.file("missing.qels") + "\n");
    r = qelc({d.path()});  // a directory opens, but does not read
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel_qelc: cannot read " + d.path() + "\n");
    const std::string src = write(d, "p.qels", kHello);
    r = qelc({src, "-o", d.file("no/such/dir.qelb")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("qel_qelc: cannot write " + d.file("no/such/dir.qelb") + "\n"),
              std::string::npos);
    r = qelc({src, "-o", "/dev/full"});  // opens, but the bytes do not fit
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("qel_qelc: cannot write /dev/full\n"), std::string::npos);
}

// A write that fails part way (here under a file-size limit, with the signal it raises
// ignored) leaves no partial module and the module already at the destination unchanged.
TEST(Qelc, FailedWriteLeavesTheDestinationAsItWas) {
    TempDir d;
    std::string big = "func main\n";
    for (int i = 0; i < 4000; ++i)
        big += "  print \"line " + std::to_string(i) + " of a long run\"\n";
    const std::string src = write(d, "big.qels", big + "  exit 0\n");
    const std::string out = write(d, "out.qelb", "the previous module");
    ProcessResult r = runProcess({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 16; exec \"$0\" \"$@\"",
                                  QEL_QELC_EXE, src, "-o", out});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("qel_qelc: cannot write " + out + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(out), "the previous module");
    EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
    // Without the limit the same module is written in full.
    r = qelc({src, "-o", out});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_GT(std::filesystem::file_size(out), 16u * 1024);
}

TEST(Qelc, CompileErrorIsOneLine) {
    TempDir d;
    const std::string src = write(d, "bad.qels", "func main\n  print \"a\"\n  x = 1\n");
    const ProcessResult r = qelc({src});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qel_qelc: line 3: unknown variable 'x'\n");
    EXPECT_EQ(qelc({write(d, "empty.qels", "")}).err, "qel_qelc: no func in the source\n");
}

// A source compiles and runs; with -o it is written and not run, and the written module runs
// through qel_qelc and `qel run` alike.
TEST(Qelc, CompileWriteAndRun) {
    TempDir d;
    const std::string src = write(d, "p.qels", kHello);
    qor::qelb::Module m;
    std::string err;
    ASSERT_TRUE(qor::qels::compile(kHello, m, err)) << err;
    const std::vector<uint8_t> image = qor::qelb::writeModule(m);

    ProcessResult r = qelc({src});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_EQ(r.err, assembled(src, image.size()) + "[exit 3]\n");

    const std::string out = d.file("p.qelb");
    r = qelc({src, "-o", out});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, assembled(src, image.size()));
    EXPECT_EQ(readFile(out), std::string(image.begin(), image.end()));

    r = qelc({out});  // a binary module runs as it is
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_EQ(r.err, "[exit 3]\n");

    r = runProcess({QEL_EXE, "run", out});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_EQ(r.err, "");

    r = qelc({"-o", d.file("q.qelb"), "--run", "main", src});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_EQ(readFile(d.file("q.qelb")), readFile(out));
}

TEST(Qelc, Disassembly) {
    TempDir d;
    const std::string src = write(d, "p.qels", kHello);
    qor::qelb::Module m;
    std::string err;
    ASSERT_TRUE(qor::qels::compile(kHello, m, err));
    const std::string dis = qor::qelb::disassemble(m);
    ProcessResult r = qelc({"--disasm", src});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, dis);
    r = qelc({src, "-v"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, dis + "hello\n");
}

TEST(Qelc, InputKinds) {
    TempDir d;
    // Assembly text; the run name and the guest arguments reach the program.
    const std::string text = write(d, "args.txt", kArgsAsm);
    ProcessResult r = qelc({text, "--run", "main", "first", "-dash"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "first");
    r = qelc({text});
    EXPECT_EQ(r.code, 1);  // only the program name: argument 1 reads as nothing
    // Under 64 bytes, the magic starts assembly text.
    const std::string small = "QELB\nfunc 0 main params=0 rets=0 slots=2\n  ret a=4294967295\n";
    ASSERT_LT(small.size(), 64u);
    qor::qelb::Module m;
    std::string err;
    ASSERT_TRUE(qor::qelb::assemble(small, m, err)) << err;
    r = qelc({write(d, "small", small)});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, assembled(d.file("small"), qor::qelb::writeModule(m).size()) + "[exit 0]\n");
    // 64 bytes or more with another version: assembly text too, not a module.
    std::string v2 = "QELB";
    v2 += std::string("\x02\0\0\0", 4) + std::string(56, '\0');
    r = qelc({write(d, "v2.qelb", v2)});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel_qelc: no functions in input\n");
    // A module whose layout does not read.
    std::string bad = "QELB";
    bad += std::string("\x01\0\0\0", 4) + std::string(56, '\xff');
    r = qelc({write(d, "bad.qelb", bad)});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("qel_qelc: qelb: ", 0), 0u) << r.err;
}

TEST(Qelc, StepLimit) {
    TempDir d;
    const std::string loop = write(d, "loop.qels", "func main\n  while 1\n    pump\n");
    ProcessResult r = qelc({loop}, {{"QEL_STEPS", "5000"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("qel_qelc: qelb trap: step limit reached\n"), std::string::npos);
    const std::string counted =
        write(d, "count.qels", "func main\n  loop i from 0 to 5000\n    pump\n  exit 7\n");
    for (const char* v : {"0", "-5", "text"}) {
        r = qelc({counted}, {{"QEL_STEPS", v}});
        EXPECT_EQ(r.code, 7) << v;
    }
    r = qelc({counted}, {{"QEL_STEPS", "1000"}});
    EXPECT_EQ(r.code, 1);
}

// An exit code that a process status cannot hold is a failure, never wrapped into success.
TEST(Qelc, ExitCodesOutsideTheStatusRange) {
    TempDir d;
    for (const auto& [code, shown] :
         {std::pair{"256", "256"}, {"-1", "-1"}, {"1e10", "-2147483648"}}) {
        const std::string src = write(d, "x.qels", std::string("func main\n  exit ") + code + "\n");
        ProcessResult r = qelc({src});
        EXPECT_EQ(r.code, 1) << code;
        EXPECT_NE(r.err.find(std::string("[exit ") + shown + "]\nqel_qelc: exit code " + shown +
                             " is outside 0..255\n"),
                  std::string::npos)
            << r.err;
        ASSERT_EQ(qelc({src, "-o", d.file("x.qelb")}).code, 0);
        r = runProcess({QEL_EXE, "run", d.file("x.qelb")});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err,
                  "qel run: " + d.file("x.qelb") + ": exit code " + shown + " is outside 0..255\n");
    }
    EXPECT_EQ(qelc({write(d, "y.qels", "func main\n  exit 255\n")}).code, 255);
}

TEST(QelRun, ModulesAndAssemblyText) {
    TempDir d;
    // Assembly text runs whatever the file is called.
    ProcessResult r = runProcess({QEL_EXE, "run", write(d, "a.qela", kArgsAsm), "x"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "x");
    r = runProcess({QEL_EXE, "run", write(d, "b.qelb", kArgsAsm), "y", "z"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "y");
    r = runProcess({QEL_EXE, "run", write(d, "c.qelb", "hello")});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "qel run: " + d.file("c.qelb") + " is neither QELB bytecode nor QELA text\n");
    r = runProcess({QEL_EXE, "run", d.file("none.qelb")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel run: cannot open " + d.file("none.qelb") + "\n");
    const std::string trap =
        write(d, "t.qels", "func main\n  let xs = [\"a\"]\n  print xs[100000000]\n");
    ASSERT_EQ(qelc({trap, "-o", d.file("t.qelb")}).code, 0);
    r = runProcess({QEL_EXE, "run", d.file("t.qelb")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(
        r.err.rfind("qel run: " + d.file("t.qelb") + ": qelb trap: memory access out of bounds", 0),
        0u)
        << r.err;
}

}  // namespace
