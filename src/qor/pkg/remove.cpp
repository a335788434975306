// qel remove (alias uninstall): deletes installed packages by name, keeping files that a
// package that stays still lists, and the configuration files a container wrote with them
// while they are unchanged, and rewrites the installed-package record.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "qor/pkg/package_manager.h"
#include "record_change.h"

namespace qor::pkg {

namespace {

const char kRemoveUsage[] =
    "usage: qel remove <name ...> [--dir DIR] [-y]\n"
    "  names: installed package names (substring match; an exact match wins)\n"
    "  files shared with other installed packages are kept\n"
    "  --dir   install dir (default $HOME/.qel/plugin)\n"
    "  -y, --yes  skip the confirmation prompt\n";

const char kShortUsage[] = "usage: qel remove <name ...> (qel plugin ls)\n";

}  // namespace

int cmdRemove(int argc, char** argv) {
    if (argc <= 2) {
        std::fputs(kShortUsage, stderr);
        return 2;
    }
    NameOptions opt;
    if (int rc = parseNameOptions(argc, argv, kRemoveUsage, opt); rc >= 0) return rc;
    std::vector<std::string>& names = opt.names;
    std::string& dir = opt.dir;
    const bool haveDir = opt.haveDir, yes = opt.yes;
    if (names.empty()) {
        std::fputs(kShortUsage, stderr);
        return 2;
    }
    if (!haveDir) {
        const char* home = std::getenv("HOME");
        if (!home) {
            std::fprintf(stderr, "qel: HOME not set; use --dir\n");
            return 2;
        }
        dir = std::string(home) + "/.qel/plugin";
    }

    RecordLock lock;
    if (!lock.acquire(dir)) return 1;
    std::vector<InstalledEntry> rec;
    std::string err;
    if (!loadInstalledChecked(rec, err)) {
        std::fprintf(stderr, "%s\n", unreadableRecordMessage(err).c_str());
        return 1;
    }
    std::vector<bool> sel(rec.size(), false);
    int rc = 0;
    for (const std::string& n : names) {
        bool exact = false;
        std::vector<size_t> hits = matchInstalled(rec, n, exact);
        if (hits.empty()) {
            std::fprintf(stderr, "qel: package '%s' not installed (plugin ls)\n",
                         printable(n).c_str());
            rc = 1;
        } else if (hits.size() > 1 && !exact) {
            std::fprintf(stderr, "qel: '%s' is ambiguous, matches:", printable(n).c_str());
            for (size_t h : hits) std::fprintf(stderr, " %s", printable(rec[h].name).c_str());
            std::fprintf(stderr, " (use the full name)\n");
            rc = 1;
        } else {
            for (size_t h : hits) sel[h] = true;
        }
    }
    size_t count = 0;
    for (bool s : sel) count += s;
    if (count == 0) return rc;

    if (confirmWanted(yes)) {
        std::printf("The following package(s) will be removed (%s):\n", printable(dir).c_str());
        for (size_t i = 0; i < rec.size(); ++i) {
            if (!sel[i]) continue;
            std::printf("  %s %s\n", printable(rec[i].name).c_str(),
                        rec[i].version.empty() ? "?" : printable(rec[i].version).c_str());
            if (!rec[i].desc.empty()) std::printf("      %s\n", printable(rec[i].desc).c_str());
        }
        std::printf("Remove %zu package(s)? [y/N] ", count);
        std::fflush(stdout);
        if (!readYes()) {
            std::printf("qel: remove aborted\n");
            return 1;
        }
    }

    // The record is written first, with a journal of the deletions that the next run finishes
    // should this one stop: when that fails nothing is deleted, and a package whose files are
    // gone is never still listed.
    std::vector<InstalledEntry> kept;
    std::unordered_set<std::string> shared, sharedConfigs;  // listed by packages that stay
    for (size_t i = 0; i < rec.size(); ++i) {
        if (sel[i]) continue;
        shared.insert(rec[i].files.begin(), rec[i].files.end());
        for (const InstalledConfig& c : rec[i].configs) sharedConfigs.insert(c.name);
        kept.push_back(rec[i]);
    }
    RecordChange change;
    std::vector<size_t> firstDelete(rec.size() + 1, 0);  // per entry: its deletions
    std::unordered_set<std::string> once;
    for (size_t i = 0; i < rec.size(); ++i) {
        firstDelete[i] = change.deletes.size();
        if (!sel[i]) continue;
        // The record names files below the install directory; anything else is left alone.
        for (const std::string& f : rec[i].files)
            if (!shared.count(f) && safeRelativePath(f) && once.insert(f).second)
                change.deletes.push_back({dir, f});
    }
    firstDelete[rec.size()] = change.deletes.size();
    const char* home = std::getenv("HOME");
    const std::string confDir = (home ? std::string(home) : std::string(".")) + "/.qel";
    for (size_t i = 0; i < rec.size(); ++i) {
        if (!sel[i]) continue;
        for (const InstalledConfig& c : rec[i].configs) {
            std::string why;
            if (sharedConfigs.count(c.name) || !configNameAllowed(c.name, why)) continue;
            sharedConfigs.insert(c.name);  // once, when two removed packages list it
            const std::string sha = fileSha(confDir + "/" + c.name);
            if (sha.empty()) continue;
            if (sha == c.sha256)
                change.deletes.push_back({confDir, c.name});
            else
                std::fprintf(stderr, "qel: keeping %s (changed since it was installed)\n",
                             printable(confDir + "/" + c.name).c_str());
        }
    }
    if (!beginRecordChange(kept, change)) {
        std::fprintf(stderr, "qel: cannot write the installed-package record %s; nothing removed\n",
                     printable(installedStatePath()).c_str());
        return 1;
    }
    size_t removed = 0, deleted = 0;
    for (size_t i = 0; i < rec.size(); ++i) {
        if (!sel[i]) continue;
        for (size_t d = firstDelete[i]; d < firstDelete[i + 1]; ++d)
            deleted += deleteInstalledFile(change.deletes[d]);
        std::printf("removed %s (%zu files)\n", printable(rec[i].name).c_str(),
                    rec[i].files.size());
        ++removed;
    }
    for (size_t d = firstDelete[rec.size()]; d < change.deletes.size(); ++d)
        deleteInstalledFile(change.deletes[d]);
    endRecordChange();
    std::printf("qel: %zu removed, %zu files deleted\n", removed, deleted);
    return rc;
}

}  // namespace qor::pkg
