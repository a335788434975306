// qel pack, qel appinfo and qel pack-apk through the real qel program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app_bytes.h"
#include "process.h"
#include "qor/host/app_commands.h"
#include "qor/qelapp/qel_app.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::ProcessResult;
using qel::testing::runProcess;
using qel::testing::TempDir;
using qelapp_test::appContainer;
using qelapp_test::readBytes;
using qelapp_test::writeBytes;
using Env = std::map<std::string, std::optional<std::string>>;

const char* const kPackUsage =
    "usage: qel pack <module.qelb|appdir> [-o out.qel] [--assets DIR] [--name N] [--version V] "
    "[--desc TEXT]\n";

// Runs the program as a child in the given directory, so relative arguments and default outputs
// land in the test's own folder. Another exe can be passed to test how the program looks around
// its own location.
ProcessResult qel(std::vector<std::string> args, const std::string& cwd, const Env& env = {},
                  const std::string& exe = QEL_EXE) {
    args.insert(args.begin(), exe);
    return runProcess(args, env, "", cwd);
}

// The mode is set after writing because creation is subject to the umask and rewriting an existing
// file keeps its old mode. Tests of execute bits and of script lookup depend on the exact value.
void put(const fs::path& p, const std::string& data, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    writeBytes(p.string(), data);
    chmod(p.c_str(), mode);
}

struct App {
    std::string manifest;
    std::vector<qor::qelapp::File> files;
};

// A failed read is reported but does not stop the test, so callers check the number of files
// before indexing.
App readApp(const std::string& path) {
    App a;
    std::string err;
    EXPECT_TRUE(qor::qelapp::read(path, a.manifest, a.files, err)) << err;
    return a;
}

// Plain text search: the expected fragments fix the order of the members and the absence of spaces
// as well as the values.
bool has(const std::string& manifest, const std::string& member) {
    return manifest.find(member) != std::string::npos;
}

