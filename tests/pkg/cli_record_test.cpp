// The installed-package record and the text of manifests through the qel program: an
// unreadable record stops every command, manifest entries that would leave orphans are
// refused, outside text reaches the terminal escaped, empty names select nothing, and what a
// topic search finds is installed only by name.
#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::buildContainer;
using qel::testing::ProcessResult;
using qel::testing::readText;

// Feeds the qel program damaged records, hand-written manifests and odd arguments, then checks
// that what it refuses changes nothing and what it accepts is recorded correctly. Tests set raw
// manifest text on the local server where serve would be too regular, run a command, and compare
// the messages, the install folder and the entries from installed. Several tests clear the
// server's request log before a command, so that an empty log proves it stopped before any network
// access. The rawControl helper scans program output for bytes that a terminal would act on.
class PkgRecord : public qel::testing::PkgCli {
  protected:
    static bool rawControl(const std::string& s) {
        // The unsigned type matters: as signed char, the bytes of UTF-8 text would be negative and
        // count as below 0x20. Newline is the one control allowed, so a tab or carriage return is
        // reported.
        for (unsigned char c : s)
            if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
        return false;
    }
};

TEST_F(PkgRecord, UnreadableRecordStopsEveryCommand) {
    serve({{"a", "1", {{"a.so", "A"}}}});
    const std::string path = qelDir + "/installed.json";
    // The text breaks off after the first entry, with the list still open. It names a.so, so a
    // reader that salvaged what it could would let remove delete the file.
    const std::string broken = "{\"plugins\":[{\"name\":\"a\",\"files\":[\"a.so\"]},";
    ASSERT_TRUE(qor::pkg::writeFile(path, broken));
    put("a.so", "A");
    // The read-only listing is included: it must report the damage too, not show an empty list.
    const std::vector<std::vector<std::string>> commands = {
        {"install", "-y"}, {"remove", "-y", "a"}, {"upgrade", "-y"}, {"ls", "plugins"}};
    for (const auto& args : commands) {
        srv.clearLog();
        ProcessResult r = qel(args);
        EXPECT_EQ(r.code, 1) << args[0];
        // Only the text up to the opening bracket is fixed; the reason that follows may vary.
        EXPECT_EQ(r.err.rfind("qel: cannot read the installed-package record " + path + " (", 0),
                  0u)
            << args[0] << ": " << r.err;
        // Treating the damage as an empty record would let install write a new one over it and
        // lose every entry, so the bytes must stay as they were.
        EXPECT_EQ(readText(path), broken) << args[0];
        EXPECT_TRUE(srv.requests().empty()) << args[0];
        EXPECT_EQ(file("a.so"), "A") << args[0];
    }
}

TEST_F(PkgRecord, ManifestEntriesThatWouldLeaveOrphansAreRefused) {
    // Builds one package entry whose digests come from the given contents, independent of what the
    // server later sends for those files.
    auto pkg = [](const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& files) {
        std::string j = "{\"name\":\"" + name + "\",\"version\":\"1\",\"files\":[";
        for (size_t i = 0; i < files.size(); ++i)
            j += (i ? "," : "") + std::string("{\"file\":\"") + files[i].first +
                 "\",\"sha256\":\"" + qor::pkg::bytesSha(files[i].second) + "\"}";
        return j + "]}";
    };
    // Package a appears twice with different files, and b and c disagree on the digest of x.so. In
    // both clashes the earlier entry wins.
    srv.set("/manifest.json", "{\"packages\":[" + pkg("a", {{"a1.so", "A1"}}) + "," +
                                  pkg("a", {{"a2.so", "A2"}}) + "," + pkg("b", {{"x.so", "X"}}) +
                                  "," + pkg("c", {{"c.so", "C"}, {"x.so", "other X"}}) + "]}");
    // Every file first gets its own name as content, then a1.so and x.so get the bytes their
    // digests describe. The other two keep wrong bytes, so trying to install them would fail the
    // run.
    for (const char* f : {"a1.so", "a2.so", "x.so", "c.so"})
        srv.set(std::string("/plugins/") + f, f);
    srv.set("/plugins/a1.so", "A1");
    srv.set("/plugins/x.so", "X");
    ProcessResult r = qel({"install", "-y"});
    // Refused entries are reported but do not count as failures.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("qel: " + srv.base() +
                         ": package 'a' is listed more than once; the later entry is refused\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("qel: " + srv.base() +
                         ": 'x.so' is listed with two different sha256; package 'c' is refused\n"),
              std::string::npos);
    EXPECT_EQ(file("a1.so"), "A1");
    EXPECT_EQ(file("x.so"), "X");
    EXPECT_FALSE(fs::exists(plugins + "/a2.so"));
    // The clash concerns x.so alone, yet c is refused whole, so its other file must be absent too.
    EXPECT_FALSE(fs::exists(plugins + "/c.so"));
    auto rec = installed();
    ASSERT_EQ(rec.size(), 2u);
    // The entry lists just what was written; merging both a entries would claim a2.so, which is
    // not on disk.
    EXPECT_EQ(rec[0].files, (std::vector<std::string>{"a1.so"}));
    EXPECT_EQ(rec[1].name, "b");
}

