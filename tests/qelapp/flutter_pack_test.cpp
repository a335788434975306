// qel_flutter_pack as a program: its command line, pack and extract round trips, and extraction
// that stays inside its directory and never reports a failed write as success.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app_bytes.h"
#include "process.h"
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

// Compared with the tool's error output byte for byte, so spacing and line breaks count.
const char* const kUsage =
    "usage:\n"
    "  qel_flutter_pack pack <appDir> -o out.qel [--name N] [--version V]\n"
    "      [--desc D] [--entry rel/path] [--platform qelb|linux|windows|android]\n"
    "  qel_flutter_pack extract <in.qel> <outDir>\n";

// Runs the packer with its path put in front of the arguments. args is taken by value, so the
// insertion leaves a caller's table row unchanged. Relative paths in the arguments are resolved
// from cwd when one is given.
ProcessResult tool(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), QEL_FLUTTER_PACK_EXE);
    return runProcess(args, {}, "", cwd);
}

// The chmod after writing gives the exact mode whatever the umask of the test run is.
void put(const fs::path& p, const std::string& data, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    writeBytes(p.string(), data);
    chmod(p.c_str(), mode);
}

// Every file below `root`: relative path -> content, with "*" appended for an executable.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // Directories are left out, so two trees that differ just in an empty directory compare
        // equal.
        if (!e.is_regular_file()) continue;
        // Just the owner's execute bit is looked at. Other mode differences do not show in the
        // map, and PermissionBitsSurviveARoundTrip compares the full bits.
        const bool exec =
            (fs::status(e.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
        out[fs::relative(e.path(), root).string()] = readBytes(e.path()) + (exec ? "*" : "");
    }
    return out;
}

// Exit code 2 stands for a command line that cannot be understood, 1 for a well-formed one whose
// input is missing. In either case the message goes to the error stream and standard output stays
// empty.
TEST(FlutterPackTool, CommandLineErrors) {
    TempDir tmp;
    fs::create_directory(tmp.file("app"));
    put(tmp.file("app/main.qelb"), "QELB");
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int code;
    };
    // An option without its value, as in a final -o, gets the usage text, while a missing -o gets
    // its own message. Option names are case-sensitive, so --Name is unknown.
    const std::vector<Case> cases = {
        {{}, kUsage, 2},
        {{"list"}, kUsage, 2},
        {{"pack"}, kUsage, 2},
        {{"extract", "a.qel"}, kUsage, 2},
        {{"pack", "app"}, "qel_flutter_pack: -o <out.qel> is required\n", 2},
        {{"pack", "app", "-o"}, kUsage, 2},
        {{"pack", "app", "-o", "a.qel", "--force"},
         "qel_flutter_pack: unknown option '--force'\n",
         2},
        {{"pack", "app", "--Name", "x", "-o", "a.qel"},
         "qel_flutter_pack: unknown option '--Name'\n",
         2},
        {{"pack", "nodir", "-o", "a.qel"}, "qel_flutter_pack: 'nodir' is not a directory\n", 1},
        {{"extract", "missing.qel", "out"}, "qel_flutter_pack: cannot read missing.qel\n", 1},
    };
    for (const Case& c : cases) {
        // Running in the temporary directory lets the rows use short relative names, which then
        // appear unchanged in the expected messages.
        const ProcessResult r = tool(c.args, tmp.path());
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
    }
    // Several rows name a.qel as output, so a rejected command must not have created it.
    EXPECT_FALSE(fs::exists(tmp.file("a.qel")));
}

TEST(FlutterPackTool, PackReportsAndNamesAfterTheDirectory) {
    TempDir tmp;
    // The 100 bytes written here are the payload=100 in the report below.
    put(tmp.file("build/demo/main.qelb"), std::string(100, 'q'));
    ProcessResult r = tool({"pack", "build/demo", "-o", "demo.qel"}, tmp.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "packed demo.qel: kind=app platform=qelb entry=main.qelb payload=100 bytes\n");
    std::string manifest, err;
    std::vector<qor::qelapp::File> files;
    ASSERT_TRUE(qor::qelapp::read(tmp.file("demo.qel"), manifest, files, err)) << err;
    // Without --name and --version, the name is the last component of build/demo and the version
    // is 0.1.0.
    EXPECT_NE(manifest.find("\"name\":\"demo\",\"version\":\"0.1.0\""), std::string::npos);

    // --name is given twice and the last one wins, so the manifest says "b". The report line keeps
    // kind=app for both platforms, while the manifest kind changes to flutter-app for linux.
    r = tool({"pack", "build/demo", "-o", "x.qel", "--name", "a", "--name", "b", "--version", "2",
              "--desc", "d", "--platform", "linux", "--entry", "main.qelb"},
             tmp.path());
    EXPECT_EQ(r.out, "packed x.qel: kind=app platform=linux entry=main.qelb payload=100 bytes\n");
    ASSERT_TRUE(qor::qelapp::read(tmp.file("x.qel"), manifest, files, err)) << err;
    EXPECT_NE(manifest.find("\"kind\":\"flutter-app\",\"name\":\"b\",\"version\":\"2\","
                            "\"desc\":\"d\",\"platform\":\"linux\""),
              std::string::npos)
        << manifest;
}