TEST(BaseName, LastComponentWithoutExtension) {
    // Just the last dot of the last component starts an extension, and a leading dot does not.
    // Trailing slashes are dropped first, and a backslash is an ordinary character. A path of
    // slashes alone gives "app", while an empty path stays empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"dir/hello.qelb", "hello"},
        {".hidden", ".hidden"},
        {"a.b.c", "a.b"},
        {"x/", "x"},
        {"a.d/noext", "noext"},
        {"win\\p.qel", "win\\p"},
        {"", ""},
        {"d/app//", "app"},
        {"/", "app"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(qor::baseName(in), out) << in;
}

TEST(QelPack, SingleModuleGoesToTheWorkingDirectory) {
    TempDir tmp;
    // Eleven bytes of content, which is the "11 B payload" in the expected line.
    put(tmp.file("dir/hello.qelb"), "QELB-module");
    const ProcessResult r = qel({"pack", tmp.file("dir/hello.qelb")}, tmp.path());
    EXPECT_EQ(r.code, 0) << r.err;
    // The module lies in dir/, yet the output name has no directory: it is built from the base
    // name and lands in the working directory.
    EXPECT_EQ(r.out, "qel pack: " + tmp.file("dir/hello.qelb") +
                         " -> hello.qel (hello 0.1.0, entry=hello.qelb, 1 files, 11 B payload)\n");
    const App a = readApp(tmp.file("hello.qel"));
    EXPECT_TRUE(has(a.manifest,
                    "{\"kind\":\"qelb-app\",\"name\":\"hello\",\"version\":\"0.1.0\","
                    "\"desc\":\"\",\"platform\":\"qelb\",\"entry\":\"hello.qelb\""))
        << a.manifest;
    ASSERT_EQ(a.files.size(), 1u);
    // The stored path drops the source directory, so it equals the entry named in the manifest.
    EXPECT_EQ(a.files[0].path, "hello.qelb");
    EXPECT_EQ(a.files[0].mode, 0644u);
}

TEST(QelPack, SingleNativeProgramKeepsItsExecuteBits) {
    TempDir tmp;
    // The content lacks the 0x7F byte of a real ELF header, yet the manifest must say linux, so
    // this case does not depend on a genuine binary.
    put(tmp.file("tool"), "ELF", 0755);
    ASSERT_EQ(
        qel({"pack", "tool", "-o", "t.qel", "--version", "3", "--desc", "d"}, tmp.path()).code, 0);
    const App a = readApp(tmp.file("t.qel"));
    EXPECT_TRUE(has(a.manifest,
                    "\"kind\":\"flutter-app\",\"name\":\"tool\",\"version\":\"3\","
                    "\"desc\":\"d\",\"platform\":\"linux\",\"entry\":\"tool\""))
        << a.manifest;
    ASSERT_EQ(a.files.size(), 1u);
    EXPECT_EQ(a.files[0].mode, 0755u);
}

TEST(QelPack, DirectoryWithAssets) {
    TempDir tmp;
    // The two trees collide twice, with different outcomes. The assets' main.qelb is left out
    // because that path is the entry, while both copies of lib/x are kept. The payload is
    // therefore MAIN 4 + X 1 + PNG 3 + X2 2 = 10 bytes in 4 files.
    put(tmp.file("app/main.qelb"), "MAIN");
    put(tmp.file("app/lib/x"), "X");
    put(tmp.file("assets/main.qelb"), "SHADOW");
    put(tmp.file("assets/img/logo.png"), "PNG");
    put(tmp.file("assets/lib/x"), "X2");
    const ProcessResult r =
        qel({"pack", "app", "--assets", "assets", "--name", "Demo App", "-o", "d.qel"}, tmp.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "qel pack: app -> d.qel (Demo App 0.1.0, entry=main.qelb, 4 files, 10 B payload)\n");
    const App a = readApp(tmp.file("d.qel"));
    std::vector<std::string> got;
    // Joining path and content shows which copy was stored and in what order: files are sorted by
    // path, and for equal paths the app's copy precedes the one from assets.
    for (const auto& f : a.files)
        got.push_back(f.path + "=" + std::string(f.data.begin(), f.data.end()));
    EXPECT_EQ(got, (std::vector<std::string>{"img/logo.png=PNG", "lib/x=X", "lib/x=X2",
                                             "main.qelb=MAIN"}));
}

TEST(QelPack, CommandLineErrors) {
    TempDir tmp;
    put(tmp.file("m.qelb"), "M");
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int code;
    };
    // Faulty command lines exit with 2, failures of the work itself with 1. The first argument
    // after pack is taken as the module unless it is -o, so a lone "--name" is a file that cannot
    // be read; after a module, "--name" without its value is an unknown option.
    const std::vector<Case> cases = {
        {{"pack"}, kPackUsage, 2},
        {{"pack", "-o", "x.qel"}, kPackUsage, 2},
        {{"pack", "m.qelb", "other"}, "qel pack: unknown option 'other'\n", 2},
        {{"pack", "m.qelb", "--name"}, "qel pack: unknown option '--name'\n", 2},
        {{"pack", "--name"}, "qel pack: cannot read --name\n", 1},
        {{"pack", "missing.qelb"}, "qel pack: cannot read missing.qelb\n", 1},
        {{"pack", "m.qelb", "--assets", "nodir"},
         "qel pack: assets: 'nodir' is not a directory\n",
         1},
        {{"pack", "m.qelb", "-o", "no/such/dir.qel"},
         "qel pack: cannot create no/such/dir.qel\n",
         1},
        {{"pack", "a..b.qelb"}, "qel pack: cannot read a..b.qelb\n", 1},
    };
    for (const Case& c : cases) {
        const ProcessResult r = qel(c.args, tmp.path());
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
    }
    // The same command failed above because the file was missing. Now that it exists the path rule
    // answers instead, which shows that reading comes before the check of the stored name.
    put(tmp.file("a..b.qelb"), "M");
    const ProcessResult r = qel({"pack", "a..b.qelb"}, tmp.path());
    EXPECT_EQ(r.err, "qel pack: path not allowed in an app container: a..b.qelb\n");
    EXPECT_EQ(r.code, 1);
}