TEST_F(PkgRecord, OutsideTextReachesTheTerminalEscaped) {
    // These sequences set a terminal's window title and clear its screen, so printing them raw
    // would have a visible effect.
    const std::string esc = "\x1b]0;owned\x07\x1b[2J";
    // The JSON escapes decode to real control characters, placed in a name, a version, a
    // description, a file name and a dependency, since each reaches the output by a different
    // message.
    srv.set("/manifest.json",
            "{\"packages\":[{\"name\":\"n\\u001b[31m\",\"version\":\"1\\r\",\"desc\":\"" +
                qor::pkg::jsonEsc2(esc) + "\",\"files\":[{\"file\":\"x\\u001b.so\"},{\"file\":\"" +
                "ok.so\",\"sha256\":\"" + qor::pkg::bytesSha("OK") +
                "\"}]},{\"name\":\"dep\",\"dependencies\":[{\"name\":\"m\\u009b\"}],"
                "\"files\":[{\"file\":\"d.so\"}]}]}");
    srv.set("/plugins/ok.so", "OK");
    // Going through the question makes the program print the package list, where name, version and
    // description appear.
    ProcessResult r = confirm({"install"}, "y\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(rawControl(r.out)) << r.out;
    EXPECT_FALSE(rawControl(r.err)) << r.err;
    // U+009B also starts a terminal control sequence, but in UTF-8 it is the two bytes C2 9B,
    // which rawControl does not flag, so it needs its own check.
    EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos);
    EXPECT_NE(r.out.find("  n\\x1b[31m 1\\x0d\n      \\x1b]0;owned\\x07\\x1b[2J\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("qel: skipping unsafe name 'x\\x1b.so'\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("missing dependency m\\xc2\\x9b\n"), std::string::npos) << r.err;
}

TEST_F(PkgRecord, EmptyNamesSelectNothing) {
    serve({{"a", "1", {{"a.so", "A"}}}});
    record({{"a", "1", srv.base(), "", {"a.so"}}});
    put("a.so", "A");
    const std::string before = readText(qelDir + "/installed.json");
    // An empty string is part of every name, so partial matching would select all packages; with
    // -y a remove would then delete everything without asking.
    for (const char* cmd : {"install", "remove", "uninstall", "upgrade"}) {
        srv.clearLog();
        ProcessResult r = qel({cmd, "-y", ""});
        // The empty name is a usage error found before the server is asked or the record is
        // touched.
        EXPECT_EQ(r.code, 2) << cmd;
        EXPECT_EQ(r.err, "qel: empty package name\n") << cmd;
        EXPECT_TRUE(srv.requests().empty()) << cmd;
        EXPECT_EQ(readText(qelDir + "/installed.json"), before) << cmd;
        EXPECT_EQ(file("a.so"), "A") << cmd;
    }
}

TEST_F(PkgRecord, DigestsCompareWithoutLetterCase) {
    std::string sha = qor::pkg::bytesSha("UP");
    // The cast is needed because toupper is undefined for negative values other than EOF.
    for (char& c : sha) c = char(std::toupper(static_cast<unsigned char>(c)));
    srv.set("/manifest.json", "{\"name\":\"u\",\"files\":[{\"file\":\"u.so\",\"sha256\":\"" + sha +
                                  "\",\"size\":2}]}");
    srv.set("/plugins/u.so", "UP");
    ProcessResult r = qel({"install", "-y"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(file("u.so"), "UP");
    r = qel({"install", "-y"});
    // The second run compares the digest of the file on disk with the upper-case one, so this
    // comparison must ignore case as well, or the file would be fetched each time.
    EXPECT_NE(r.out.find("qel: 0 installed, 1 up-to-date, 0 failed\n"), std::string::npos);
}

TEST_F(PkgRecord, TopicSearchPackagesAreInstalledOnlyByName) {
    // A topic source on the loopback server: repository o/m publishes a manifest, o/c a
    // container; a server package depends on the manifest's package.
    setSources("qel " + srv.base() + "\nqel " + srv.base() +
               "/api github-topic=t raw=" + srv.base() + "/raw\n");
    srv.set("/manifest.json",
            "{\"name\":\"app\",\"version\":\"1\",\"dependencies\":[{\"name\":\"tpkg\"}],"
            "\"files\":[{\"file\":\"app.so\",\"sha256\":\"" +
                qor::pkg::bytesSha("APP") + "\"}]}");
    srv.set("/plugins/app.so", "APP");
    // The server is set up for the full request with its query, where topic%3At is the encoded
    // form of "topic:t". Repository o/c names no default branch, and its container is found under
    // main.
    srv.set("/api/search/repositories?q=topic%3At&per_page=100",
            R"({"items":[{"full_name":"o/m","default_branch":"main"},{"full_name":"o/c"}]})");
    srv.set("/raw/o/m/main/qel-plugin/manifest.json",
            qel::testing::serverManifest({{"tpkg", "1", {{"t.so", "T"}}}}));
    srv.set("/raw/o/m/main/qel-plugin/t.so", "T");
    srv.set("/raw/o/c/main/plugins.qel",
            buildContainer(2,
                           R"({"kind":"plugin","name":"cpkg","version":"1","files":[)"
                           R"({"name":"libqel_c.so","section":1}]})",
                           {"C"}));

    ProcessResult r = qel({"update"});  // reports them: nothing is installed by an update
    EXPECT_EQ(r.code, 0) << r.err;
    // The three are app, tpkg and cpkg, with one file each.
    EXPECT_NE(r.out.find("qel update: 3 package(s), 3 file(s) available\n"), std::string::npos)
        << r.out;

    // The word is part of both tpkg and cpkg, but packages from a topic search need their full
    // name.
    r = qel({"install", "-y", "pkg"});  // a part of the names is no name
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(fs::is_empty(plugins));

    r = qel({"install", "-y"});  // everything: only the server's package
    // The unmet dependency gives a message but does not stop app from being installed.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("qel: app needs tpkg, found only through a topic search; name it to "
                         "install it\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("qel: 2 package(s) found through a topic search are installed only by "
                         "name\n"),
              std::string::npos);
    EXPECT_EQ(file("app.so"), "APP");
    EXPECT_FALSE(fs::exists(plugins + "/t.so"));
    EXPECT_FALSE(fs::exists(plugins + "/libqel_c.so"));

    r = qel({"install", "-y", "tpkg", "cpkg"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(file("t.so"), "T");
    EXPECT_EQ(file("libqel_c.so"), "C");
    auto rec = installed();
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[1].origin, "o/m");
    EXPECT_EQ(rec[2].origin, "qel://" + srv.base() + "/raw/o/c/main/plugins.qel");
}

}  // namespace
