// The C/C++ path: sources compiled for wasm32-wasi with Debian's clang (real objects and a real
// module, then the refusal), and with a stand-in compiler the exact command lines, the order of
// the sources, failures and the link retry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_env.h"

namespace build_test {
namespace {

const char* const kRefusal =
    "C/C++ sources are no longer accepted: build QELB from .qela text (qel_qelc app.qela -o "
    "app.qelb)";

// Compares the first four bytes with the wasm magic. The explicit length 4 matters because the
// literal starts with a NUL: without it the std::string would be empty and a real module would
// compare unequal. Text shorter than four bytes just compares unequal, since position 0 is valid
// even in an empty string.
bool isWasm(const std::string& path) {
    return readText(path).compare(0, 4, std::string("\0asm", 4)) == 0;
}

TEST_F(BuildTest, RealCompilerBuildsTheModuleThenRefusesIt) {
    const std::string dir = root + "/proj";
    writeText(dir + "/main.c", "#include <stdio.h>\nint main(void) { puts(\"hi\"); return 0; }\n");
    writeText(dir + "/lib/util.cpp",
              "#include <string>\nint util() { return int(std::string(\"ab\").size()); }\n");
    // These three files cannot compile, so picking up any of them would fail the build as well as
    // change the count of 2. They cover two skipped directories and an upper-case extension that
    // does not count as a source.
    writeText(dir + "/build/gen.cpp", "this is not C++\n");
    writeText(dir + "/dist/x.c", "nor this\n");
    writeText(dir + "/README.CPP", "nor this\n");
    const ProcessResult p = build({"proj"});
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.out, "compiling 2 source file(s) -> proj/.qel-build/app.wasm\n");
    EXPECT_NE(p.err.find(std::string("qel-build-dev: ") + kRefusal + "\n" + kFailed),
              std::string::npos)
        << p.err;
    EXPECT_TRUE(isWasm(dir + "/.qel-build/app.wasm"));
    EXPECT_TRUE(fs::exists(dir + "/.qel-build/src0.o"));  // lib/util.cpp
    EXPECT_TRUE(fs::exists(dir + "/.qel-build/src1.o"));  // main.c
    EXPECT_FALSE(fs::exists(root + "/proj.qel"));