TEST(QelAppInfo, Summary) {
    TempDir tmp;
    put(tmp.file("app/main.qelb"), "1234");
    put(tmp.file("app/data"), "56");
    // Without -o the output takes the directory's name, hence app.qel in the next call.
    ASSERT_EQ(qel({"pack", "app", "--desc", "two files", "--version", "1.2"}, tmp.path()).code, 0);
    const ProcessResult r = qel({"appinfo", "app.qel"}, tmp.path());
    EXPECT_EQ(r.code, 0) << r.err;
    // Payload is the sum of the file contents, 4 + 2 = 6, while size is the whole container on
    // disk with its header, manifest and index. The size is read from the file so that layout
    // padding need not be repeated here.
    EXPECT_EQ(r.out,
              "name:     app\n"
              "version:  1.2\n"
              "kind:     qelb-app\n"
              "platform: qelb\n"
              "entry:    main.qelb\n"
              "desc:     two files\n"
              "files:    2\n"
              "payload:  6\n"
              "size:     " +
                  std::to_string(fs::file_size(tmp.file("app.qel"))) + "\n");
    const ProcessResult raw = qel({"appinfo", "--json", "app.qel"}, tmp.path());
    // With --json the manifest text is printed as stored, plus one newline, and the summary is
    // left out.
    EXPECT_EQ(raw.out, readApp(tmp.file("app.qel")).manifest + "\n");
}

TEST(QelAppInfo, ManifestsOfEveryShape) {
    TempDir tmp;
    // A member of the wrong type prints as empty, as kind 7 does here, and so do the absent
    // version, platform and entry. An absent desc drops its whole line.
    writeBytes(tmp.file("odd.qel"),
               appContainer("{\"kind\":7,\"name\":\"n\"}", "ab", "644 0 2 f\n"));
    ProcessResult r = qel({"appinfo", "odd.qel"}, tmp.path());
    EXPECT_EQ(r.out,
              "name:     n\nversion:  \nkind:     \nplatform: \nentry:    \nfiles:    1\n"
              "payload:  2\nsize:     " +
                  std::to_string(fs::file_size(tmp.file("odd.qel"))) + "\n");
    writeBytes(tmp.file("nokind.qel"), appContainer("{}", "", ""));
    // An absent kind prints "app", unlike the wrongly typed one above. The 40 characters are three
    // full lines of 11, 11 and 14 plus the first four letters of "platform".
    EXPECT_EQ(qel({"appinfo", "nokind.qel"}, tmp.path()).out.substr(0, 40),
              "name:     \nversion:  \nkind:     app\nplat");

    // The raw output does not parse the manifest, so text that is no JSON passes with --json and
    // fails without it. The failing run must also leave stdout empty, with no half summary.
    writeBytes(tmp.file("text.qel"), appContainer("not json", "", ""));
    r = qel({"appinfo", "text.qel", "--json"}, tmp.path());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "not json\n");
    r = qel({"appinfo", "text.qel"}, tmp.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel appinfo: text.qel carries no manifest object\n");
    EXPECT_EQ(r.out, "");

    // Valid JSON is not enough: the top level has to be an object.
    writeBytes(tmp.file("array.qel"), appContainer("[1]", "", ""));
    EXPECT_EQ(qel({"appinfo", "array.qel"}, tmp.path()).err,
              "qel appinfo: array.qel carries no manifest object\n");
}

TEST(QelAppInfo, CommandLineErrors) {
    TempDir tmp;
    // A container with sections of types 1 and 5 and none of the types 13 to 15 that appContainer
    // writes, so the refusal is about the missing sections and not about a broken file.
    writeBytes(tmp.file("model.qel"), qelapp_test::container({{1, "meta"}, {5, "w"}}));
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int code;
    };
    // A lone "--json" is a flag and not a file name, so it gets the usage text, as does no
    // argument at all.
    const std::vector<Case> cases = {
        {{"appinfo"}, "usage: qel appinfo <app.qel> [--json]\n", 2},
        {{"appinfo", "--json"}, "usage: qel appinfo <app.qel> [--json]\n", 2},
        {{"appinfo", "a.qel", "b.qel"}, "qel appinfo: unknown argument 'b.qel'\n", 2},
        {{"appinfo", "missing.qel"}, "qel appinfo: cannot read missing.qel\n", 1},
        {{"appinfo", "model.qel"},
         "qel appinfo: not an app container (no AppPayload/AppIndex)\n",
         1},
    };
    for (const Case& c : cases) {
        const ProcessResult r = qel(c.args, tmp.path());
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
    }
}

