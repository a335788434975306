// qel upgrade, run as a program: selection, version and file checks, the confirmation, and
// container packages that are refreshed only after the user agreed.
#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::ProcessResult;
using qel::testing::readText;
using qel::testing::TestPackage;
using qor::pkg::InstalledEntry;

// A test records installed entries, publishes newer or equal packages on the test server, runs
// qel, then compares exit code, output, files on disk and the saved record. The server's request
// log shows what was fetched before the user agreed.
class PkgUpgrade : public qel::testing::PkgCli {
  protected:
    // The origin is the test server itself, so an entry made here is looked up among the packages
    // passed to serve().
    InstalledEntry entry(const std::string& name, const std::string& version,
                         std::vector<std::string> files) {
        return {name, version, srv.base(), "", std::move(files)};
    }
    // The confirmation block that upgrade printed, from its header to the end of the output.
    static std::string listing(const ProcessResult& r) {
        // Without the header the result is empty, so a comparison fails with a readable diff;
        // substr(npos) would throw std::out_of_range instead.
        size_t at = r.out.find("The following package(s) will be upgraded:\n");
        return at == std::string::npos ? std::string() : r.out.substr(at);
    }
};

// Having nothing to upgrade is no error (exit 0), while bad options and a missing HOME exit with
// 2. None of these paths may contact the server, which the last check confirms.
TEST_F(PkgUpgrade, UsageAndNothingInstalled) {
    ProcessResult r = qel({"upgrade"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "qel: nothing installed to upgrade\n");
    struct {
        std::vector<std::string> args;
        int code;
        const char* err;
    } rows[] = {
        {{"upgrade", "--dir"}, 2, "qel: --dir needs a value\n"},
        {{"upgrade", "-x"}, 2, "qel: unknown option '-x'\n"},
        {{"upgrade", "-h"}, 0, ""},
    };
    for (const auto& row : rows) {
        r = qel(row.args);
        EXPECT_EQ(r.code, row.code) << row.args.back();
        EXPECT_EQ(r.err, row.err) << row.args.back();
    }
    // 47 is the length of the expected line including its newline; change both together.
    EXPECT_EQ(qel({"upgrade", "--help"}).out.substr(0, 47),
              "usage: qel upgrade [name ...] [--dir DIR] [-y]\n");
    // std::nullopt removes HOME for this run, so without --dir there is no default directory to
    // work in.
    r = qel({"upgrade"}, "", {{"HOME", std::nullopt}});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "qel: HOME not set; use --dir\n");
    EXPECT_TRUE(srv.requests().empty());
}