// The tree mixes the cases that could break the space-separated index lines or the creation of
// directories: spaces in names, non-ASCII names, an empty file, an executable and a deep path.
TEST(FlutterPackTool, ExtractGivesBackTheTreeWithModes) {
    TempDir tmp;
    const fs::path app = tmp.file("app");
    put(app / "my docs/read me.txt", "hello");
    put(app / "empty", "");
    put(app / "bin/run me", "#!/bin/sh\n", 0755);
    put(app / "données/ünï.txt", "utf");
    put(app / "a/b/c/d/deep", "d");
    ASSERT_EQ(tool({"pack", app.string(), "-o", tmp.file("a.qel")}).code, 0);
    // The target's parents are made too.
    const ProcessResult r = tool({"extract", tmp.file("a.qel"), tmp.file("x/y/out")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "extracted 5 files -> " + tmp.file("x/y/out") + "\n");
    // Compares names, contents and the owner's execute bit of both trees in one step.
    EXPECT_EQ(tree(tmp.file("x/y/out")), tree(app));
    // Pins the source side as well. If the execute bit had never been set, both trees would lack
    // the star and still be equal.
    EXPECT_EQ(tree(app).at("bin/run me"), "#!/bin/sh\n*");
    // Nothing but the files: no temporary names left behind.
    size_t entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp.file("x/y/out")))
        entries += e.is_regular_file();
    EXPECT_EQ(entries, 5u);
}

// Each file keeps its permission bits through qel pack or qel_flutter_pack pack and back out
// through extract, which applies them under the umask: an owner-only file stays owner-only.
TEST(FlutterPackTool, PermissionBitsSurviveARoundTrip) {
    const std::vector<mode_t> modes = {0600, 0444, 0700, 0755};
    TempDir tmp;
    const fs::path app = tmp.file("perms");
    // Names a file after its mode in octal, so 0600 becomes "600". The checks below can then work
    // out the expected mode from the path alone.
    auto name = [](mode_t m) {
        char b[8];
        std::snprintf(b, sizeof b, "%o", unsigned(m));
        return std::string(b);
    };
    for (mode_t m : modes) put(app / name(m), "x", m);
    // The module qel pack wants in an app directory, named by its mode like the others.
    put(app / "644.qelb", "x", 0644);
    // umask applies to the extraction, not to the packing. want runs parallel to modes, so entry i
    // is the result for modes[i].
    struct Case {
        const char* packer;
        mode_t umask;
        std::vector<mode_t> want;
    };
    // An umask of 022 takes nothing from these four modes. With 077 the group and other bits go:
    // 0444 becomes 0400 and 0755 becomes 0700.
    const std::vector<Case> cases = {
        {"qel_flutter_pack", 022, {0600, 0444, 0700, 0755}},
        {"qel", 022, {0600, 0444, 0700, 0755}},
        {"qel", 077, {0600, 0400, 0700, 0700}},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.packer) + " umask " + std::to_string(c.umask);
        const std::string container = tmp.file("perms.qel"), out = tmp.file("out");
        // The container and output names are shared by all cases, so both are removed first.
        // Otherwise a case could pass on what the one before it left.
        fs::remove(container);
        fs::remove_all(out);
        const ProcessResult p =
            c.packer == std::string("qel")
                ? qel::testing::runProcess({QEL_EXE, "pack", app.string(), "-o", container})
                : tool({"pack", app.string(), "-o", container});
        ASSERT_EQ(p.code, 0) << label << p.err;
        std::string manifest, err;
        std::vector<qor::qelapp::File> files;
        ASSERT_TRUE(qor::qelapp::read(container, manifest, files, err)) << err;
        // Reads the expected mode back from the file name in base 8. Parsing stops at the first
        // character that is no octal digit, so "644.qelb" gives 0644.
        for (const qor::qelapp::File& f : files)
            EXPECT_EQ(f.mode, std::stoul(f.path, nullptr, 8)) << label << " stored " << f.path;
        // A child process inherits the umask, which is the way to set it for the tool. It is
        // restored right after the run, before any check can leave the test.
        const mode_t old = ::umask(c.umask);
        const ProcessResult x = tool({"extract", container, out});
        ::umask(old);
        ASSERT_EQ(x.code, 0) << label << x.err;
        for (size_t i = 0; i < modes.size(); ++i) {
            struct stat st;
            ASSERT_EQ(::stat((out + "/" + name(modes[i])).c_str(), &st), 0);
            // The mask drops the file type bits that st_mode also carries.
            EXPECT_EQ(st.st_mode & 0777, c.want[i]) << label << " file " << name(modes[i]);
        }
    }
    // A single file packed alone keeps its bits too; a module loses only its execute bits.
    put(tmp.file("secret.qelb"), "m", 0700);
    for (const char* in : {"perms/600", "secret.qelb"}) {
        const std::string container = tmp.file("one.qel");
        ASSERT_EQ(qel::testing::runProcess({QEL_EXE, "pack", tmp.file(in), "-o", container}).code,
                  0);
        std::string manifest, err;
        std::vector<qor::qelapp::File> files;
        ASSERT_TRUE(qor::qelapp::read(container, manifest, files, err)) << err;
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].mode, 0600u) << in;
    }
}

