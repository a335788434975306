// What the journal of an interrupted change may touch: only paths that install itself would
// write (below the install directory, no "..", no symbolic link on the way; in ~/.qel only a
// configuration file). A journal naming anything else is refused whole, and nothing of it is
// done. A lock that cannot be opened is an error naming the file, never followed through a
// symbolic link.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg_env.h"
#include "pkg_fixtures.h"
#include "qor/base/json.h"
#include "qor/pkg/package_manager.h"
#include "record_change.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::readText;
using qor::pkg::Channel;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every file a bad journal could reach is given known contents, so a test proves it untouched by
// reading them back. The path members are built from `home` and `pluginDir` while the fixture is
// constructed, so the base class must have set both by the end of its constructor; setting them in
// its SetUp would be too late.
class RecordPaths : public qel::testing::PkgEnv {
  protected:
    std::string outside = home + "/outside";
    std::string staged = pluginDir + "/.qel-2147483600-1.part";
    // Has the same file name as `staged`, so when a journal naming it is refused the reason is its
    // directory and not the form of its name.
    std::string outsideStaged = outside + "/.qel-2147483600-1.part";

    void SetUp() override {
        PkgEnv::SetUp();
        fs::create_directories(pluginDir);
        fs::create_directories(outside);
        ASSERT_TRUE(qor::pkg::writeFile(outside + "/victim", "V"));
        ASSERT_TRUE(qor::pkg::writeFile(outsideStaged, "S"));
        ASSERT_TRUE(qor::pkg::writeFile(home + "/.bashrc", "B"));
        ASSERT_TRUE(qor::pkg::writeFile(qelDir + "/sources.list", "qel http://s\n"));
        ASSERT_TRUE(qor::pkg::writeFile(staged, "NEW"));
        // With this link `pluginDir`/out/victim is spelled as a path below the install directory
        // but reaches `outside`/victim. A check of the text alone would let it pass.
        fs::create_directory_symlink(outside, pluginDir + "/out");
        // The record must exist before `journal` runs, since that takes the digest of the file on
        // disk.
        ASSERT_TRUE(qor::pkg::saveInstalled({{"x", "1", "s", "", {"x.so"}}}));
    }

    static std::string quoted(const std::string& s) {
        return "\"" + qor::json::escaped(s, qor::json::ControlEscapes::Letters) + "\"";
    }
    // Writes the list as a JSON array of two-element arrays: {{a,b},{c,d}} becomes
    // [["a","b"],["c","d"]], and an empty list becomes [].
    static std::string pairs(const Pairs& list) {
        std::string t = "[";
        for (size_t i = 0; i < list.size(); ++i)
            t += (i ? ",[" : "[") + quoted(list[i].first) + "," + quoted(list[i].second) + "]";
        return t + "]";
    }
    // Forges the journal by hand, since the rows need paths that a real change would not name.
    // With `recordWritten` the digest is that of the record on disk, so the change counts as
    // written and the taker would go on to finish it. Otherwise it is "0", which no 64-digit
    // digest equals, so the taker would roll the change back. A failed ASSERT here leaves only
    // this helper, not the calling test.
    void journal(const Pairs& moves, const Pairs& deletes, bool recordWritten) {
        const std::string sha =
            recordWritten ? qor::pkg::fileSha(qor::pkg::installedStatePath()) : "0";
        ASSERT_TRUE(qor::pkg::writeFile(qor::pkg::recordJournalPath(),
                                        "{\"record\":\"" + sha + "\",\"moves\":" + pairs(moves) +
                                            ",\"deletes\":" + pairs(deletes) + "}\n"));
    }
};

