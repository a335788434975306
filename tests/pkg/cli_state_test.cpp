// What the package commands leave in ~/.qel and the install directory through the qel
// program: no package replaces another's files, the record lists every file put on disk even
// when a write fails or the run is killed, runs at the same time lose no entry, source text
// cannot smuggle lines or terminal controls, and remove takes back what a container wrote.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::buildContainer;
using qel::testing::ProcessResult;
using qel::testing::readText;
using qel::testing::TestServer;

// Forces the qel program into conflicts, failing writes, sudden death and parallel runs, then
// checks that the record and the files on disk still agree. The central tool is withFileSizeLimit,
// which makes a chosen write of the child process fail or kill it, depending on which file first
// exceeds the limit. After such a run leftovers shows whether staging or journal files remain, and
// a second, unlimited run must repair the state and complete the install. The bulkyRecord entries
// make the record the file that hits the limit, while names and installed read back what was
// recorded.
class PkgState : public qel::testing::PkgCli {
  protected:
    // Runs `fn` with the file-size limit `bytes` for the processes it starts; with `ignore`
    // they see a failing write (EFBIG), otherwise they are killed by SIGXFSZ at that write.
    static void withFileSizeLimit(rlim_t bytes, bool ignore, const std::function<void()>& fn) {
        rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Only the soft limit is lowered; the hard limit stays, because an unprivileged process
        // could not raise it again afterwards.
        rlimit low = saved;
        low.rlim_cur = bytes;
        struct sigaction old, act{};
        // Child processes inherit both the limit and an ignored signal across exec, which is how
        // settings made here reach the qel program.
        act.sa_handler = ignore ? SIG_IGN : SIG_DFL;
        sigaction(SIGXFSZ, &act, &old);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
        // The limit also holds for this test process while fn runs, so fn should start the program
        // and do no large writes of its own.
        fn();
        setrlimit(RLIMIT_FSIZE, &saved);
        sigaction(SIGXFSZ, &old, nullptr);
    }
    // Temporary, staging and journal files anywhere under the home directory.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(home)) {
            const std::string n = e.path().filename().string();
            // The .qel folder itself does not match, since the prefix looked for ends in a hyphen.
            if (n.find(".tmp-") != std::string::npos || n.rfind(".qel-", 0) == 0 ||
                n.find(".journal") != std::string::npos)
                out.push_back(e.path().string());
        }
        return out;
    }
    // Entries of other packages with long descriptions: a record far larger than a journal.
    std::vector<qor::pkg::InstalledEntry> bulkyRecord() const {
        std::vector<qor::pkg::InstalledEntry> rec;
        // Four descriptions of 1500 characters give at least 6000 bytes, well over the 2048-byte
        // limit used with this record, while the journal for one small file stays below it.
        for (int i = 0; i < 4; ++i)
            rec.push_back({"other" + std::to_string(i),
                           "1",
                           "http://s",
                           std::string(1500, 'd'),
                           {"other" + std::to_string(i) + ".so"}});
        return rec;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : installed()) out.push_back(e.name);
        return out;
    }
};

