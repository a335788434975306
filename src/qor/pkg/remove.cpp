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

int cmdRemove(int argc, char** argv, Reporter& r) {
    if (argc <= 2) {
        r.err("%s", kShortUsage);
        return 2;
    }
    NameOptions opt;
    if (int rc = parseNameOptions(argc, argv, kRemoveUsage, opt, r); rc >= 0) return rc;
    const std::vector<std::string>& names = opt.names;
    const std::string& dir = opt.dir;
    const bool yes = opt.yes;
    if (names.empty()) {
        r.err("%s", kShortUsage);
        return 2;
    }
    if (int rc = resolveInstallDir(opt.haveDir, opt.dir, r); rc >= 0) return rc;

    OpenRecord record(r);
    if (!record.open(dir)) return 1;
    const std::vector<InstalledEntry>& rec = record.entries;
    std::vector<bool> sel(rec.size(), false);
    int rc = 0;
    for (const std::string& n : names) {
        std::vector<size_t> hits;
        if (pickInstalled(rec, n, hits, r)) {
            for (size_t h : hits) sel[h] = true;
            continue;
        }
        if (hits.empty())
            r.err("qel: package '%s' not installed (plugin ls)\n", printable(n).c_str());
        rc = 1;
    }
    size_t count = 0;
    for (bool s : sel) count += s;
    if (count == 0) return rc;

    if (confirmWanted(yes)) {
        r.out("The following package(s) will be removed (%s):\n", printable(dir).c_str());
        for (size_t i = 0; i < rec.size(); ++i) {
            if (!sel[i]) continue;
            r.out("  %s %s\n", printable(rec[i].name).c_str(),
                  rec[i].version.empty() ? "?" : printable(rec[i].version).c_str());
            if (!rec[i].desc.empty()) r.out("      %s\n", printable(rec[i].desc).c_str());
        }
        r.out("Remove %zu package(s)? [y/N] ", count);
        r.flush();
        if (!readYes()) {
            r.out("qel: remove aborted\n");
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
                r.err("qel: keeping %s (changed since it was installed)\n",
                      printable(confDir + "/" + c.name).c_str());
        }
    }
    if (!beginRecordChange(kept, change)) {
        r.err("qel: cannot write the installed-package record %s; nothing removed\n",
              printable(installedStatePath()).c_str());
        return 1;
    }
    size_t removed = 0, deleted = 0;
    for (size_t i = 0; i < rec.size(); ++i) {
        if (!sel[i]) continue;
        for (size_t d = firstDelete[i]; d < firstDelete[i + 1]; ++d)
            deleted += deleteInstalledFile(change.deletes[d]);
        r.out("removed %s (%zu files)\n", printable(rec[i].name).c_str(), rec[i].files.size());
        ++removed;
    }
    for (size_t d = firstDelete[rec.size()]; d < change.deletes.size(); ++d)
        deleteInstalledFile(change.deletes[d]);
    endRecordChange();
    r.out("qel: %zu removed, %zu files deleted\n", removed, deleted);
    return rc;
}

}  // namespace qor::pkg