// An exact name wins over a substring match: "foo" selects foo although foobar contains it. "oob"
// occurs in foobar alone and selects it, "fo" occurs in both and is refused, and no name selects
// everything installed.
TEST_F(PkgUpgrade, SelectionByName) {
    record({entry("foo", "1.0", {"foo.so"}), entry("foobar", "1.0", {"foobar.so"})});
    serve({{"foo", "2.0", {{"foo.so", "F"}}}, {"foobar", "2.0", {{"foobar.so", "FB"}}}});

    ProcessResult r = qel({"upgrade", "fo"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel: 'fo' is ambiguous, matches: foo foobar (use the full name)\n");
    r = qel({"upgrade", "nope"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qel: package 'nope' is not installed (install it with `qel install nope`)\n");
    EXPECT_TRUE(srv.requests().empty());  // nothing fetched before the selection succeeds

    // A name given twice counts once, so {"foo", "foo"} still offers one package.
    struct {
        std::vector<std::string> names;
        const char* list;
    } rows[] = {
        {{"foo"}, "  foo 1.0 -> 2.0\nUpgrade 1 package(s)? "},
        {{"oob"}, "  foobar 1.0 -> 2.0\nUpgrade 1 package(s)? "},
        {{"foo", "foo"}, "  foo 1.0 -> 2.0\nUpgrade 1 package(s)? "},
        {{}, "  foo 1.0 -> 2.0\n  foobar 1.0 -> 2.0\nUpgrade 2 package(s)? "},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args = {"upgrade"};
        args.insert(args.end(), row.names.begin(), row.names.end());
        r = confirm(args, "n\n");
        EXPECT_EQ(r.code, 1);
        // The prompt ends without a newline, so the abort message follows "[y/N] " on the same
        // line.
        EXPECT_EQ(listing(r), "The following package(s) will be upgraded:\n" +
                                  std::string(row.list) + "[y/N] qel: upgrade aborted\n");
    }
}

// An entry is offered when its version is higher, or when the version is equal but the files
// differ. Components compare as numbers, so 1.2 -> 1.10 is an upgrade; 2.0 against 1.9 is not, and
// 1.0 equals 1.0.0.
TEST_F(PkgUpgrade, VersionsAndFiles) {
    put("same.so", "S");
    put("altered.so", "changed locally");
    put("extra.so", "E");
    put("old.so", "O");
    put("newfile.so", "N");
    put("down.so", "D");
    // Three entries of equal version differ in their files: altered.so has other bytes on disk,
    // extra still records old.so which the server no longer lists, and newfile lacks second.so.
    // With up that makes the four packages of the prompt.
    record({entry("up", "1.2", {"up.so"}), entry("down", "2.0", {"down.so"}),
            entry("same", "1.0", {"same.so"}), entry("altered", "1.0", {"altered.so"}),
            entry("extra", "1.0", {"extra.so", "old.so"}), entry("newfile", "1.0", {"newfile.so"}),
            entry("orphan", "1", {})});
    serve({{"up", "1.10", {{"up.so", "U"}}},
           {"down", "1.9", {{"down.so", "D19"}}},
           {"same", "1.0.0", {{"same.so", "S"}}},
           {"altered", "1.0", {{"altered.so", "A"}}},
           {"extra", "1.0", {{"extra.so", "E"}}},
           {"newfile", "1.0", {{"newfile.so", "N"}, {"second.so", "2"}}}});
    ProcessResult r = confirm({"upgrade"}, "n\n");
    EXPECT_EQ(r.code, 1);
    // A package without a manifest gives a warning and is left out of the count; the others are
    // still checked.
    EXPECT_EQ(r.err, "qel: orphan: no manifest in any source (cannot check upgrades)\n");
    EXPECT_EQ(listing(r),
              "The following package(s) will be upgraded:\n"
              "  up 1.2 -> 1.10\n  altered 1.0 -> 1.0\n  extra 1.0 -> 1.0\n"
              "  newfile 1.0 -> 1.0\nUpgrade 4 package(s)? [y/N] qel: upgrade aborted\n");
    // Manifests have to be read to build the list, but no plug-in file may be downloaded before
    // the answer.
    EXPECT_EQ(pluginRequests(), 0u);

    // With just the lower and the equal version recorded nothing is left to offer, and the message
    // depends on whether names were given.
    record({entry("down", "2.0", {"down.so"}), entry("same", "1.0", {"same.so"})});
    r = qel({"upgrade"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "qel: all 2 installed package(s) up-to-date\n");
    r = qel({"upgrade", "same"});
    EXPECT_EQ(r.out, "qel: requested package(s) up-to-date\n");
    EXPECT_EQ(file("down.so"), "D");  // a lower version is no upgrade
}

TEST_F(PkgUpgrade, YesInstallsOnlyTheUpgradedPackages) {
    put("up.so", "old");
    record({entry("up", "1.0", {"up.so"})});
    serve({{"up", "2.0", {{"up.so", "new"}}}, {"upx", "1.0", {{"upx.so", "X"}}}});
    ProcessResult r = qel({"upgrade", "-y"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The capitalised word occurs in the question, so its absence shows that -y skipped the
    // prompt.
    EXPECT_EQ(r.out.find("Upgrade"), std::string::npos);
    EXPECT_EQ(file("up.so"), "new");
    EXPECT_FALSE(fs::exists(plugins + "/upx.so"));  // "up" names the package, not a substring
    auto rec = installed();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].version, "2.0");
}

// The first character after leading blanks decides, in either case: "\tY" agrees, "x y" does not.
// An empty line or the end of input counts as no.
TEST_F(PkgUpgrade, ConfirmationAnswers) {
    serve({{"up", "2.0", {{"up.so", "new"}}}});
    struct {
        const char* answer;
        bool confirmEnv;
        bool proceeds;
    } rows[] = {
        {"  y\ny\n", true, true}, {"\tY\nyes\n", true, true}, {"n\n", true, false},
        {"\n", true, false},      {"", true, false},          {"x y\n", true, false},
        {"", false, true},  // no terminal and no QEL_CONFIRM: no question at all
    };
    for (const auto& row : rows) {
        // An accepted row leaves version 2.0 and the new bytes behind, so file and record are put
        // back before each run; otherwise the next row would find nothing to upgrade.
        put("up.so", "old");
        record({entry("up", "1.0", {"up.so"})});
        // Downloads of an earlier accepted row would otherwise be counted against a refusing one.
        srv.clearLog();
        ProcessResult r =
            row.confirmEnv ? confirm({"upgrade"}, row.answer) : qel({"upgrade"}, row.answer);
        const std::string what = std::string("answer '") + row.answer + "'";
        EXPECT_EQ(r.out.find("Upgrade 1 package(s)? [y/N] ") != std::string::npos, row.confirmEnv)
            << what;
        if (row.proceeds) {
            EXPECT_EQ(r.code, 0) << what << r.err;
            EXPECT_EQ(file("up.so"), "new") << what;
            EXPECT_EQ(installed()[0].version, "2.0") << what;
        } else {
            EXPECT_EQ(r.code, 1) << what;
            EXPECT_NE(r.out.find("qel: upgrade aborted\n"), std::string::npos) << what;
            EXPECT_EQ(file("up.so"), "old") << what;
            EXPECT_EQ(pluginRequests(), 0u) << what;
        }
    }
    // One yes is the whole answer: the install that follows asks nothing more.
    put("up.so", "old");
    record({entry("up", "1.0", {"up.so"})});
    ProcessResult r = confirm({"upgrade"}, "y\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("Install "), std::string::npos) << r.out;
    EXPECT_EQ(file("up.so"), "new");
}

TEST_F(PkgUpgrade, ContainerPackageOnlyAfterConfirmation) {
    // Section 1 is the first string of the payload list, so cp.so receives exactly these bytes.
    auto container = [](const std::string& version, const std::string& bytes) {
        return qel::testing::buildContainer(
            5,
            R"({"kind":"repo","plugins":[{"name":"cp","version":")" + version +
                R"(","files":[{"name":"cp.so","section":1}]}]})",
            {bytes});
    };
    const std::string origin = "qel://" + srv.base() + "/repo.qel";
    srv.set("/repo.qel", container("2.0", "NEW"));
    put("cp.so", "OLD");
    record({{"cp", "1.0", origin, "", {"cp.so"}}});

    ProcessResult r = confirm({"upgrade"}, "n\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(
        listing(r).find("  cp 1.0 -> 2.0\nUpgrade 1 package(s)? [y/N] qel: upgrade aborted\n"),
        std::string::npos);
    EXPECT_EQ(file("cp.so"), "OLD");
    EXPECT_EQ(installed()[0].version, "1.0");

    r = confirm({"upgrade"}, "y\n");
    EXPECT_EQ(r.code, 0) << r.err;
    // The install reads the cached copy, named after the last part of the URL.
    EXPECT_NE(r.out.find("qel: " + home +
                         "/.qel/cache/repo.qel: 1 installed/updated, 0 failed "
                         "(container repo)\n"),
              std::string::npos);
    EXPECT_EQ(file("cp.so"), "NEW");
    auto rec = installed();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].version, "2.0");
    // The record keeps the URL and not the cache path, so later upgrades ask the server again.
    EXPECT_EQ(rec[0].origin, origin);

    // Empty input would abort with exit 1 if a question were asked, so exit 0 also proves there
    // was none.
    r = confirm({"upgrade"}, "");  // same version, same bytes: nothing to do
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "qel: all 1 installed package(s) up-to-date\n");
    // The version is equal but the bytes on disk differ, so the package is offered as 2.0 -> 2.0.
    put("cp.so", "tampered");
    EXPECT_NE(listing(confirm({"upgrade"}, "n\n")).find("  cp 2.0 -> 2.0\n"), std::string::npos);

    srv.set("/repo.qel", container("1.5", "OLDER"));  // a lower version is not installed
    // The refused run above left the tampered bytes, so the current ones are restored first.
    put("cp.so", "NEW");
    r = qel({"upgrade", "-y"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(file("cp.so"), "NEW");

    // This container file does not exist. A source that cannot be refreshed gives a warning, and
    // the run still ends with 0 and leaves the installed file alone.
    const std::string local = home + "/gone.qel";
    record({{"cp", "1.0", "qel://" + local, "", {"cp.so"}}});
    r = qel({"upgrade", "-y"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("qel: cp: cannot refresh container source qel://" + local + "\n"),
              std::string::npos);
    EXPECT_EQ(file("cp.so"), "NEW");
}

}  // namespace