TEST_F(PkgState, AnotherPackagesFileIsNeverReplaced) {
    serve({{"alpha", "1", {{"libqel_alpha.so", "alpha's code"}}}});
    ASSERT_EQ(qel({"install", "-y", "alpha"}).code, 0);
    // beta, from a second server and from a container, lists alpha's file with other bytes.
    TestServer second;
    // The digests here are those of beta's own bytes, so the download would pass every content
    // check and ownership is the only ground for refusal.
    second.set("/manifest.json",
               qel::testing::serverManifest(
                   {{"beta", "1", {{"libqel_alpha.so", "beta's code"}, {"libqel_beta.so", "B"}}}}));
    second.set("/plugins/libqel_alpha.so", "beta's code");
    second.set("/plugins/libqel_beta.so", "B");
    setSources("qel " + srv.base() + "\nqel " + second.base() + "\n");
    const std::string container = home + "/beta.qel";
    ASSERT_TRUE(qor::pkg::writeFile(
        container, buildContainer(2,
                                  R"({"kind":"plugin","name":"beta","version":"1","files":[)"
                                  R"({"name":"libqel_alpha.so","section":1},)"
                                  R"({"name":"libqel_beta.so","section":2}]})",
                                  {"beta's code", "B"})));
    const std::string refused =
        "qel: beta refused: libqel_alpha.so belongs to installed package "
        "alpha (--force takes it over)\n";
    const std::string recordBefore = readText(qelDir + "/installed.json");
    // A package found by name and one from a container file must meet the same ownership check and
    // give the same message.
    for (const std::string& what : {std::string("beta"), container}) {
        ProcessResult r = qel({"install", "-y", what});
        EXPECT_EQ(r.code, 1) << what;
        EXPECT_NE(r.err.find(refused), std::string::npos) << what << r.err;
        EXPECT_EQ(file("libqel_alpha.so"), "alpha's code") << what;
        // Nobody owns libqel_beta.so, but a refused package must not be installed in part.
        EXPECT_FALSE(fs::exists(plugins + "/libqel_beta.so")) << what;
        EXPECT_EQ(readText(qelDir + "/installed.json"), recordBefore) << what;
    }
    // The refused beta never entered the record, so there is nothing to remove and alpha's file is
    // not touched.
    EXPECT_EQ(qel({"remove", "-y", "beta"}).code, 1);
    EXPECT_EQ(file("libqel_alpha.so"), "alpha's code");
    EXPECT_EQ(qel({"ls", "plugins"}).out.rfind("alpha ", 0), 0u);

    // alpha's own upgrade still replaces its file.
    serve({{"alpha", "2", {{"libqel_alpha.so", "alpha's new code"}}}});
    EXPECT_EQ(qel({"install", "-y", "--repo", srv.base(), "alpha"}).code, 0);
    EXPECT_EQ(file("libqel_alpha.so"), "alpha's new code");

    // --force takes the file over, and the record says so: removing alpha keeps beta's file.
    ProcessResult r = qel({"install", "-y", "--force", "beta"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("qel: beta takes over libqel_alpha.so from alpha (--force)\n"),
              std::string::npos);
    EXPECT_EQ(file("libqel_alpha.so"), "beta's code");
    auto rec = installed();
    ASSERT_EQ(rec.size(), 2u);
    // The takeover moves the file from one entry to the other: alpha stays installed with an empty
    // list, so no file has two owners with different contents.
    EXPECT_TRUE(rec[0].files.empty());
    EXPECT_EQ(rec[1].files, (std::vector<std::string>{"libqel_alpha.so", "libqel_beta.so"}));
    EXPECT_EQ(qel({"remove", "-y", "alpha"}).code, 0);
    EXPECT_EQ(file("libqel_alpha.so"), "beta's code");
}

TEST_F(PkgState, RecordThatCannotBeWrittenLeavesNothingUnrecorded) {
    serve({{"fill", "1", {{"libqel_fill.so", "FILL"}}}});
    record(bulkyRecord());
    const std::string recordBefore = readText(qelDir + "/installed.json");
    ProcessResult r;
    // The 4-byte package file and the short journal fit into 2048 bytes and the record does not.
    // With the signal ignored the program sees the error and can undo its work itself.
    withFileSizeLimit(2048, true, [&] { r = qel({"install", "-y", "fill"}); });
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("qel: cannot write the installed-package record " + qelDir +
                         "/installed.json; nothing was changed\n"),
              std::string::npos)
        << r.err;
    // Success may be announced only once the record is written, so the line must be missing here.
    EXPECT_EQ(r.out.find("installed libqel_fill.so"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(plugins + "/libqel_fill.so"));
    EXPECT_EQ(readText(qelDir + "/installed.json"), recordBefore);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // Killed at that write instead: the next run rolls the change back and installs.
    withFileSizeLimit(2048, false, [&] { r = qel({"install", "-y", "fill"}); });
    // Death by a signal is reported in the shell's manner, as 128 plus the signal number.
    EXPECT_EQ(r.code, 128 + SIGXFSZ);
    EXPECT_FALSE(fs::exists(plugins + "/libqel_fill.so"));
    // A killed process cannot tidy up, and what it leaves is what the next run needs to repair the
    // state. The package file is not yet under its final name, because files are moved only after
    // the record is written.
    EXPECT_FALSE(leftovers().empty());
    r = qel({"install", "-y", "fill"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The old record was still in place when the run died, so the change is undone rather than
    // finished, and the install then starts afresh.
    EXPECT_NE(r.err.find("qel: rolled back an interrupted package change\n"), std::string::npos);
    EXPECT_EQ(file("libqel_fill.so"), "FILL");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    r = qel({"remove", "-y", "fill"});
    EXPECT_EQ(r.code, 0) << r.err;
    // One deleted file proves that the repaired install recorded what it put on disk.
    EXPECT_NE(r.out.find("qel: 1 removed, 1 files deleted\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(plugins + "/libqel_fill.so"));
}

TEST_F(PkgState, KilledRunsAreRepairedByTheNextRun) {
    // Where each run dies: staging a file larger than the limit, writing a journal of many
    // moves, and writing a record larger than the limit.
    const std::vector<qor::pkg::InstalledEntry> none;
    std::vector<qel::testing::TestFile> many;
    // Eight one-byte files keep staging far below the limit, while the journal that names all
    // their moves grows past 512 bytes.
    for (int i = 0; i < 8; ++i) many.push_back({"libqel_m" + std::to_string(i) + ".so", "M"});
    // Each limit lets the earlier steps pass and stops the named one: 8192 bytes of content
    // against 4096, eight moves against 512, and over 6000 bytes of record against 2048.
    struct Row {
        const char* at;
        qel::testing::TestPackage pkg;
        rlim_t limit;
        bool bulky;
    } rows[] = {
        {"staging", {"big", "1", {{"libqel_big.so", std::string(8192, 'B')}}}, 4096, false},
        {"journal", {"many", "1", many}, 512, false},
        {"record", {"one", "1", {{"libqel_one.so", "ONE"}}}, 2048, true},
    };
    for (const Row& row : rows) {
        // This write happens before the limit is set, so each row starts from a complete record of
        // known size and not from the previous row's result.
        record(row.bulky ? bulkyRecord() : none);
        serve({row.pkg});
        ProcessResult r;
        withFileSizeLimit(row.limit, false, [&] { r = qel({"install", "-y", row.pkg.name}); });
        EXPECT_EQ(r.code, 128 + SIGXFSZ) << row.at << r.err;
        // Leftover files confirm that the run died in the middle of its work; without them the
        // repair below would prove nothing.
        EXPECT_FALSE(leftovers().empty()) << row.at;
        r = qel({"install", "-y", row.pkg.name});
        EXPECT_EQ(r.code, 0) << row.at << r.err;
        for (const auto& f : row.pkg.files) EXPECT_EQ(file(f.name), f.content) << row.at;
        // A new package is appended to the record, so it comes last even after the four bulky
        // entries.
        EXPECT_EQ(names().back(), row.pkg.name) << row.at;
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << row.at;
    }
}

TEST_F(PkgState, InstallsAtTheSameTimeAreBothRecorded) {
    serve({{"p1", "1", {{"libqel_p1.so", "P1"}}}, {"p2", "1", {{"libqel_p2.so", "P2"}}}});
    // Which run gets ahead depends on timing, so several rounds give an overlap more chances to
    // occur.
    for (int round = 0; round < 4; ++round) {
        // The empty record and the deleted files make both runs do real work in each round;
        // otherwise they would find everything up-to-date.
        record({});
        fs::remove(plugins + "/libqel_p1.so");
        fs::remove(plugins + "/libqel_p2.so");
        // Both installs run in the background, and waiting for each process by its number yields
        // both exit codes. In this script $0 stands for the qel program.
        ProcessResult r = shell(
            "\"$0\" install -y p1 >/dev/null & a=$!; \"$0\" install -y p2 >/dev/null & b=$!; "
            "wait $a; x=$?; wait $b; y=$?; echo $x $y");
        EXPECT_EQ(r.out, "0 0\n") << round << r.err;
        auto got = names();
        // The order of the entries depends on which run finished first. If both had read the
        // record before either wrote it, the later write would have dropped the other's package.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"p1", "p2"})) << round << r.err;
        EXPECT_EQ(file("libqel_p1.so"), "P1");
        EXPECT_EQ(file("libqel_p2.so"), "P2");
    }
}

TEST_F(PkgState, SourceTextIsRefusedOrEscaped) {
    const std::string before = readText(qelDir + "/sources.list");
    // The sources file holds one source per line with blanks between words, so a newline would add
    // a second source and a blank a further word. The rows put such characters, and terminal
    // controls, into the URL, the topic and the raw= value, through all three command names.
    const std::vector<std::vector<std::string>> rows = {
        {"source", "add", "http://h/\x1b[31mred"},
        {"source", "add", "http://h/a\rqel http://evil"},
        {"source", "add", "http://h/a\nqel http://evil"},
        {"source", "add", "http://h/a b"},
        {"add-source", "http://h/\x07"},
        {"source", "add", "https://api", "github-topic=a b"},
        {"addrepo", "https://api", "github-topic=t", "raw=http://r\n"},
    };
    for (const auto& args : rows) {
        ProcessResult r = qel(args);
        EXPECT_EQ(r.code, 2) << args.back();
        EXPECT_EQ(r.err.rfind("qel source add: refusing ", 0), 0u) << r.err;
        // The first newline must be the last character: the refusal quotes the text, and a raw
        // newline in it would let the text pose as another message.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.err.find_first_of("\x1b\r\x07"), std::string::npos) << r.err;
        EXPECT_EQ(readText(qelDir + "/sources.list"), before) << args.back();
    }
    // A hand-edited file is listed with its controls escaped, tabs and line ends kept.
    setSources("qel\thttp://h/\x1b[2J\r\n");
    ProcessResult r = qel({"source", "list"});
    // Only the display changes: the escape character and the carriage return become visible text,
    // while the tab and the newline keep the layout.
    EXPECT_EQ(r.out, "qel\thttp://h/\\x1b[2J\\x0d\n");
    // Removal compares with the real bytes in the file, not the escaped form, so a line holding a
    // control character can still be matched and removed.
    r = qel({"source", "remove", "\x1b"});
    EXPECT_EQ(r.out, "removed 1 matching line(s)\n");
    r = qel({"source", "remove", "\x1b"});
    EXPECT_EQ(r.err, "qel source: nothing matches '\\x1b'\n");
}

TEST_F(PkgState, RemoveTakesBackWhatAContainerWrote) {
    const std::string c = home + "/rt.qel";
    // Section 1 holds the plug-in, stored two folders deep, and section 2 a config file that goes
    // to the qel folder instead of the install folder, so remove has to clean up in two places.
    ASSERT_TRUE(qor::pkg::writeFile(
        c, buildContainer(5,
                          R"({"kind":"repo","version":"1","plugins":[{"name":"rt","files":[)"
                          R"({"name":"lib/deep/libqel_rt.so","section":1}]}],)"
                          R"("configs":[{"name":"rt.conf","section":2}]})",
                          {"RT", "CONF"})));
    const std::string conf = qelDir + "/rt.conf";
    // The first pass leaves the config as installed, the second changes it before the removal.
    for (bool edited : {false, true}) {
        ProcessResult r = qel({"install", "-y", c});
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_EQ(readText(conf), "CONF");
        if (edited) {
            ASSERT_TRUE(qor::pkg::writeFile(conf, "mine"));
        }
        r = qel({"remove", "-y", "rt"});
        EXPECT_EQ(r.code, 0) << r.err;
        // The folders that became empty go with the file, lib/deep and then lib, but the install
        // folder itself must stay.
        EXPECT_FALSE(fs::exists(plugins + "/lib")) << edited;
        EXPECT_TRUE(fs::exists(plugins)) << edited;
        // An unchanged config is deleted, while one holding the user's own text is kept and named
        // in a message; in both cases the removal succeeds.
        EXPECT_EQ(fs::exists(conf), edited);
        EXPECT_EQ(r.err.find("qel: keeping " + conf + " (changed since it was installed)\n") !=
                      std::string::npos,
                  edited)
            << r.err;
        fs::remove(conf);
    }
}

}  // namespace
