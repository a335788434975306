// qel ls plugins (alias qel plugin ls): the installed-package record as a short table, or with
// -a a wide one with versions, origins and files, plus plug-in libraries that no package lists.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "qor/base/text.h"
#include "qor/pkg/package_manager.h"
#include "record_change.h"

namespace qor::pkg {

namespace {

struct Row {
    std::string name, version, source, desc;
    std::vector<std::string> files;
};

// A change that a stopped command left half-done is finished (or rolled back) first, so that
// the listing shows what is on disk; when that cannot be done now (another command holds the
// lock, or the journal is refused) the listing says so.
void finishPendingChange(Reporter& r) {
    struct stat st;
    if (::lstat(recordJournalPath().c_str(), &st) != 0) return;
    RecordingReporter notes;
    RecordLock lock(notes);
    const char* home = std::getenv("HOME");
    if (lock.acquire(home ? std::string(home) + "/.qel/plugin" : std::string(), 0)) {
        r.write(Channel::Err, notes.text(Channel::Err));
        return;
    }
    r.err(
        "qel: a package change is pending (%s); this listing shows the record as that "
        "change leaves it\n",
        printable(recordJournalPath()).c_str());
}

}  // namespace

int cmdInstalledLs(int argc, char** argv, Reporter& r) {
    bool all = false;
    for (int i = 3; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
            r.out(
                "%s",
                "usage: qel ls plugins [-a]  (alias: qel plugin ls [-a])\n"
                "  -a, --all  also expand the .so files of every package (plus version/source)\n");
            return 0;
        }
        if (!std::strcmp(argv[i], "-a") || !std::strcmp(argv[i], "--all")) all = true;
    }
    finishPendingChange(r);
    std::vector<InstalledEntry> rec;
    std::string err;
    if (!loadInstalledChecked(rec, err)) {
        r.err("%s\n", unreadableRecordMessage(err).c_str());
        return 1;
    }
    if (!all) {
        for (const InstalledEntry& e : rec) {
            std::string d = e.desc.empty()       ? std::string("-")
                            : e.desc.size() > 56 ? e.desc.substr(0, 53) + "..."
                                                 : e.desc;
            r.out("%-24s %-10s %s\n", printable(e.name).c_str(),
                  e.version.empty() ? "?" : printable(e.version).c_str(), printable(d).c_str());
        }
        r.out("total: %zu installed package(s) (use `qel ls plugins -a` for files)\n", rec.size());
        return 0;
    }

    std::vector<Row> rows;
    std::unordered_set<std::string> listed;
    for (const InstalledEntry& e : rec) {
        rows.push_back({e.name, e.version.empty() ? "?" : e.version, e.origin, e.desc, e.files});
        listed.insert(e.files.begin(), e.files.end());
    }
    if (const char* home = std::getenv("HOME")) {
        const std::string dir = std::string(home) + "/.qel/plugin";
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* ent = readdir(d)) {
                const std::string n = ent->d_name;
                if (listed.count(n)) continue;
                if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0 &&
                    (startsWith(n, "libqel_") || startsWith(n, "qel_")))
                    rows.push_back({n, "?", "unmanaged", "", {n}});
            }
            closedir(d);
        }
    }
    // Columns as wide as their longest text, so that they line up and no source is cut.
    int nameW = 24, versionW = 10, sourceW = 10;
    for (Row& row : rows) {
        row.name = printable(row.name);
        row.version = printable(row.version);
        row.source = row.source.empty() ? std::string("-") : printable(row.source);
        nameW = std::max(nameW, int(row.name.size()));
        versionW = std::max(versionW, int(row.version.size()));
        sourceW = std::max(sourceW, int(row.source.size()));
    }
    r.out("%-*s %-*s %-*s %6s  %s\n", nameW, "name", versionW, "version", sourceW, "source",
          "files", "desc");
    for (const Row& row : rows) {
        const std::string d = row.desc.size() > 44 ? row.desc.substr(0, 41) + "..." : row.desc;
        r.out("%-*s %-*s %-*s %6zu  %s\n", nameW, row.name.c_str(), versionW, row.version.c_str(),
              sourceW, row.source.c_str(), row.files.size(), printable(d).c_str());
        for (const std::string& f : row.files) r.out("    %s\n", printable(f).c_str());
    }
    r.out("total: %zu installed package(s)\n", rows.size());
    return 0;
}

}  // namespace qor::pkg
