// The package commands as users meet them, through the qel program: a file that two packages
// offer installs once and is recorded for both, a package that two sources offer installs
// once, an upgrade after a --force takeover finds nothing to do, a listing finishes a change
// that a stopped command left, a source list the user emptied stays empty, a record cannot
// reach outside the install folder, and the README's package walk-through runs as written.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "record_change.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::ProcessResult;
using qel::testing::readText;
using qel::testing::TestServer;

class PkgShared : public qel::testing::PkgCli {};

TEST_F(PkgShared, FileOfTwoPackagesInstallsOnceAndStaysWhileOneListsIt) {
    serve({{"a", "1", {{"libqel_shared.so", "SHARED"}, {"libqel_a.so", "A"}}},
           {"b", "1", {{"libqel_shared.so", "SHARED"}, {"libqel_b.so", "B"}}}});
    // The list names each file's packages.
    ProcessResult r = qel({"install", "--list"});
    EXPECT_NE(r.out.find("a,b" + std::string(21, ' ') + " libqel_shared.so "), std::string::npos)
        << r.out;
    r = qel({"install", "-y"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("qel: 3 installed, 0 up-to-date, 0 failed\n"), std::string::npos) << r.out;
    auto rec = installed();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].files, (std::vector<std::string>{"libqel_shared.so", "libqel_a.so"}));
    EXPECT_EQ(rec[1].files, (std::vector<std::string>{"libqel_shared.so", "libqel_b.so"}));

    // Removing either keeps the file; removing both deletes it.
    for (const char* first : {"a", "b"}) {
        if (installed().size() < 2) {
            ASSERT_EQ(qel({"install", "-y"}).code, 0);
        }
        const std::string second = first[0] == 'a' ? "b" : "a";
        EXPECT_EQ(qel({"remove", "-y", first}).code, 0);
        EXPECT_EQ(file("libqel_shared.so"), "SHARED") << first;
        EXPECT_EQ(qel({"remove", "-y", second}).code, 0);
        EXPECT_FALSE(fs::exists(plugins + "/libqel_shared.so")) << first;
        EXPECT_TRUE(installed().empty());
    }
}

