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
#include <unordered_set>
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
// verifies, and the package has no installed file that the source no longer lists. A file
// that another installed package took over (install --force) is that package's now: it does
// not make this one outdated.
bool filesCurrent(const InstalledEntry& e, const SourceManifest& m, const std::string& dir,
                  const std::unordered_set<std::string>& othersFiles) {
    std::vector<bool> ticked(e.files.size(), false);
    for (const PlanItem& f : m.files) {
        size_t j = 0;
        while (j < e.files.size() && (ticked[j] || e.files[j] != f.file)) ++j;
        if (j == e.files.size() && othersFiles.count(f.file)) continue;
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

void collectManifests(std::vector<SourceManifest>& agg, Reporter& r) {
    std::string err;
    for (const Source& src : loadSources()) {
        if (src.type == "server") {
            std::vector<SourceManifest> recs;
            if (fetchServerManifest(src, recs, err)) {
                for (SourceManifest& m : recs) agg.push_back(std::move(m));
            } else {
                r.err("qel: source %s failed: %s\n", printable(src.url).c_str(),
                      printable(err).c_str());
            }
        } else if (src.type == "github-topic") {
            std::vector<RepoItem> repos;
            if (!fetchGithubRepos(src, repos, err)) {
                r.err("qel: source %s failed: %s\n", printable(src.url).c_str(),
                      printable(err).c_str());
                continue;
            }
            for (const RepoItem& repo : repos) {
                std::vector<SourceManifest> recs;
                if (fetchGithubRepoManifest(src, repo, recs, err))
                    for (SourceManifest& m : recs) agg.push_back(std::move(m));
            }
        }
    }
}

// The entries the names select (every entry without names), each once; -1, or the exit code
// after a name that selects nothing or is ambiguous.
int selectTargets(const std::vector<InstalledEntry>& rec, const std::vector<std::string>& names,
                  std::vector<size_t>& targets, Reporter& r) {
    std::vector<bool> chosen(rec.size(), names.empty());
    if (names.empty())
        for (size_t i = 0; i < rec.size(); ++i) targets.push_back(i);
    for (const std::string& n : names) {
        std::vector<size_t> hits;
        if (!pickInstalled(rec, n, hits, r)) {
            if (hits.empty())
                r.err("qel: package '%s' is not installed (install it with `qel install %s`)\n",
                      printable(n).c_str(), printable(n).c_str());
            return 1;
        }
        for (size_t h : hits) {
            if (chosen[h]) continue;
            chosen[h] = true;
            targets.push_back(h);
        }
    }
    return -1;
}

// What a container package's container offers now; nothing (after a line) when it cannot be
// read or no longer offers the package.
bool checkContainerPackage(const InstalledEntry& e, const std::string& dir,
                           std::map<std::string, std::string>& fetched, std::vector<Planned>& plan,
                           size_t entry, Reporter& r) {
    Planned p;
    p.entry = entry;
    p.container = true;
    p.location = e.origin.substr(6);
    std::string path, err;
    ContainerOffer offer;
    const int rc =
        ensureContainer(p.location, fetched, path) ? containerOffer(path, e.name, offer, err) : 1;
    if (rc == 1) {
        r.err("qel: %s: cannot refresh container source %s\n", printable(e.name).c_str(),
              printable(e.origin).c_str());
        return false;
    }
    if (rc == 2) {
        r.err("qel: %s: no manifest in any source (cannot check upgrades)\n",
              printable(e.name).c_str());
        return false;
    }
    const int c = compareVersions(offer.version, e.version);
    if (c < 0 || (c == 0 && containerFilesCurrent(e, offer, dir))) return false;
    p.offered = offer.version.empty() ? std::string("?") : offer.version;
    plan.push_back(std::move(p));
    return true;
}

// Decides which targets are outdated; downloads nothing into the install directory.
std::vector<Planned> checkTargets(const std::vector<InstalledEntry>& rec,
                                  const std::vector<size_t>& targets,
                                  const std::vector<SourceManifest>& agg, const std::string& dir,
                                  std::map<std::string, std::string>& fetched, Reporter& r) {
    std::unordered_map<std::string, const SourceManifest*> firstByName;
    for (const SourceManifest& m : agg) firstByName.emplace(m.name, &m);
    std::vector<Planned> plan;
    for (size_t t : targets) {
        const InstalledEntry& e = rec[t];
        if (e.origin.size() > 6 && startsWith(e.origin, "qel://")) {
            checkContainerPackage(e, dir, fetched, plan, t, r);
            continue;
        }
        auto it = firstByName.find(e.name);
        if (it == firstByName.end()) {
            r.err("qel: %s: no manifest in any source (cannot check upgrades)\n",
                  printable(e.name).c_str());
            continue;
        }
        const SourceManifest& m = *it->second;
        std::unordered_set<std::string> othersFiles;
        for (const InstalledEntry& o : rec)
            if (o.name != e.name) othersFiles.insert(o.files.begin(), o.files.end());
        const int c = compareVersions(m.version, e.version);
        if (c < 0 || (c == 0 && filesCurrent(e, m, dir, othersFiles))) continue;
        Planned p;
        p.entry = t;
        p.offered = m.version.empty() ? std::string("?") : m.version;
        plan.push_back(std::move(p));
    }
    return plan;
}

bool confirmUpgrade(const std::vector<InstalledEntry>& rec, const std::vector<Planned>& plan,
                    bool yes, Reporter& r) {
    if (!confirmWanted(yes)) return true;
    r.out("The following package(s) will be upgraded:\n");
    for (const Planned& p : plan) {
        const InstalledEntry& e = rec[p.entry];
        r.out("  %s %s -> %s\n", printable(e.name).c_str(),
              e.version.empty() ? "?" : printable(e.version).c_str(), printable(p.offered).c_str());
    }
    r.out("Upgrade %zu package(s)? [y/N] ", plan.size());
    r.flush();
    if (readYes()) return true;
    r.out("qel: upgrade aborted\n");
    return false;
}

// Container packages are re-extracted from the very container that was checked; the others
// go to the install run by their exact names.
int applyUpgrade(const std::vector<InstalledEntry>& rec, const std::vector<Planned>& plan,
                 const std::string& dir, std::map<std::string, std::string>& fetched, Reporter& r) {
    bool containerFailed = false;
    InstallOptions opt;
    opt.dir = dir;
    opt.yes = true;  // the upgrade was agreed to already: the install asks nothing more
    opt.exactNames = true;
    for (const Planned& p : plan) {
        const InstalledEntry& e = rec[p.entry];
        if (!p.container) {
            opt.names.push_back(e.name);
            continue;
        }
        std::string path;
        if (!ensureContainer(p.location, fetched, path)) {
            r.err("qel: %s: cannot refresh container source %s\n", printable(e.name).c_str(),
                  printable(e.origin).c_str());
            containerFailed = true;
            continue;
        }
        mkdirParents(dir + "/x");
        const std::vector<std::string> one = {e.name};
        if (installFromQelContainer(path, dir, true, &one, &e.origin, true, false, r) != 0)
            containerFailed = true;
    }
    int rc = opt.names.empty() ? 0 : runInstall(opt, r);
    if (rc == 0 && containerFailed) rc = 1;
    return rc;
}

}  // namespace

int cmdUpgrade(int argc, char** argv, Reporter& r) {
    NameOptions args;
    if (int rc = parseNameOptions(argc, argv, kUpgradeUsage, args, r); rc >= 0) return rc;
    if (int rc = resolveInstallDir(args.haveDir, args.dir, r); rc >= 0) return rc;

    OpenRecord record(r);
    if (!record.open(args.dir)) return 1;
    const std::vector<InstalledEntry>& rec = record.entries;
    if (rec.empty()) {
        r.err("qel: nothing installed to upgrade\n");
        return 0;
    }
    // Selection, before anything is fetched.
    std::vector<size_t> targets;
    if (int rc = selectTargets(rec, args.names, targets, r); rc >= 0) return rc;

    std::vector<SourceManifest> agg;
    collectManifests(agg, r);
    std::map<std::string, std::string> fetched;  // container location -> digest
    const std::vector<Planned> plan = checkTargets(rec, targets, agg, args.dir, fetched, r);
    if (plan.empty()) {
        if (args.names.empty())
            r.out("qel: all %zu installed package(s) up-to-date\n", rec.size());
        else
            r.out("qel: requested package(s) up-to-date\n");
        return 0;
    }
    if (!confirmUpgrade(rec, plan, args.yes, r)) return 1;
    return applyUpgrade(rec, plan, args.dir, fetched, r);
}

}  // namespace qor::pkg