// An index line holds mode, offset, length and path. "644 0" lacks the last two and yields no
// file, yet the extraction succeeds with a count of 0.
TEST(FlutterPackTool, ExtractWithNothingUsableOrNowhereToWrite) {
    TempDir tmp;
    writeBytes(tmp.file("none.qel"), appContainer("{}\n", "x", "644 0\n"));
    ProcessResult r = tool({"extract", tmp.file("none.qel"), tmp.file("out")});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "extracted 0 files -> " + tmp.file("out") + "\n");

    writeBytes(tmp.file("one.qel"), appContainer("{}\n", "x", "644 0 1 d/f\n"));
    // A regular file stands where a parent directory would be needed, so plain/out cannot be made.
    put(tmp.file("plain"), "not a directory");
    r = tool({"extract", tmp.file("one.qel"), tmp.file("plain/out")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel_flutter_pack: cannot create " + tmp.file("plain/out/d/f") + "\n");
    EXPECT_EQ(r.out, "");
}

// Hostile containers: every entry that could land outside the target directory, through its
// path or through a link already in the target, leaves the outside untouched.
TEST(FlutterPackTool, ExtractStaysInsideItsDirectory) {
    struct Case {
        const char* what;
        std::string index;
        std::vector<std::pair<std::string, std::string>> links;  // in out/: name -> target
        int code;
        std::vector<std::string> inside;  // regular files expected below out/ afterwards
        // The error lines; by default the one of a link out of the directory.
        std::string err = "";
    };
    // Builds the complete expected error text, one line for each refused path in index order. The
    // comparison is for equality, so a missing or additional line fails.
    auto refusal = [](const std::vector<std::string>& paths) {
        std::string lines;
        for (const std::string& p : paths)
            lines += "qel_flutter_pack: refused entry '" + p + "': not a path inside the app\n";
        return lines;
    };
    // An entry that cannot stay inside is named and nothing of the container is written.
    const std::vector<Case> cases = {
        {"dot-dot and absolute paths",
         "644 0 1 ../escaped\n644 0 1 a/../../escaped\n644 0 1 /ABS/escaped\n644 0 1 ok\n",
         {},
         1,
         {},
         refusal({"../escaped", "a/../../escaped", "/ABS/escaped"})},
        {"backslashes and drive letters",
         "644 0 1 ..\\escaped\n644 0 1 C:escaped\n644 0 1 C:/escaped\n644 0 1 ok\n",
         {},
         1,
         {},
         refusal({"..\\escaped", "C:escaped", "C:/escaped"})},
        {"a link out of the directory",
         "644 0 1 ok\n644 0 1 link/escaped\n",
         {{"link", "OUTSIDE"}},
         1,
         {"ok"}},
        {"a link deeper down",
         "644 0 1 sub/link/escaped\n",
         {{"sub", ""}, {"sub/link", "OUTSIDE"}},
         1,
         {}},
        {"a link that stays inside",
         "644 0 1 alias/f\n",
         {{"real", ""}, {"alias", "real"}},
         0,
         {"real/f"}},
        {"a link as the file's own name",
         "644 0 1 escaped\n",
         {{"escaped", "OUTSIDE/escaped"}},
         0,
         {"escaped"}},
    };
    // The two kinds of refusal differ in what is left behind. A bad path is known from the index,
    // so not even the harmless "ok" is written. A link leading out is found when its entry is
    // reached, so an "ok" listed before it is already there.
    for (const Case& c : cases) {
        TempDir tmp;
        // outside and out are siblings, so "../escaped" would land at escaped in the temporary
        // directory, which is checked below.
        const fs::path outside = tmp.file("outside"), out = tmp.file("out");
        fs::create_directories(outside);
        put(outside / "escaped", "original");
        fs::create_directories(out);
        // Entries are made in the listed order, so a directory such as sub has to come before the
        // link inside it. An empty target means a real directory instead of a link.
        for (const auto& [name, target] : c.links) {
            if (target.empty()) {
                fs::create_directories(out / name);
                continue;
            }
            std::string t = target;
            // Replaces the seven characters of the placeholder: "OUTSIDE/escaped" becomes the path
            // of outside followed by "/escaped". Other targets, such as "real", stay relative and
            // are resolved inside out.
            if (t.rfind("OUTSIDE", 0) == 0) t = outside.string() + t.substr(7);
            fs::create_symlink(t, out / name);
        }
        // Each index entry takes one byte at offset 0, so the eight payload bytes are enough for
        // every case.
        writeBytes(tmp.file("c.qel"), appContainer("{}\n", "XXXXXXXX", c.index));
        const ProcessResult r = tool({"extract", tmp.file("c.qel"), out.string()});
        EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
        if (c.code != 0) {
            // An empty err marks the link cases. For them a fixed part of the message is searched,
            // because the whole line is not spelled out in the table.
            if (c.err.empty())
                EXPECT_NE(r.err.find("is a link out of"), std::string::npos) << c.what << r.err;
            else
                EXPECT_EQ(r.err, c.err) << c.what;
            EXPECT_EQ(r.out, "") << c.what;
        }
        // Covers added files as well as changed ones. For the entry whose own name is a link, it
        // shows that the link was replaced and not written through.
        EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"escaped", "original"}}))
            << c.what;
        EXPECT_FALSE(fs::exists(tmp.file("escaped"))) << c.what;
        EXPECT_FALSE(fs::exists("/ABS")) << c.what;
        std::vector<std::string> inside;
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            // is_regular_file follows links, so without the first test a link left in place would
            // count as an extracted file. The iterator does not enter linked directories by
            // default, which is why alias/f is listed once, as real/f.
            if (!e.is_symlink() && e.is_regular_file())
                inside.push_back(fs::relative(e.path(), out).string());
        }
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared with the table.
        std::sort(inside.begin(), inside.end());
        EXPECT_EQ(inside, c.inside) << c.what;
    }
}