// A packaging script that writes its name and then each argument in brackets to a record file.
void recorder(const fs::path& p, const std::string& id, int exitCode = 0) {
    // Appends, so several runs collect in call order in the file named by $REC; id "env" with
    // arguments a and b gives the line "env[a][b]". The brackets make an argument that was split
    // or joined visible. The id goes into the script unquoted and must be a plain word.
    put(p,
        "#!/bin/sh\nprintf '%s' " + id +
            " >> \"$REC\"\nfor a in \"$@\"; do printf '[%s]' \"$a\" "
            ">> \"$REC\"; done\necho >> \"$REC\"\nexit " +
            std::to_string(exitCode) + "\n",
        0755);
}

TEST(QelPackApk, RunsTheScriptWithEachArgumentAsOneWord) {
    TempDir tmp;
    recorder(tmp.file("rec.sh"), "env");
    const Env env = {{"QEL_APK_SCRIPT", tmp.file("rec.sh")}, {"REC", tmp.file("calls")}};
    struct Case {
        std::vector<std::string> args;
        std::string recorded;
    };
    // The default output is cut at the last dot of the whole path, even one in a directory name:
    // "release.1/app" gives "release.apk". Quotes, $HOME and backticks must arrive unexpanded as
    // one word. When an option is repeated the last value counts, so just q is passed on.
    const std::vector<Case> cases = {
        {{"app.qel"}, "[app.qel][app.apk]"},
        {{"release.1/app"}, "[release.1/app][release.apk]"},
        {{"noext"}, "[noext][noext.apk]"},
        {{"a b.qel", "-o", "out dir/x.apk", "--name", "it's $HOME `x` \"q\"", "--package",
          "com.example.demo"},
         "[a b.qel][out dir/x.apk][--name][it's $HOME `x` \"q\"][--package][com.example.demo]"},
        {{"app.qel", "--package", "p", "--out", "o.apk", "--package", "q"},
         "[app.qel][o.apk][--package][q]"},
    };
    std::string expected;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"pack-apk"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = qel(args, tmp.path(), env);
        EXPECT_EQ(r.code, 0) << r.err;
        expected += "env" + c.recorded + "\n";
    }
    // Compared once after all runs, so a call that is missing, doubled or out of order fails the
    // test as well.
    EXPECT_EQ(readBytes(tmp.file("calls")), expected);
}

TEST(QelPackApk, CommandLineErrorsAndFailingScript) {
    TempDir tmp;
    // The script exits with 3, but the last case below expects 1: the program reports failure
    // without passing the script's own code on.
    recorder(tmp.file("fail.sh"), "fail", 3);
    const Env env = {{"QEL_APK_SCRIPT", tmp.file("fail.sh")}, {"REC", tmp.file("calls")}};
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int code;
    };
    // An -o without a value exits with 2 and prints nothing on stderr. The last case is a correct
    // command line whose failure comes from the script.
    const std::vector<Case> cases = {
        {{"pack-apk"},
         "usage: qel pack-apk <app.qel> [-o out.apk] [--name N] [--package com.example.app]\n"
         "  wrap an QELB .qel into an Android APK (arm64-v8a + x86_64)\n",
         2},
        {{"pack-apk", "a.qel", "-o"}, "", 2},
        {{"pack-apk", "a.qel", "b.qel"}, "qel pack-apk: unknown option 'b.qel'\n", 2},
        {{"pack-apk", "a.qel", "--name", "n", "--force", "x"},
         "qel pack-apk: unknown option '--force'\n",
         2},
        {{"pack-apk", "a.qel"}, "", 1},
    };
    for (const Case& c : cases) {
        const ProcessResult r = qel(c.args, tmp.path(), env);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
    }
    // One line for five commands: the four bad command lines were refused before the script was
    // started.
    EXPECT_EQ(readBytes(tmp.file("calls")), "fail[a.qel][a.apk]\n");
}