    // C++ exceptions with the ABI library.
    writeText(dir + "/lib/util.cpp",
              "#include <stdexcept>\nint util() { try { throw std::runtime_error(\"x\"); } "
              "catch (...) { return 1; } }\n");
    // By default C++ sources get -fno-exceptions, under which the throw and catch above would not
    // compile. Exit code 1 is still expected, because the refusal follows a successful link too.
    EXPECT_EQ(build({"proj", "--exceptions"}).code, 1);
    EXPECT_TRUE(isWasm(dir + "/.qel-build/app.wasm"));
}

// Source and directory names that a shell or the compiler would read as syntax: a project
// directory beginning with '@' would make its sources response files of options.
TEST_F(BuildTest, RealCompilerTakesAnyNameAsAPath) {
    const std::vector<std::string> names = {
        "$(touch MARK)", "`touch MARK`", "a;touch MARK", "q'u\"o", "back\\", "@rsp", "-x"};
    for (const std::string& name : names) {
        // The directory is passed to the build as an argument of its own, where a leading '-'
        // would look like an option, so "-x" becomes "p-x". The source inside is still called
        // "-x.c".
        const std::string dir = root + "/" + (name[0] == '-' ? "p" + name : name);
        fs::remove_all(dir);
        writeText(dir + "/" + name + ".c", "int main(void) { return 0; }\n");
        writeText(root + "/inc " + name + "/h.h", "#define H 1\n");
        // Cuts off root and the separator, so "@rsp" is passed as just that. An absolute path
        // would hide the leading '@' that this case is about.
        const std::string rel = dir.substr(root.size() + 1);
        const ProcessResult p = build({rel, "-I", root + "/inc " + name});
        EXPECT_NE(p.err.find(kRefusal), std::string::npos) << name << "\n" << p.err;
        EXPECT_TRUE(isWasm(dir + "/.qel-build/app.wasm")) << name;
        // A command hidden in a name would create MARK in its working directory, so both the root,
        // where the compiler runs, and the project are checked.
        EXPECT_FALSE(fs::exists(root + "/MARK")) << name;
        EXPECT_FALSE(fs::exists(dir + "/MARK")) << name;
    }
}

TEST_F(BuildTest, CommandLinesOfCompileAndLink) {
    const std::string dir = root + "/proj";
    // The first five are sources, written out of order so that the expected order cannot come from
    // creation order. The other five lie in skipped directories, and sub/build shows that skipping
    // also applies below the top level.
    for (const char* f : {"b.cpp", "a.cc", "sub/c.cxx", "main.c", "x.c++", "node_modules/n.c",
                          ".git/g.c", ".dart_tool/d.c", ".qel-build/q.c", "sub/build/s.c"})
        writeText(dir + "/" + f, "\n");
    env["QEL_CLANG"] = clang;
    // The leading "./" is part of the expected paths: it keeps a project name starting with '@' or
    // '-' from being the first character of a compiler argument.
    const std::string work = "./proj/.qel-build/";
    struct Row {
        Args options;
        Args compileFlags;  // after the target and sysroot
        Args cFlags;        // the same for main.c
        Args linkTail;      // after the objects and -o app.wasm
    };
    // The second row shows that "-I DIR" and "--include=DIR" both arrive as one joined -I
    // argument, space included. The third shows that --exceptions drops both -fno flags and adds
    // -lc++abi to the link alone.
    const Row rows[] = {
        {{}, {"-O2", "-fno-exceptions", "-fno-rtti"}, {"-O2"}, {}},
        {{"--debug", "-I", "inc one", "--include=/i2"},
         {"-O0", "-g", "-fno-exceptions", "-fno-rtti", "-Iinc one", "-I/i2"},
         {"-O0", "-g", "-Iinc one", "-I/i2"},
         {}},
        {{"--exceptions", "--sysroot", "/opt/wasi"}, {"-O2"}, {"-O2"}, {"-lc++abi"}},
    };
    for (const Row& r : rows) {
        fs::remove(log);
        Args args = {"proj"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        const ProcessResult p = build(args);
        EXPECT_EQ(p.code, 1);
        const std::vector<Call> c = calls();
        const std::vector<std::string> order = {"a.cc", "b.cpp", "main.c", "sub/c.cxx", "x.c++"};
        // One call per source plus the link, 6 in total. It is an assertion because the loop below
        // indexes c by source number.
        ASSERT_EQ(c.size(), order.size() + 1) << p.out;
        // The size test guards the index for the row without options. In the second row options[1]
        // is "-I", so it keeps the default /usr.
        const std::string sysroot = r.options.size() > 2 && r.options[1] == "--sysroot"
                                        ? "--sysroot=/opt/wasi"
                                        : "--sysroot=/usr";
        for (size_t i = 0; i < order.size(); ++i) {
            Args want = {"--target=wasm32-wasi", sysroot};
            const Args& flags = order[i] == "main.c" ? r.cFlags : r.compileFlags;
            want.insert(want.end(), flags.begin(), flags.end());
            want.insert(want.end(), {"-c", "./proj/" + order[i], "-o",
                                     work + "src" + std::to_string(i) + ".o"});
            EXPECT_EQ(c[i].args, want) << order[i];
            EXPECT_EQ(c[i].cwd, root);
        }
        // The link repeats only the optimization and debug flags, so the second row links with -O0
        // -g and without its include paths. Objects follow in source order, and libraries come
        // after the output name.
        Args link = {"--target=wasm32-wasi", sysroot};
        for (const std::string& f : r.compileFlags)
            if (f == "-O2" || f == "-O0" || f == "-g") link.push_back(f);
        for (size_t i = 0; i < order.size(); ++i)
            link.push_back(work + "src" + std::to_string(i) + ".o");
        link.insert(link.end(), {"-o", work + "app.wasm"});
        link.insert(link.end(), r.linkTail.begin(), r.linkTail.end());
        EXPECT_EQ(c.back().args, link);
        EXPECT_NE(p.err.find(kRefusal), std::string::npos);
    }
}

TEST_F(BuildTest, CompileAndLinkFailures) {
    const std::string dir = root + "/proj";
    writeText(dir + "/a.cpp", "\n");
    writeText(dir + "/b.cpp", "\n");
    env["QEL_CLANG"] = clang;

    // The second source fails: nothing after it runs, the first object stays.
    ProcessResult p = build({"proj"}, {{"FAKE_FAIL", "b.cpp"}, {"FAKE_RC", "7"}});
    EXPECT_EQ(p.code, 1);
    EXPECT_NE(p.err.find("qel-build-dev: compile failed (7): proj/b.cpp\n"), std::string::npos)
        << p.err;
    // One call for a.cpp and one for b.cpp; a third would mean that the link ran despite the
    // failure.
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_TRUE(fs::exists(dir + "/.qel-build/src0.o"));
    EXPECT_EQ(p.err.find(kRefusal), std::string::npos);

    // A failing link with the exception library is retried once without it.
    fs::remove(log);
    p = build({"proj", "--exceptions"}, {{"FAKE_FAIL", "-lc++abi"}});
    EXPECT_NE(p.out.find("link failed, retrying without C++ exceptions\n"), std::string::npos);
    std::vector<Call> c = calls();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[2].args.back(), "-lc++abi");
    EXPECT_EQ(c[3].args.back(), "./proj/.qel-build/app.wasm");
    EXPECT_NE(p.err.find(kRefusal), std::string::npos);

    fs::remove(log);
    p = build({"proj", "--exceptions"}, {{"FAKE_FAIL", "app.wasm"}, {"FAKE_RC", "9"}});
    // Both links name app.wasm, so the retry fails as well: 2 compiles and 2 links, with no third
    // attempt.
    EXPECT_EQ(calls().size(), 4u);
    EXPECT_NE(p.err.find("qel-build-dev: link failed (9)\n"), std::string::npos) << p.err;

    fs::remove(log);
    p = build({"proj"}, {{"FAKE_FAIL", "app.wasm"}, {"FAKE_RC", "9"}});
    // Without --exceptions there is nothing to leave out, so the count is 2 compiles and 1 link.
    EXPECT_EQ(calls().size(), 3u);
    EXPECT_EQ(p.out.find("retrying"), std::string::npos);
    EXPECT_NE(p.err.find("qel-build-dev: link failed (9)\n"), std::string::npos);

    // A compiler that cannot be started is named, with the variable that chooses it.
    p = build({"proj"}, {{"QEL_CLANG", root + "/no-such-cc"}});
    EXPECT_NE(p.err.find("qel-build-dev: cannot run '" + root +
                         "/no-such-cc': No such file or directory; install it or set QEL_CLANG "
                         "to its path\n"),
              std::string::npos)
        << p.err;
    // 127 is the usual status for a command that could not be run; it must not also be reported as
    // if the compiler had started and failed.
    EXPECT_EQ(p.err.find("failed (127)"), std::string::npos) << p.err;

    // The project directory exists, but its only source is in the skipped build/, which must count
    // as having no sources at all.
    fs::remove_all(dir);
    fs::create_directories(dir + "/build");
    writeText(dir + "/build/x.cpp", "\n");
    p = build({"proj"});
    EXPECT_NE(p.err.find("qel-build-dev: no C/C++ sources under proj\n"), std::string::npos);
}

}  // namespace
}  // namespace build_test
