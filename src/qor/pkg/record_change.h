// How the package commands change what lies in ~/.qel and the install directories without
// losing anything to a second run or to a run that stops half-way:
//
// - one command at a time per installed-package record: an advisory lock on a file beside the
//   record, held from reading the record to the last write;
// - an intent journal beside the record, written before the record and the files change: the
//   record's digest once it is written, the renames of staged files into place and the files
//   to delete. The next run that takes the lock finishes the change when the record was
//   written (its digest matches) and rolls it back otherwise (the staged files go), so the
//   record always lists every file a package put on disk;
// - the temporary files of dead runs go when the next run takes the lock.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qor/pkg/package_manager.h"

namespace qor::pkg {

// How long a command waits for another one before it gives up.
constexpr int kLockWaitSeconds = 600;

// Holds the record's lock for its lifetime. Taking it again in the same process (upgrade runs
// the install) shares the outer hold.
class RecordLock {
  public:
    explicit RecordLock(Reporter& r = stdioReporter()) : r_(r) {}
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
    ~RecordLock();

    // Takes the lock, waiting with a one-line notice while another command holds it; then
    // finishes or rolls back an interrupted change and removes the temporary files of dead
    // runs (also in `installDir` when given). False after a one-line message on standard
    // error when the wait timed out or an interrupted change cannot be read.
    bool acquire(const std::string& installDir, int waitSeconds = kLockWaitSeconds);

  private:
    Reporter& r_;
    bool held_ = false;
};

// The installed-package record opened for a command that may change it: the lock held (and
// an interrupted change dealt with) for the object's lifetime, and the entries read. Every
// package command opens the record through this one function.
class OpenRecord {
  public:
    explicit OpenRecord(Reporter& r) : lock_(r), r_(r) {}
    // False after a one-line message: the lock could not be taken, or a record exists that
    // cannot be read (and so must not be replaced).
    bool open(const std::string& installDir);

    std::vector<InstalledEntry> entries;

  private:
    RecordLock lock_;
    Reporter& r_;
};

std::string recordLockPath();
std::string recordJournalPath();

// A file to delete: `file` below `dir`; its parent directories below `dir` go too when the
// deletion leaves them empty.
struct DeletePath {
    std::string dir;
    std::string file;
};

struct RecordChange {
    std::vector<std::pair<std::string, std::string>> moves;  // staged file -> destination
    std::vector<DeletePath> deletes;
};

// Writes the journal for `change` and then the record `next`. False (and nothing left of the
// change: no journal, the record as it was) when either cannot be written.
bool beginRecordChange(const std::vector<InstalledEntry>& next, const RecordChange& change);
// Drops the journal once every move and deletion was done.
void endRecordChange();

// Deletes `p.file` below `p.dir` and the directories that it leaves empty; true when the
// file was deleted.
bool deleteInstalledFile(const DeletePath& p);

// Whether a directory entry is a temporary file of a run that is gone: a staging or backup
// file ".qel-<pid>-<n>.part" / ".old", or a whole-file write "<name>.tmp-<pid>-XXXXXX".
bool leftoverOfDeadRun(const std::string& name);
void sweepLeftovers(const std::string& dir);

}  // namespace qor::pkg