// The search order: $QEL_APK_SCRIPT, then beside the program, its ../scripts and ../../scripts,
// then ./scripts; a candidate that is not executable is passed over. A copy of qel in
// root/a/b makes every candidate a path of the test's own.
TEST(QelPackApk, FindsTheScriptInOrder) {
    TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "a/b");
    fs::create_directories(root / "cwd");
    // Two levels down, so that ../scripts is root/a/scripts and ../../scripts is root/scripts,
    // both inside the temporary directory.
    const fs::path exe = root / "a/b/qel";
    fs::copy_file(QEL_EXE, exe);
    const Env base = {{"QEL_APK_SCRIPT", std::nullopt}, {"REC", (root / "calls").string()}};
    // Runs the copy and not QEL_EXE, since the search starts from the place of the running
    // program; the separate working directory keeps ./scripts apart from the other candidates.
    auto run = [&](Env env) {
        return qel({"pack-apk", "x.qel"}, (root / "cwd").string(), env, exe.string());
    };

    ProcessResult r = run(base);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "qel pack-apk: no build-apk.sh beside qel or in scripts/: set QEL_APK_SCRIPT to the "
              "APK build script\n");
    // A variable that names an unusable file gets its own message with the path and the system's
    // reason, not the general one about the search.
    Env missing = base;
    missing["QEL_APK_SCRIPT"] = (root / "nonexistent.sh").string();
    r = run(missing);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel pack-apk: QEL_APK_SCRIPT is set to " +
                         (root / "nonexistent.sh").string() +
                         ", which is not an executable file (No such file or directory)\n");

    // Listed from last choice to first. Earlier scripts stay in place, so each new one has to win
    // over all those before it; in the opposite order the first would win each time and prove
    // nothing.
    const std::vector<std::pair<fs::path, std::string>> candidates = {
        {root / "cwd/scripts/build-apk.sh", "cwd"},
        {root / "scripts/build-apk.sh", "up2"},
        {root / "a/scripts/build-apk.sh", "up1"},
        {root / "a/b/build-apk.sh", "beside"},
    };
    std::string expected, previous;
    for (const auto& [path, id] : candidates) {
        put(path, "#!/bin/sh\nexit 9\n", 0644);  // not executable: passed over
        r = run(base);
        // In the first round there is nothing to fall back on, so the run fails. Later the script
        // of the round before must run although a better placed file exists without execute
        // permission.
        EXPECT_EQ(r.code, previous.empty() ? 1 : 0) << id;
        if (!previous.empty()) expected += previous + "[x.qel][x.apk]\n";
        // Replaces the file just passed over with an executable one at the same path, so the mode
        // and content change but the location does not.
        recorder(path, id);
        r = run(base);
        EXPECT_EQ(r.code, 0) << id << ": " << r.err;
        // After the four rounds the record reads cwd, cwd, up2, up2, up1, up1, beside: each script
        // but the last runs once as the winner and once as the fallback.
        expected += id + "[x.qel][x.apk]\n";
        previous = id;
    }
    // An empty value counts as not set: the search goes on and finds the script beside the
    // program, instead of failing as the nonexistent path did.
    Env emptyVar = base;
    emptyVar["QEL_APK_SCRIPT"] = "";
    EXPECT_EQ(run(emptyVar).code, 0);
    expected += "beside[x.qel][x.apk]\n";
    // All four candidates are still present and executable, so a run of this script shows that the
    // variable outranks them.
    recorder(root / "own.sh", "own");
    Env named = base;
    named["QEL_APK_SCRIPT"] = (root / "own.sh").string();
    EXPECT_EQ(run(named).code, 0);
    expected += "own[x.qel][x.apk]\n";
    // The script names in the record, not the exit codes, prove which candidate ran, as the
    // recording scripts all exit with 0.
    EXPECT_EQ(readBytes((root / "calls").string()), expected);
}

}  // namespace
