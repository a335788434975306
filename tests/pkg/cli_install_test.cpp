// qel source, add-source/addrepo, update, install and remove, run as a program.
#include <filesystem>
#include <string>

#include "cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::ProcessResult;
using qel::testing::readText;
using qel::testing::TestPackage;

// Drives the qel program as a user would, one command line at a time against a local test server,
// and compares exit codes, messages and the files left behind. A typical test publishes packages
// with serve, runs a command through qel or confirm, then reads the outcome back with file and
// installed. Later steps in a test build on the files and the record that earlier steps left, so
// their order matters. In these tests exit code 2 goes with arguments that cannot be used, and 1
// with work that failed, was refused or was declined.
class PkgInstall : public qel::testing::PkgCli {};

TEST_F(PkgInstall, SourceCommand) {
    // With no sources file present, the later "source list" has to create it with the defaults,
    // which is why both its output and the file are compared with them.
    fs::remove(qelDir + "/sources.list");
    const std::string path = qelDir + "/sources.list";
    ProcessResult r = qel({"source"});
    EXPECT_EQ(r.code, 2);
    // The first usage line is exactly 31 characters long with its newline, so the rest of the help
    // text can change without breaking this check.
    EXPECT_EQ(r.err.substr(0, 31), "usage: qel source list | reset\n");
    r = qel({"source", "help", "-c"});
    EXPECT_EQ(r.code, 2);
    // The -c flag switches the usage text to Chinese; rfind with position 0 is a prefix test.
    EXPECT_EQ(r.err.rfind("用法: qel source list | reset\n", 0), 0u);

    r = qel({"source", "list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, qor::pkg::kDefaultSources);
    EXPECT_EQ(readText(path), qor::pkg::kDefaultSources);

    r = qel({"source", "add", "http://a"});
    EXPECT_EQ(r.out, "added: qel http://a\n");
    r = qel({"source", "add", "http://a"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "qel source: 'http://a' already present - no change\n");
    r = qel({"source", "add", "http://a", "github-topic=x", "raw=http://r"});
    EXPECT_EQ(r.out, "added: qel http://a github-topic=x raw=http://r\n");
    // After "add" and its URL every word must be key=value, so -c is rejected here instead of
    // choosing the language.
    r = qel({"source", "add", "u", "-c"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "qel source add: expected key=value, got '-c'\n");
    r = qel({"source", "add", "u", "k=v"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "qel source add: unknown key 'k'\n");

    r = qel({"source", "remove", "http://a"});
    EXPECT_EQ(r.out, "removed 2 matching line(s)\n");
    EXPECT_EQ(readText(path), qor::pkg::kDefaultSources);
    r = qel({"source", "remove", "zzz"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "qel source: nothing matches 'zzz'\n");
    // Only source lines count: the header names "github" but is no source.
    r = qel({"source", "remove", "#"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "qel source: nothing matches '#'\n");
    EXPECT_EQ(readText(path), qor::pkg::kDefaultSources);
    r = qel({"source", "remove", "github"});
    EXPECT_EQ(r.out, "removed 1 matching line(s)\n");
    // The defaults hold two sources; one mentions github and goes, so one remains.
    EXPECT_EQ(qor::pkg::parseSourcesText(readText(path)).size(), 1u);
    ASSERT_TRUE(qor::pkg::writeFile(path, qor::pkg::kDefaultSources));

    ASSERT_TRUE(qor::pkg::writeFile(path, "qel http://only\n"));
    r = qel({"source", "reset"});
    EXPECT_EQ(r.out, "qel source: reset to defaults (" + path + ")\n");
    EXPECT_EQ(readText(path), qor::pkg::kDefaultSources);
}

// Both aliases must share the checks, the messages and the duplicate test of "source add".
TEST_F(PkgInstall, AddrepoAndAddSourceAreSourceAdd) {
    ProcessResult r = qel({"addrepo", "http://r", "raw=http://x"});
    EXPECT_EQ(r.code, 0);
    // Without a github-topic the raw= word is accepted but is not written to the line, so the
    // add-source call below finds the same entry already there.
    EXPECT_EQ(r.out, "added: qel http://r\n");
    r = qel({"add-source", "http://r"});
    EXPECT_EQ(r.err, "qel source: 'http://r' already present - no change\n");
    r = qel({"addrepo", "id", "type", "http://u"});  // the words reach "source add" unchanged
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "qel source add: expected key=value, got 'type'\n");
    // The fixture's own source stays first, new ones are appended, and the rejected third command
    // has added nothing.
    EXPECT_EQ(readText(qelDir + "/sources.list"),
              std::string(qor::pkg::kSourcesHeader) + "qel " + srv.base() + "\nqel http://r\n");
}

TEST_F(PkgInstall, UpdateOnlyReports) {
    serve({{"a", "1.0", {{"a.so", "AAA"}, {"a2.so", "A2"}}}, {"b", "2", {{"b.so", "BB"}}}});
    ProcessResult r = qel({"update"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("qel: source " + srv.base()), std::string::npos);
    EXPECT_NE(r.out.find(" 2 package(s), 3 file(s)\n"), std::string::npos);
    EXPECT_NE(r.out.find("qel update: 2 package(s), 3 file(s) available\n"), std::string::npos);
    // An update may read manifests but must not download package files, and it creates no record
    // of installed packages.
    EXPECT_EQ(pluginRequests(), 0u);
    EXPECT_TRUE(fs::is_empty(plugins));
    EXPECT_FALSE(fs::exists(qelDir + "/installed.json"));
}

TEST_F(PkgInstall, InstallChecksRecordsAndSkipsCurrentFiles) {
    serve({{"a", "1.0", {{"a.so", "AAA"}, {"a2.so", "A2"}}}, {"b", "2", {{"b.so", "BB"}}}});
    ProcessResult r = qel({"install"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The size shown is that of the downloaded content: "AAA" gives 3 bytes. The total below
    // counts files, not packages: two from a and one from b.
    EXPECT_NE(r.out.find("installed a.so (3 bytes)\n"), std::string::npos);
    EXPECT_NE(r.out.find("qel: 3 installed, 0 up-to-date, 0 failed\n"), std::string::npos);
    EXPECT_EQ(file("a.so"), "AAA");
    EXPECT_EQ(file("b.so"), "BB");
    // The record has one entry per package, in manifest order, and keeps the source address and
    // the file list that a later remove depends on.
    auto rec = installed();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].name, "a");
    EXPECT_EQ(rec[0].origin, srv.base());
    EXPECT_EQ(rec[0].files, (std::vector<std::string>{"a.so", "a2.so"}));

    // The log still holds the downloads of the first run; without clearing it the zero count below
    // could not hold.
    srv.clearLog();
    r = qel({"install", "b"});
    EXPECT_EQ(r.code, 0);
    // Only b's single file is considered, and it is recognised as current from the copy on disk,
    // without a download.
    EXPECT_NE(r.out.find("qel: 0 installed, 1 up-to-date, 0 failed\n"), std::string::npos);
    EXPECT_EQ(pluginRequests(), 0u);
}

TEST_F(PkgInstall, BadDownloadNeverReplacesTheFile) {
    put("a.so", "old");
    put("b.dat", "old b");
    // Each file can fail just one check: a.so arrives with the listed 3 bytes but not the digest
    // of "new", and b.dat lists no digest, so its 7 bytes against 3 must be caught by size.
    const std::string manifest =
        "{\"packages\":[{\"name\":\"a\",\"version\":\"1\",\"files\":[{\"file\":\"a.so\",\"sha256\":"
        "\"" +
        qor::pkg::bytesSha("new") +
        "\",\"size\":3}]},"
        "{\"name\":\"b\",\"version\":\"1\",\"files\":[{\"file\":\"b.dat\",\"size\":3}]}]}";
    srv.set("/manifest.json", manifest);
    srv.set("/plugins/a.so", "bad");       // right size, wrong digest
    srv.set("/plugins/b.dat", "toolong");  // no digest (not native code), wrong size
    ProcessResult r = qel({"install", "-y"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("qel: sha256 mismatch for a.so\n"), std::string::npos);
    EXPECT_NE(r.err.find("qel: size mismatch for b.dat\n"), std::string::npos);
    EXPECT_NE(r.out.find("qel: 0 installed, 0 up-to-date, 2 failed\n"), std::string::npos);
    EXPECT_EQ(file("a.so"), "old");
    EXPECT_EQ(file("b.dat"), "old b");
    EXPECT_FALSE(fs::exists(plugins + "/a.so.tmp"));
    // A package whose download failed must not be recorded, or a later run would take the old file
    // for an installed one.
    EXPECT_TRUE(installed().empty());
}

TEST_F(PkgInstall, UnsafeFileNamesAreRefused) {
    std::string files;
    for (const char* n : {"../escape.so", "..", "sub/x.so", "/tmp/abs.so", "ok.so"}) {
        files += std::string(files.empty() ? "" : ",") + "{\"file\":\"" + n + "\"}";
        // Every name gets a payload on the server, so a file missing from disk is due to the name
        // check and not to a failed download.
        srv.set(std::string("/plugins/") + n, "payload");
    }
    // A manifest may be a single package object instead of a "packages" list.
    srv.set("/manifest.json", "{\"name\":\"evil\",\"files\":[" + files + "]}");
    ProcessResult r = qel({"install"});
    EXPECT_EQ(r.code, 1);
    for (const char* n : {"../escape.so", "..", "sub/x.so", "/tmp/abs.so"})
        EXPECT_NE(r.err.find(std::string("qel: skipping unsafe name '") + n + "'\n"),
                  std::string::npos)
            << n;
    // The package installs whole or not at all: its one acceptable name is not written.
    EXPECT_FALSE(fs::exists(plugins + "/ok.so"));
    EXPECT_FALSE(fs::exists(qelDir + "/escape.so"));
    // Even a plain subfolder is refused for a manifest file, and the folder must not be created as
    // a side effect.
    EXPECT_FALSE(fs::exists(plugins + "/sub"));
    EXPECT_TRUE(installed().empty());
}

TEST_F(PkgInstall, ConfirmationOfInstall) {
    serve({{"a", "1.0", {{"a.so", "AAA"}}}});
    ProcessResult r = confirm({"install"}, "n\n");
    EXPECT_EQ(r.code, 1);
    // Source reports come first in the output, so the comparison starts at the list. The line
    // indented by six blanks is the package description.
    EXPECT_EQ(
        r.out.substr(r.out.find("The following")),
        "The following package(s) will be installed (" + plugins +
            "):\n  a 1.0\n      a package\nInstall 1 package(s)? [y/N] qel: install aborted\n");
    // The question comes before any download, so declining costs no file transfer.
    EXPECT_EQ(pluginRequests(), 0u);
    // Blanks before the answer are ignored.
    r = confirm({"install"}, "  y\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(file("a.so"), "AAA");
    r = confirm({"install"}, "");  // nothing to download: no question
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("Install 1"), std::string::npos);
}

TEST_F(PkgInstall, InstallErrors) {
    EXPECT_EQ(qel({"install", "--dir"}).err, "qel: missing value for --dir\n");
    EXPECT_EQ(qel({"install", "--bogus"}).code, 2);
    // The nullopt value takes HOME out of the program's environment, leaving no default install
    // folder.
    EXPECT_EQ(qel({"install"}, "", {{"HOME", std::nullopt}}).err, "qel: HOME not set; use --dir\n");
    EXPECT_EQ(qel({"install", "--help"}).out.substr(0, 18), "usage: qel install");
    ProcessResult r = qel({"install"});  // the server has no manifest
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel: source " + srv.base() + " failed: cannot fetch " + srv.base() +
                         "/manifest.json\nqel: no plugin manifests available\n");
    // The content decides, not the .qel ending: plain text is reported as no container.
    ASSERT_TRUE(qor::pkg::writeFile(home + "/x.qel", "no container"));
    r = qel({"install", home + "/x.qel"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "qel: " + home + "/x.qel is not a QEL container\n");
    // This one is a well-formed container of a kind that install does not take, so it gets its own
    // message pointing to "qel run".
    ASSERT_TRUE(qor::pkg::writeFile(home + "/app.qel", qel::testing::buildContainer(6, "{}", {})));
    r = qel({"install", home + "/app.qel"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "qel: " + home +
                         "/app.qel is an app container, not a package: run it with `qel run " +
                         home + "/app.qel` (install takes plug-in and repository containers)\n");
}

TEST_F(PkgInstall, RemoveKeepsSharedFiles) {
    // Both packages list shared.so, and one name is part of the other, which sets up the ambiguity
    // and the shared-file cases below.
    record({{"vulkan", "1", "s", "", {"v.so", "shared.so"}},
            {"vulkan-extra", "", "s", "", {"e.so", "shared.so"}}});
    for (const char* f : {"v.so", "e.so", "shared.so"}) put(f, "x");
    ProcessResult r = qel({"remove", "vulk"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "qel: 'vulk' is ambiguous, matches: vulkan vulkan-extra (use the full name)\n");
    EXPECT_EQ(installed().size(), 2u);

    r = confirm({"remove", "vulkan"}, "n\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "The following package(s) will be removed (" + plugins +
                         "):\n  vulkan 1\nRemove 1 package(s)? [y/N] qel: remove aborted\n");

    // A full name wins over partial matches, so "vulkan" selects one package although vulkan-extra
    // contains it too.
    r = qel({"remove", "vulkan"});
    EXPECT_EQ(r.code, 0);
    // The first number counts the files the package lists, the last those really deleted:
    // shared.so is still listed by vulkan-extra and stays.
    EXPECT_EQ(r.out, "removed vulkan (2 files)\nqel: 1 removed, 1 files deleted\n");
    EXPECT_FALSE(fs::exists(plugins + "/v.so"));
    EXPECT_TRUE(fs::exists(plugins + "/shared.so"));

    // A part of a name is enough when it fits one package. The unknown name makes the exit code 1
    // but does not stop the other removal.
    r = qel({"uninstall", "extra", "nothere"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel: package 'nothere' not installed (plugin ls)\n");
    // No remaining package lists shared.so now, so both files go.
    EXPECT_EQ(r.out, "removed vulkan-extra (2 files)\nqel: 1 removed, 2 files deleted\n");
    EXPECT_TRUE(fs::is_empty(plugins));
    EXPECT_TRUE(installed().empty());
    EXPECT_EQ(qel({"remove"}).err, "usage: qel remove <name ...> (qel plugin ls)\n");
}

}  // namespace
