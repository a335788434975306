// qel upgrade: checks the installed packages against what the sources offer now, lists the
// ones that are outdated (newer version, or the same version with files that changed), asks
// once, and then refreshes container packages from their containers and installs the others.
// Nothing is downloaded into the install directory before the user agreed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "qor/base/text.h"
#include "qor/pkg/package_manager.h"
#include "record_change.h"

namespace qor::pkg {

namespace {

const char kUpgradeUsage[] =
    "usage: qel upgrade [name ...] [--dir DIR] [-y]\n"
    "  no names: upgrade every installed package that has a newer version\n"
    "  names:    upgrade only the matching installed packages\n"
    "  --dir     install dir (default $HOME/.qel/plugin)\n"
    "  -y, --yes skip the confirmation prompt\n";

// One package to upgrade, decided in the check phase.
struct Planned {
    size_t entry = 0;     // position in the installed record
    std::string offered;  // the version the source or container offers, "?" when unknown
    bool container = false;
    std::string location;  // container packages: the origin without "qel://"
};

// Makes sure the container of `location` is on disk and returns its path. A remote container
// is fetched into the cache; `known` remembers the digest of what was fetched per location, so
// that a later call uses the same bytes again (re-fetching when another location's download
// replaced the shared cache file) and refuses a container that changed in between.
bool ensureContainer(const std::string& location, std::map<std::string, std::string>& known,
                     std::string& path) {
    if (!startsWith(location, "http://") && !startsWith(location, "https://")) {
        path = location;
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return false;
        std::fclose(f);
        return true;
    }
    path = qelCachePathFor(location);
    auto it = known.find(location);
    if (it != known.end() && fileSha(path) == it->second) return true;
    std::string body;
    if (!httpGetAny(location, body)) return false;
    const std::string sha = bytesSha(body);
    if (it != known.end() && sha != it->second) return false;
    if (!writeFile(path, body)) return false;
    known[location] = sha;
    return true;
}

// Same version: the package is current when every file the source lists is installed and
// verifies, and the package has no installed file that the source no longer lists.
bool filesCurrent(const InstalledEntry& e, const SourceManifest& m, const std::string& dir) {
    std::vector<bool> ticked(e.files.size(), false);
    for (const PlanItem& f : m.files) {
        size_t j = 0;
        while (j < e.files.size() && (ticked[j] || e.files[j] != f.file)) ++j;
        if (j == e.files.size() || !safePlainName(f.file)) return false;
        if (f.sha256.empty()) {
            ticked[j] = true;
            continue;
        }
        const std::string sha = fileSha(dir + "/" + f.file);
        if (!sha.empty() && sha == f.sha256) ticked[j] = true;
    }
    for (size_t j = 0; j < e.files.size(); ++j)
        if (!ticked[j] && !e.files[j].empty()) return false;
    return true;
}

bool containerFilesCurrent(const InstalledEntry& e, const ContainerOffer& offer,
                           const std::string& dir) {
    std::vector<bool> ticked(e.files.size(), false);
    for (const ContainerFile& f : offer.files) {
        size_t j = 0;
        while (j < e.files.size() && (ticked[j] || e.files[j] != f.name)) ++j;
        if (j == e.files.size() || f.sha256.empty()) return false;
        if (fileSha(dir + "/" + f.name) == f.sha256) ticked[j] = true;
    }
    for (size_t j = 0; j < e.files.size(); ++j)
        if (!ticked[j] && !e.files[j].empty()) return false;
    return true;
}

void collectManifests(std::vector<SourceManifest>& agg) {
    std::string err;
    for (const Source& src : loadSources()) {
        if (src.type == "server") {
            std::vector<SourceManifest> recs;
            if (fetchServerManifest(src, recs, err)) {
                for (SourceManifest& m : recs) agg.push_back(std::move(m));
            } else {
                std::fprintf(stderr, "qel: source %s failed: %s\n", printable(src.url).c_str(),
                             printable(err).c_str());
            }
        } else if (src.type == "github-topic") {
            std::vector<RepoItem> repos;
            if (!fetchGithubRepos(src, repos, err)) {
                std::fprintf(stderr, "qel: source %s failed: %s\n", printable(src.url).c_str(),
                             printable(err).c_str());
                continue;
            }
            for (const RepoItem& r : repos) {
                std::vector<SourceManifest> recs;
                if (fetchGithubRepoManifest(src, r, recs, err))
                    for (SourceManifest& m : recs) agg.push_back(std::move(m));
            }
        }
    }
}

}  // namespace

int cmdUpgrade(int argc, char** argv) {
    NameOptions args;
    if (int rc = parseNameOptions(argc, argv, kUpgradeUsage, args); rc >= 0) return rc;
    std::vector<std::string>& names = args.names;
    std::string& dir = args.dir;
    const bool haveDir = args.haveDir, yes = args.yes;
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
    std::string recErr;
    if (!loadInstalledChecked(rec, recErr)) {
        std::fprintf(stderr, "%s\n", unreadableRecordMessage(recErr).c_str());
        return 1;
    }
    if (rec.empty()) {
        std::fprintf(stderr, "qel: nothing installed to upgrade\n");
        return 0;
    }

    // Selection, before anything is fetched. A package selected by two names is checked once.
    std::vector<size_t> targets;
    std::vector<bool> chosen(rec.size(), names.empty());
    if (names.empty()) {
        for (size_t i = 0; i < rec.size(); ++i) targets.push_back(i);
    }
    for (const std::string& n : names) {
        bool exact = false;
        std::vector<size_t> hits = matchInstalled(rec, n, exact);
        if (hits.empty()) {
            std::fprintf(stderr,
                         "qel: package '%s' is not installed (install it with `qel install %s`)\n",
                         printable(n).c_str(), printable(n).c_str());
            return 1;
        }
        if (hits.size() > 1 && !exact) {
            std::fprintf(stderr, "qel: '%s' is ambiguous, matches:", printable(n).c_str());
            for (size_t h : hits) std::fprintf(stderr, " %s", printable(rec[h].name).c_str());
            std::fprintf(stderr, " (use the full name)\n");
            return 1;
        }
        for (size_t h : hits) {
            if (chosen[h]) continue;
            chosen[h] = true;
            targets.push_back(h);
        }
    }

    std::vector<SourceManifest> agg;
    collectManifests(agg);
    std::unordered_map<std::string, const SourceManifest*> firstByName;
    for (const SourceManifest& m : agg) firstByName.emplace(m.name, &m);
    auto firstRecord = [&](const std::string& name) -> const SourceManifest* {
        auto it = firstByName.find(name);
        return it == firstByName.end() ? nullptr : it->second;
    };

    // Check phase: decide, download nothing into the install directory.
    std::map<std::string, std::string> fetched;  // container location -> digest
    std::vector<Planned> plan;
    for (size_t t : targets) {
        const InstalledEntry& e = rec[t];
        if (e.origin.size() > 6 && startsWith(e.origin, "qel://")) {
            Planned p;
            p.entry = t;
            p.container = true;
            p.location = e.origin.substr(6);
            std::string path, err;
            ContainerOffer offer;
            int rc = ensureContainer(p.location, fetched, path)
                         ? containerOffer(path, e.name, offer, err)
                         : 1;
            if (rc == 1) {
                std::fprintf(stderr, "qel: %s: cannot refresh container source %s\n",
                             printable(e.name).c_str(), printable(e.origin).c_str());
                continue;
            }
            if (rc == 2) {
                std::fprintf(stderr, "qel: %s: no manifest in any source (cannot check upgrades)\n",
                             printable(e.name).c_str());
                continue;
            }
            const int c = compareVersions(offer.version, e.version);
            if (c < 0 || (c == 0 && containerFilesCurrent(e, offer, dir))) continue;
            p.offered = offer.version.empty() ? std::string("?") : offer.version;
            plan.push_back(std::move(p));
            continue;
        }
        const SourceManifest* m = firstRecord(e.name);
        if (!m) {
            std::fprintf(stderr, "qel: %s: no manifest in any source (cannot check upgrades)\n",
                         printable(e.name).c_str());
            continue;
        }
        const int c = compareVersions(m->version, e.version);
        if (c < 0 || (c == 0 && filesCurrent(e, *m, dir))) continue;
        Planned p;
        p.entry = t;
        p.offered = m->version.empty() ? std::string("?") : m->version;
        plan.push_back(std::move(p));
    }

    if (plan.empty()) {
        if (names.empty())
            std::printf("qel: all %zu installed package(s) up-to-date\n", rec.size());
        else
            std::printf("qel: requested package(s) up-to-date\n");
        return 0;
    }

    if (confirmWanted(yes)) {
        std::printf("The following package(s) will be upgraded:\n");
        for (const Planned& p : plan) {
            const InstalledEntry& e = rec[p.entry];
            std::printf("  %s %s -> %s\n", printable(e.name).c_str(),
                        e.version.empty() ? "?" : printable(e.version).c_str(),
                        printable(p.offered).c_str());
        }
        std::printf("Upgrade %zu package(s)? [y/N] ", plan.size());
        std::fflush(stdout);
        if (!readYes()) {
            std::printf("qel: upgrade aborted\n");
            return 1;
        }
    }

    // Container packages: re-extracted from the very container that was checked.
    bool containerFailed = false;
    InstallOptions opt;
    opt.dir = dir;
    opt.yes = yes;
    opt.exactNames = true;
    for (const Planned& p : plan) {
        const InstalledEntry& e = rec[p.entry];
        if (!p.container) {
            opt.names.push_back(e.name);
            continue;
        }
        std::string path;
        if (!ensureContainer(p.location, fetched, path)) {
            std::fprintf(stderr, "qel: %s: cannot refresh container source %s\n",
                         printable(e.name).c_str(), printable(e.origin).c_str());
            containerFailed = true;
            continue;
        }
        mkdirParents(dir + "/x");
        const std::vector<std::string> one = {e.name};
        if (installFromQelContainer(path, dir, true, &one, &e.origin) != 0) containerFailed = true;
    }
    int rc = opt.names.empty() ? 0 : runInstall(opt);
    if (rc == 0 && containerFailed) rc = 1;
    return rc;
}

}  // namespace qor::pkg