TEST_F(PkgShared, PackageOfTwoSourcesInstallsOnce) {
    TestServer mirror;
    const std::vector<qel::testing::TestPackage> pkgs = {
        {"counter-app", "1.0", {{"counter.qel", "APP"}}}};
    serve(pkgs);
    mirror.set("/manifest.json", qel::testing::serverManifest(pkgs));
    mirror.set("/plugins/counter.qel", "APP");
    setSources("qel " + srv.base() + "\nqel " + mirror.base() + "\n");

    ProcessResult r = qel({"update"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("qel update: 1 package(s), 1 file(s) available\n"), std::string::npos)
        << r.out;
    r = qel({"install", "counter-app", "-y"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("qel: 1 installed, 0 up-to-date, 0 failed\n"), std::string::npos) << r.out;
    ASSERT_EQ(installed().size(), 1u);
    EXPECT_EQ(file("counter.qel"), "APP");

    // A refusal is said and counted once, however many sources offer the package.
    record({{"other", "1", "s", "", {"counter.qel"}}});
    put("counter.qel", "OTHER");
    r = qel({"install", "counter-app", "-y"});
    EXPECT_EQ(r.code, 1);
    const std::string refused = "qel: counter-app refused: counter.qel belongs to installed";
    EXPECT_EQ(r.err.find(refused), r.err.rfind(refused)) << r.err;
    EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
}

TEST_F(PkgShared, UpgradeAfterATakeoverHasNothingToDo) {
    TestServer other;
    serve({{"alpha", "2.0", {{"libqel_alpha.so", "alpha's code"}}}});
    other.set(
        "/manifest.json",
        qel::testing::serverManifest(
            {{"beta", "2.0", {{"libqel_alpha.so", "beta's code"}, {"libqel_beta.so", "B"}}}}));
    other.set("/plugins/libqel_alpha.so", "beta's code");
    other.set("/plugins/libqel_beta.so", "B");
    setSources("qel " + srv.base() + "\nqel " + other.base() + "\n");
    ASSERT_EQ(qel({"install", "-y", "alpha"}).code, 0);
    ASSERT_EQ(qel({"install", "-y", "--force", "beta"}).code, 0);

    ProcessResult r = confirm({"upgrade"}, "y\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "qel: all 2 installed package(s) up-to-date\n");
    EXPECT_EQ(file("libqel_alpha.so"), "beta's code");
}

TEST_F(PkgShared, ListingFinishesAPendingChangeOrSaysSo) {
    record({{"p", "1.0", "s", "", {"libqel_p.so", "libqel_q.so", "libqel_r.so"}}});
    for (const char* f : {"libqel_p.so", "libqel_q.so", "libqel_r.so"}) put(f, "old");
    installed();  // the record's path in this process
    const std::string staged = plugins + "/.qel-2147483600-1.part";
    auto stopAfterTheRecord = [&] {
        ASSERT_TRUE(qor::pkg::writeFile(staged, "new"));
        qor::pkg::RecordChange c;
        c.moves.emplace_back(staged, plugins + "/libqel_p.so");
        ASSERT_TRUE(qor::pkg::beginRecordChange(
            {{"p", "2.0", "s", "", {"libqel_p.so", "libqel_q.so", "libqel_r.so"}}}, c));
    };

    // Another command holds the lock: the listing says a change is pending.
    stopAfterTheRecord();
    const int fd = ::open(qor::pkg::recordLockPath().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ProcessResult r = qel({"ls", "plugins"});
    EXPECT_NE(r.err.find("qel: a package change is pending (" + qor::pkg::recordJournalPath()),
              std::string::npos)
        << r.err;
    ::close(fd);

    // Otherwise it finishes the change first, and shows what is on disk.
    r = qel({"ls", "plugins", "-a"});
    EXPECT_EQ(r.err, "qel: finished an interrupted package change (1 file(s) moved, 0 deleted)\n");
    EXPECT_NE(r.out.find("2.0"), std::string::npos) << r.out;
    EXPECT_EQ(file("libqel_p.so"), "new");

    // An interrupted remove: its recovery counts the files it deleted.
    qor::pkg::RecordChange c;
    for (const char* f : {"libqel_p.so", "libqel_q.so", "libqel_r.so"})
        c.deletes.push_back({plugins, f});
    ASSERT_TRUE(qor::pkg::beginRecordChange({}, c));
    r = qel({"ls", "plugins"});
    EXPECT_EQ(r.err, "qel: finished an interrupted package change (0 file(s) moved, 3 deleted)\n");
    EXPECT_EQ(r.out, "total: 0 installed package(s) (use `qel ls plugins -a` for files)\n");
}

TEST_F(PkgShared, EmptiedSourceListStaysEmpty) {
    const std::string path = qelDir + "/sources.list";
    ASSERT_EQ(qel({"source", "remove", "qel"}).code, 0);
    ProcessResult r = qel({"install", "-y"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel: no plugin manifests available\n");
    EXPECT_EQ(readText(path), qor::pkg::kSourcesHeader);
    EXPECT_EQ(qel({"source", "add", "http://127.0.0.1:8765"}).code, 0);
    EXPECT_EQ(readText(path),
              std::string(qor::pkg::kSourcesHeader) + "qel http://127.0.0.1:8765\n");

    // --repo takes one word, as the sources file does.
    r = qel({"install", "--repo", srv.base() + "/my repo"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "qel: refusing --repo URL '" + srv.base() +
                         "/my repo': it holds a blank or a control character\n");
}

// A source whose host has no address is named in one line, once, and not tried again.
TEST_F(PkgShared, SourceHostWithoutAnAddressFailsInOneLine) {
    setSources(
        "qel http://no-such-host.invalid:8080\n"
        "qel http://no-such-host.invalid github-topic=qel-plugin\n");
    ProcessResult r = qel({"update"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "qel: source http://no-such-host.invalid:8080 failed: cannot fetch "
              "http://no-such-host.invalid:8080/manifest.json (host no-such-host.invalid not "
              "found)\nqel: source http://no-such-host.invalid failed: host no-such-host.invalid "
              "not found\nqel: no plugin manifests available\n");
}

TEST_F(PkgShared, RecordCannotReachOutsideTheInstallFolder) {
    const std::string outside = home + "/outside";
    fs::create_directories(outside);
    ASSERT_TRUE(qor::pkg::writeFile(outside + "/victim", "V"));
    fs::create_directory_symlink(outside, plugins + "/out");
    record({{"evil", "1", "s", "", {"out/victim", "../outside/victim", outside + "/victim"}}});
    ProcessResult r = qel({"remove", "-y", "evil"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(readText(outside + "/victim"), "V");
    EXPECT_TRUE(installed().empty());

    // Nor can a container's file be written through that link.
    ASSERT_TRUE(qor::pkg::writeFile(
        home + "/p.qel",
        qel::testing::buildContainer(
            2, R"({"kind":"plugin","name":"p","files":[{"name":"out/victim","section":1}]})",
            {"EVIL"})));
    r = qel({"install", "-y", home + "/p.qel"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("qel: skipping unsafe name 'out/victim'\n"), std::string::npos) << r.err;
    EXPECT_EQ(readText(outside + "/victim"), "V");
}

// The shell lines between the README's walk-through markers, with this test's server in place
// of the one the README starts.
std::string walkThrough(const std::string& base) {
    std::ifstream in(std::string(QEL_SOURCE_DIR) + "/README.md");
    std::string line, script;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == "<!-- package walk-through -->") inside = true;
        if (line == "<!-- end of package walk-through -->") break;
        if (!inside || line.rfind("```", 0) == 0 || line.rfind("<!--", 0) == 0) continue;
        if (line.find("http.server") != std::string::npos) continue;
        for (size_t at; (at = line.find("http://127.0.0.1:8765")) != std::string::npos;)
            line.replace(at, 21, base);
        if (line.rfind("qel ", 0) == 0) line = "\"$0\" " + line.substr(4);
        script += line + " || exit 1\n";
    }
    return script;
}

TEST_F(PkgShared, ReadmeWalkThroughRuns) {
    const std::string script = walkThrough(srv.base());
    ASSERT_NE(script.find("install hello -y"), std::string::npos) << script;
    // The files the first lines make are what this test's server serves.
    const std::string build = script.substr(0, script.find("\"$0\""));
    ASSERT_EQ(shell("cd " + home + " && " + build).code, 0) << build;
    srv.set("/manifest.json", readText(home + "/repo/manifest.json"));
    srv.set("/plugins/libqel_hello.so", readText(home + "/repo/plugins/libqel_hello.so"));
    setSources(qor::pkg::kSourcesHeader);
    ProcessResult r = shell("cd " + home + " && " + script.substr(build.size()));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("installed libqel_hello.so"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("hello" + std::string(20, ' ') + "1.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("removed hello (1 files)"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(plugins + "/libqel_hello.so"));
}

}  // namespace