// The rows share one set of files and nothing is restored between them. That works because a
// refused journal changes nothing, so each row finds the state SetUp left.
TEST_F(RecordPaths, JournalNamingAPathOutsideIsRefusedAndNothingMoves) {
    const struct {
        const char* what;
        Pairs moves;
        Pairs deletes;
        bool written;
    } rows[] = {
        {"move onto a file outside", {{staged, home + "/.bashrc"}}, {}, true},
        {"move between files outside", {{outsideStaged, outside + "/victim"}}, {}, true},
        {"move up with ..",
         {{pluginDir + "/../.qel-2147483600-1.part", pluginDir + "/../sources.list"}},
         {},
         true},
        {"move through a symbolic link",
         {{pluginDir + "/out/.qel-2147483600-1.part", pluginDir + "/out/victim"}},
         {},
         true},
        {"delete outside", {}, {{outside, "victim"}}, true},
        {"delete up with ..", {}, {{pluginDir, "../outside/victim"}}, true},
        {"delete through a symbolic link", {}, {{pluginDir, "out/victim"}}, true},
        {"delete a package manager file", {}, {{qelDir, "sources.list"}}, true},
        {"roll back a staged file outside", {{outsideStaged, outside + "/x.so"}}, {}, false},
        {"a good move beside a bad one",
         {{staged, pluginDir + "/x.so"}, {staged, home + "/.bashrc"}},
         {},
         true},
    };
    for (const auto& row : rows) {
        // Overwrites the journal that the row before left in place.
        journal(row.moves, row.deletes, row.written);
        qor::pkg::RecordingReporter rep;
        qor::pkg::RecordLock lock(rep);
        EXPECT_FALSE(lock.acquire(pluginDir)) << row.what;
        const std::string err = rep.text(Channel::Err);
        // rfind with position 0 can match only at the start, so a result of 0 means that the text
        // begins with this prefix.
        EXPECT_EQ(err.rfind("qel: the journal of an interrupted change " +
                                qor::pkg::recordJournalPath() + " names ",
                            0),
                  0u)
            << row.what << ": " << err;
        // One line for the whole journal, however many entries it has.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << row.what;
        EXPECT_EQ(readText(outside + "/victim"), "V") << row.what;
        EXPECT_EQ(readText(outsideStaged), "S") << row.what;
        EXPECT_EQ(readText(home + "/.bashrc"), "B") << row.what;
        EXPECT_EQ(readText(qelDir + "/sources.list"), "qel http://s\n") << row.what;
        // Together with the next check this covers the row with a good move beside a bad one: the
        // good move must not be done either, so all paths have to be checked before the first is
        // moved.
        EXPECT_EQ(readText(staged), "NEW") << row.what;
        EXPECT_FALSE(fs::exists(pluginDir + "/x.so")) << row.what;
        EXPECT_TRUE(fs::exists(qor::pkg::recordJournalPath())) << row.what;
    }
}

// The names in the installed record are held to the same rule as the journal: a relative name that
// leaves the directory through a link is refused.
TEST_F(RecordPaths, RecordEntryThroughASymbolicLinkDeletesNothingOutside) {
    EXPECT_FALSE(qor::pkg::deleteInstalledFile({pluginDir, "out/victim"}));
    EXPECT_EQ(readText(outside + "/victim"), "V");
}

TEST_F(RecordPaths, LockThatCannotBeOpenedIsAnErrorNamingIt) {
    const std::string lockPath = qor::pkg::recordLockPath();
    // The directory exists but the file `lock` in it does not. An open that creates files and
    // follows the link would therefore succeed and leave a file there.
    fs::create_directories(home + "/elsewhere");
    const struct {
        const char* what;
        bool directory;
    } rows[] = {{"a directory", true}, {"a dangling symbolic link", false}};
    for (const auto& row : rows) {
        // Clears what the row before put at the lock path. remove_all removes a link itself and
        // not its target.
        fs::remove_all(lockPath);
        if (row.directory)
            fs::create_directories(lockPath);
        else
            fs::create_symlink(home + "/elsewhere/lock", lockPath);
        qor::pkg::RecordingReporter rep;
        qor::pkg::RecordLock lock(rep);
        EXPECT_FALSE(lock.acquire(pluginDir)) << row.what;
        EXPECT_EQ(rep.text(Channel::Err).rfind("qel: cannot open the lock " + lockPath + " (", 0),
                  0u)
            << row.what << ": " << rep.text(Channel::Err);
        // Shows that the link was not followed; in the directory row it holds trivially.
        EXPECT_FALSE(fs::exists(home + "/elsewhere/lock")) << row.what;
    }
}

}  // namespace
