// The record's lock and the journal of a change: a change stopped after its record was written
// is finished by the next taker of the lock, one stopped before is rolled back, a journal that
// cannot be read stops the command, and a held lock makes the next command wait or give up.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg_env.h"
#include "pkg_fixtures.h"
#include "qor/pkg/package_manager.h"
#include "record_change.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::readText;
using qor::pkg::InstalledEntry;

class RecordChange : public qel::testing::PkgEnv {
  protected:
    // A change that moves a staged x.so into place and deletes old/y.so, stopped before any
    // move; with `recordWritten` false the old record is put back as if the run had died
    // before writing it.
    void stoppedChange(bool recordWritten) {
        fs::create_directories(pluginDir + "/old");
        ASSERT_TRUE(qor::pkg::writeFile(pluginDir + "/old/y.so", "Y"));
        ASSERT_TRUE(qor::pkg::saveInstalled(before));
        const std::string oldRecord = readText(qor::pkg::installedStatePath());
        ASSERT_TRUE(qor::pkg::writeFile(staged, "NEW X"));
        qor::pkg::RecordChange c;
        c.moves.emplace_back(staged, pluginDir + "/x.so");
        c.deletes.push_back({pluginDir, "old/y.so"});
        ASSERT_TRUE(qor::pkg::beginRecordChange(after, c));
        if (!recordWritten) {
            ASSERT_TRUE(qor::pkg::writeFile(qor::pkg::installedStatePath(), oldRecord));
        }
    }
    std::string staged = pluginDir + "/.qel-2147483600-1.part";
    std::vector<InstalledEntry> before = {{"y", "1", "s", "", {"old/y.so"}}};
    std::vector<InstalledEntry> after = {{"x", "1", "s", "", {"x.so"}}};
};

TEST_F(RecordChange, WrittenRecordIsFinishedUnwrittenRolledBack) {
    for (bool written : {true, false}) {
        stoppedChange(written);
        {
            qor::pkg::RecordLock lock;
            ASSERT_TRUE(lock.acquire(pluginDir));
        }
        EXPECT_FALSE(fs::exists(qor::pkg::recordJournalPath())) << written;
        EXPECT_FALSE(fs::exists(staged)) << written;
        const auto rec = qor::pkg::loadInstalled();
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec[0].name, written ? "x" : "y");
        EXPECT_EQ(readText(pluginDir + "/x.so"), written ? "NEW X" : "");
        EXPECT_EQ(fs::exists(pluginDir + "/old"), !written);  // emptied directory goes too
        fs::remove_all(pluginDir);
    }
}

TEST_F(RecordChange, UnreadableJournalStopsTheCommand) {
    fs::create_directories(qelDir);
    ASSERT_TRUE(qor::pkg::writeFile(qor::pkg::recordJournalPath(), "{\"record\":"));
    qor::pkg::RecordLock lock;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(lock.acquire(""));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("qel: cannot read the journal of an interrupted change " +
                            qor::pkg::recordJournalPath(),
                        0),
              0u)
        << err;
    EXPECT_TRUE(fs::exists(qor::pkg::recordJournalPath()));
    // The failed take released the lock.
    qor::pkg::RecordLock again;
    fs::remove(qor::pkg::recordJournalPath());
    EXPECT_TRUE(again.acquire(""));
}

TEST_F(RecordChange, HeldLockMakesTheNextCommandGiveUpNamingIt) {
    fs::create_directories(qelDir);
    const int fd = ::open(qor::pkg::recordLockPath().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    qor::pkg::RecordLock lock;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(lock.acquire("", 1));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string path = qor::pkg::recordLockPath();
    EXPECT_EQ(err, "qel: waiting for another package command to finish (lock " + path +
                       ")\nqel: another package command still holds the lock " + path +
                       "; gave up after 1 s\n");
    ::close(fd);
    EXPECT_TRUE(lock.acquire("", 1));
    // Nested takes in one process share the hold.
    qor::pkg::RecordLock inner;
    EXPECT_TRUE(inner.acquire("", 0));
}

TEST(Leftovers, OnlyFilesOfDeadRunsAreLeftovers) {
    const std::string live = std::to_string(getpid());
    const struct {
        std::string name;
        bool leftover;
    } rows[] = {
        {".qel-2147483600-3.part", true},
        {".qel-2147483600-3.old", true},
        {"installed.json.tmp-2147483600-aB3dE9", true},
        {"sources.list.tmp-2147483600-zzzzzz", true},
        {".qel-" + live + "-3.part", false},
        {"installed.json.tmp-" + live + "-aB3dE9", false},
        {"sources.list.backup", false},
        {"installed.json.tmp-2147483600-short", false},
        {".tmp-2147483600-aB3dE9", false},
        {".qel-x-3.part", false},
        {"libqel_a.so", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(qor::pkg::leftoverOfDeadRun(row.name), row.leftover) << row.name;
}

}  // namespace