// A write that fails (here the file-size limit, as on a full disk) ends the extraction with an
// error: no success line, no partial file, and the file it would have replaced stays as it was.
TEST(FlutterPackTool, FailedWriteIsAnErrorAndLeavesNoPartialFile) {
    TempDir tmp;
    // 200 * 1024 is 204800 bytes, the length given for b-big in the index. Its offset is 5, right
    // after the five bytes of "small".
    const std::string big(200 * 1024, 'B');
    writeBytes(tmp.file("c.qel"),
               appContainer("{}\n", "small" + big, "644 0 5 a-small\n644 5 204800 b-big\n"));
    const fs::path out = tmp.file("out");
    // The file to be replaced exists beforehand, so the test can tell an untouched file from a
    // truncated or removed one.
    put(out / "b-big", "old content");
    // Bash counts ulimit -f in units of 1024 bytes, so 64 allows 65536 bytes: enough for a-small,
    // too little for b-big. Exceeding the limit normally kills the process with SIGXFSZ. The empty
    // trap ignores that signal, and exec passes this on, so the tool sees a failed write instead.
    // $0 is the tool's path and "$@" its arguments.
    const ProcessResult r =
        runProcess({"/bin/bash", "-c", "ulimit -f 64; trap '' XFSZ; exec \"$0\" \"$@\"",
                    QEL_FLUTTER_PACK_EXE, "extract", tmp.file("c.qel"), out.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 tests for a prefix. The reason after the last colon is left open.
    EXPECT_EQ(
        r.err.rfind("qel_flutter_pack: write failed for " + (out / "b-big").string() + ": ", 0), 0u)
        << r.err;
    // a-small was finished before the failure and stays. A leftover temporary file would show up
    // as an additional entry.
    EXPECT_EQ(tree(out),
              (std::map<std::string, std::string>{{"a-small", "small"}, {"b-big", "old content"}}));
}

}  // namespace
