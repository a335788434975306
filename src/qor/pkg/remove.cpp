// qel remove (alias uninstall): deletes installed packages by name, keeping files that a
// package that stays still lists, and rewrites the installed-package record.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "qor/pkg/package_manager.h"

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

    // The record is written first: when that fails nothing is deleted, and a package whose
    // files are gone is never still listed.
    std::vector<InstalledEntry> kept;
    std::unordered_set<std::string> shared;  // files listed by packages that stay
    for (size_t i = 0; i < rec.size(); ++i) {
        if (sel[i]) continue;
        shared.insert(rec[i].files.begin(), rec[i].files.end());
        kept.push_back(rec[i]);
    }
    if (!saveInstalled(kept)) {
        std::fprintf(stderr, "qel: cannot write the installed-package record %s; nothing removed\n",
                     printable(installedStatePath()).c_str());
        return 1;
    }
    size_t removed = 0, deleted = 0;
    for (size_t i = 0; i < rec.size(); ++i) {
        if (!sel[i]) continue;
        for (const std::string& f : rec[i].files) {
            // The record names files below the install directory; anything else is left alone.
            if (shared.count(f) || !safeRelativePath(f)) continue;
            if (std::remove((dir + "/" + f).c_str()) == 0) ++deleted;
        }
        std::printf("removed %s (%zu files)\n", printable(rec[i].name).c_str(),
                    rec[i].files.size());
        ++removed;
    }
    std::printf("qel: %zu removed, %zu files deleted\n", removed, deleted);
    return rc;
}

}  // namespace qor::pkg
