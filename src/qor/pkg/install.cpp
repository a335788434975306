// qel install and qel update: gather package records from every source, plan, confirm,
// download each file into memory, check its size and SHA-256, move it into place through a
// temporary name, and rewrite the installed-package record.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "qor/pkg/package_manager.h"

namespace qor::pkg {

bool gOnlyUpdate = false;

namespace {

const char kInstallUsage[] =
    "usage: qel install [name ...] [--repo URL] [--dir DIR] [--force] [--list]\n"
    "  names: package names or file substrings; empty = all\n"
    "         or a single *.qel repo/plugin container\n"
    "  default: install plugins from all enabled software sources\n"
    "          (qel source list to view / add / remove)\n"
    "  --repo  single server source override (default: all sources)\n"
    "  --dir   install dir (default $HOME/.qel/plugin)\n"
    "  --force re-download even when sha256 matches\n"
    "  -y, --yes  skip the install confirmation prompt\n"
    "  --list  only print the aggregated manifest\n"
    "  progress bar: opt in via QEL_PROGRESS=1 on a TTY\n";

void pause(int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

size_t fileCount(const std::vector<SourceManifest>& recs) {
    size_t n = 0;
    for (const SourceManifest& m : recs) n += m.files.size();
    return n;
}

void append(std::vector<SourceManifest>& agg, std::vector<SourceManifest>& recs) {
    for (SourceManifest& m : recs) agg.push_back(std::move(m));
}

// Looks for a plugins.qel container in one repository; true with its URL and cache path.
bool findRepoContainer(const Source& src, const RepoItem& repo, std::string& url,
                       std::string& cache) {
    const std::string raw = src.raw.empty() ? src.url : src.raw;
    for (int pass = 0; pass < 3; ++pass) {
        if (pass) pause(2);
        for (const char* p : {"plugins.qel", "qel-plugin/plugins.qel"}) {
            const std::string rawUrl =
                raw + "/" + repo.full_name + "/" + repo.default_branch + "/" + p;
            const std::string apiUrl = src.url + "/repos/" + repo.full_name + "/contents/" + p +
                                       "?ref=" + repo.default_branch;
            std::string body;
            for (int api = 0; api < 2; ++api) {
                const std::string& u = api ? apiUrl : rawUrl;
                bool got = api ? httpGetAnyH2(u, "Accept: application/vnd.github.raw",
                                              ghAuthHeader(), body)
                               : httpGetAnyHdr(u, "", body);
                if (!got) continue;
                const std::string path = qelCachePathFor(u);
                if (writeFile(path, body)) {
                    url = u;
                    cache = path;
                    return true;
                }
            }
        }
    }
    return false;
}

void gatherGithub(const Source& src, const InstallOptions& opt, std::vector<SourceManifest>& agg) {
    std::vector<RepoItem> repos;
    std::string err;
    bool ok = false;
    for (int i = 0; i < 6 && !ok; ++i) {
        repos.clear();
        ok = fetchGithubRepos(src, repos, err);
        if (!ok && i < 5) pause(4);
    }
    if (!ok) {
        std::fprintf(stderr, "qel: source %s failed: %s\n", src.url.c_str(), err.c_str());
        return;
    }
    size_t withPlugins = 0;
    for (const RepoItem& repo : repos) {
        std::string url, cache;
        if (findRepoContainer(src, repo, url, cache)) {
            const std::string origin = "qel://" + url;
            if (opt.list) {
                std::printf("  container: %s (plugins.qel in %s)\n", origin.c_str(),
                            repo.full_name.c_str());
                ++withPlugins;
                continue;
            }
            int rc = installFromQelContainer(cache, opt.dir, opt.force,
                                             opt.names.empty() ? nullptr : &opt.names, &origin);
            if (rc == 0)
                ++withPlugins;
            else if (rc == 2)
                std::fprintf(stderr, "qel: %s: container has no matching plugin\n",
                             repo.full_name.c_str());
            else
                std::fprintf(stderr, "qel: %s: container install failed\n", repo.full_name.c_str());
            continue;
        }
        for (int i = 0; i < 3; ++i) {
            if (i) pause(2);
            std::vector<SourceManifest> recs;
            if (fetchGithubRepoManifest(src, repo, recs, err)) {
                append(agg, recs);
                ++withPlugins;
                break;
            }
        }
    }
    std::printf("qel: source %-22s %zu repos, %zu with plugins\n", src.url.c_str(), repos.size(),
                withPlugins);
}

// The installed copy is there and matches what the source says of it (digest and size).
bool verified(const std::string& dir, const PlanItem& f) {
    if (!safePlainName(f.file)) return false;
    const std::string path = dir + "/" + f.file;
    const std::string sha = fileSha(path);
    if (sha.empty() || (!f.sha256.empty() && sha != f.sha256)) return false;
    struct stat st;
    return f.size == 0 || (::stat(path.c_str(), &st) == 0 && st.st_size == f.size);
}

// Whether step "files" would download this item (a missing, changed or unchecked copy).
bool needsDownload(const std::string& dir, const PlanItem& f, bool force) {
    if (!safePlainName(f.file)) return false;
    if (force) return true;
    const std::string sha = fileSha(dir + "/" + f.file);
    return sha.empty() || sha != f.sha256;
}

enum class Outcome { Installed, UpToDate, Failed };

// Brings one plan file into place: skipped when the local copy already has the digest,
// otherwise downloaded into memory, checked (digest and size) and moved over the old copy
// through a temporary name, so that a bad download never replaces anything.
Outcome installFile(const PlanItem& f, size_t index, size_t total, const InstallOptions& opt,
                    bool bar) {
    if (!safePlainName(f.file)) {
        std::fprintf(stderr, "qel: skipping unsafe name '%s'\n", f.file.c_str());
        return Outcome::Failed;
    }
    const std::string local = opt.dir + "/" + f.file;
    if (!opt.force) {
        const std::string sha = fileSha(local);
        if (!sha.empty() && sha == f.sha256) {
            if (bar) std::fflush(stdout);
            return Outcome::UpToDate;
        }
    }
    DownloadProgress prog;
    prog.index = index;
    prog.total = total;
    prog.name = f.file;
    prog.enabled = bar;
    std::string body;
    bool got = false;
    for (int a = 0; a < 4 && !got; ++a) {
        const std::string& u = a % 2 == 0 ? f.url : f.fallbackUrl;
        if (u.empty()) continue;
        got = a % 2 == 0
                  ? httpGetProg(u, body, onInitProgress, &prog)
                  : httpGetAnyH2(u, "Accept: application/vnd.github.raw", ghAuthHeader(), body);
        if (!got && a < 3) pause(1);
    }
    if (bar) {
        if (prog.lastLen > 0) std::printf("\r%*s\r", int(prog.lastLen), "");
        std::fflush(stdout);
    }
    if (!got) {
        std::fprintf(stderr, "qel: download failed: %s\n", f.file.c_str());
        return Outcome::Failed;
    }
    if (!f.sha256.empty() && bytesSha(body) != f.sha256) {
        std::fprintf(stderr, "qel: sha256 mismatch for %s\n", f.file.c_str());
        return Outcome::Failed;
    }
    if (f.size != 0 && (f.size < 0 || uint64_t(f.size) != body.size())) {
        std::fprintf(stderr, "qel: size mismatch for %s\n", f.file.c_str());
        return Outcome::Failed;
    }
    const std::string tmp = local + ".tmp";
    if (!writeFile(tmp, body) || std::rename(tmp.c_str(), local.c_str()) != 0) {
        std::remove(tmp.c_str());
        std::fprintf(stderr, "qel: cannot write %s\n", local.c_str());
        return Outcome::Failed;
    }
    std::printf("installed %s (%zu bytes)\n", f.file.c_str(), body.size());
    return Outcome::Installed;
}

}  // namespace

int runInstall(const InstallOptions& opt) {
    mkdirParents(opt.dir + "/x");
    // A sources file is created on first use, so that the user can see and edit it.
    if (opt.repo.empty()) {
        const std::string path = sourcesConfigPath();
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f) {
            std::fclose(f);
        } else if (saveSources(parseSourcesText(kDefaultSources))) {
            std::printf("qel: sources.list initialized (%s)\n", path.c_str());
        }
    }

    // One container file as the only argument.
    if (!opt.exactNames && opt.names.size() == 1) {
        const std::string& n = opt.names[0];
        unsigned kind = 0;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".qel") == 0) {
            if (!qelContainerProbe(n.c_str(), &kind, nullptr)) {
                std::fprintf(stderr, "qel: %s is not an QEL container\n", n.c_str());
                return 2;
            }
            if (kind != 5 && kind != 2) {
                std::fprintf(stderr,
                             "qel: %s is a kind=%u container; install accepts repo/plugin only\n",
                             n.c_str(), kind);
                return 2;
            }
            return installFromQelContainer(n, opt.dir, opt.force, nullptr, nullptr);
        }
        if (n.find('.') != std::string::npos && qelContainerProbe(n.c_str(), nullptr, nullptr)) {
            std::fprintf(stderr,
                         "qel: %s looks like an QEL container; rename to *.qel or give a package "
                         "name\n",
                         n.c_str());
            return 2;
        }
    }

    std::vector<SourceManifest> agg;
    bool handled = false;
    std::string err;
    if (!opt.repo.empty()) {
        if (opt.repo.find(".qel") != std::string::npos)
            return installContainerUrl(opt.repo, opt.dir, opt.force, opt.names, opt.list, &handled);
        Source src;
        src.type = "server";
        src.url = opt.repo;
        if (!fetchServerManifest(src, agg, err)) {
            std::fprintf(stderr, "qel: source %s failed: %s\n", src.url.c_str(), err.c_str());
            std::fprintf(stderr, "qel: no plugin manifests available\n");
            return 1;
        }
    } else {
        for (const Source& src : loadSources()) {
            if (src.type == "server" && src.url.find(".qel") != std::string::npos) {
                int rc =
                    installContainerUrl(src.url, opt.dir, opt.force, opt.names, opt.list, &handled);
                if (rc != 0 && !opt.list)
                    std::fprintf(stderr, "qel: container source %s failed (%d)\n", src.url.c_str(),
                                 rc);
            } else if (src.type == "server") {
                std::vector<SourceManifest> recs;
                if (fetchServerManifest(src, recs, err)) {
                    std::printf("qel: source %-22s %zu package(s), %zu file(s)\n", src.url.c_str(),
                                recs.size(), fileCount(recs));
                    append(agg, recs);
                } else {
                    std::fprintf(stderr, "qel: source %s failed: %s\n", src.url.c_str(),
                                 err.c_str());
                }
            } else if (src.type == "github-topic") {
                gatherGithub(src, opt, agg);
            }
        }
    }
    if (agg.empty()) {
        if (handled) return 0;
        std::fprintf(stderr, "qel: no plugin manifests available\n");
        return 1;
    }

    // Planning.
    const std::vector<InstalledEntry> before = loadInstalled();
    resolveDependencies(agg, before);
    reportUnresolved(agg, before);
    const std::vector<bool> sel = selectRecords(agg, opt.names, opt.exactNames);
    size_t selectedCount = 0;
    for (bool s : sel) selectedCount += s;
    if (selectedCount == 0) return 1;
    const std::vector<PlanItem> plan = buildPlan(agg, sel);
    if (plan.empty()) return 1;

    if (gOnlyUpdate) {
        std::printf("qel update: %zu package(s), %zu file(s) available\n", agg.size(), plan.size());
        return 0;
    }
    if (opt.list) {
        std::printf("%-40s %10s  %s\n", "file", "size", "sha256");
        for (const PlanItem& f : plan)
            std::printf("%-40s %10llu  %s\n", f.file.c_str(), (unsigned long long)f.size,
                        f.sha256.c_str());
        return 0;
    }

    // Confirmation, when something will be downloaded.
    bool work = false;
    for (const PlanItem& f : plan) work = work || needsDownload(opt.dir, f, opt.force);
    if (work && confirmWanted(opt.yes)) {
        std::printf("The following package(s) will be installed (%s):\n", opt.dir.c_str());
        for (size_t i = 0; i < agg.size(); ++i) {
            if (!sel[i]) continue;
            std::printf("  %s %s\n", agg[i].name.c_str(), agg[i].version.c_str());
            if (!agg[i].desc.empty()) std::printf("      %s\n", agg[i].desc.c_str());
        }
        std::printf("Install %zu package(s)? [y/N] ", selectedCount);
        std::fflush(stdout);
        if (!readYes()) {
            std::printf("qel: install aborted\n");
            return 1;
        }
    }

    const bool bar = isatty(1) && std::getenv("QEL_PROGRESS") != nullptr;
    size_t installed = 0, upToDate = 0, failed = 0;
    std::unordered_set<std::string> failedFiles;  // a package with one of these is not recorded
    for (size_t k = 0; k < plan.size(); ++k) {
        switch (installFile(plan[k], k + 1, plan.size(), opt, bar)) {
            case Outcome::Installed:
                ++installed;
                break;
            case Outcome::UpToDate:
                ++upToDate;
                break;
            case Outcome::Failed:
                ++failed;
                failedFiles.insert(plan[k].file);
                break;
        }
    }
    std::printf("qel: %zu installed, %zu up-to-date, %zu failed\n", installed, upToDate, failed);

    // Record every selected package whose files are all in place.
    std::vector<InstalledEntry> rec = loadInstalled();
    for (size_t i = 0; i < agg.size(); ++i) {
        const SourceManifest& m = agg[i];
        if (!sel[i] || m.files.empty()) continue;
        bool all = true;
        for (const PlanItem& f : m.files)
            all = all && !failedFiles.count(f.file) && verified(opt.dir, f);
        if (!all) continue;
        std::vector<InstalledEntry> kept;
        kept.reserve(rec.size() + 1);
        for (InstalledEntry& e : rec)
            if (e.name != m.name) kept.push_back(std::move(e));
        InstalledEntry e;
        e.name = m.name;
        e.version = m.version;
        e.origin = m.origin;
        e.desc = m.desc;
        for (const PlanItem& f : m.files) e.files.push_back(f.file);
        kept.push_back(std::move(e));
        rec = std::move(kept);
    }
    saveInstalled(rec);
    return failed ? 1 : 0;
}

int cmdInstall(int argc, char** argv) {
    InstallOptions opt;
    bool haveDir = false;
    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--repo") || !std::strcmp(a, "--dir")) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qel: missing value for %s\n", a);
                return 2;
            }
            if (a[2] == 'r') {
                opt.repo = argv[++i];
            } else {
                opt.dir = argv[++i];
                haveDir = true;
            }
        } else if (!std::strcmp(a, "--force")) {
            opt.force = true;
        } else if (!std::strcmp(a, "-y") || !std::strcmp(a, "--yes")) {
            opt.yes = true;
        } else if (!std::strcmp(a, "--list")) {
            opt.list = true;
        } else if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
            std::fputs(kInstallUsage, stdout);
            return 0;
        } else if (a[0] == '-') {
            std::fprintf(stderr, "qel: unknown option '%s'\n", a);
            return 2;
        } else {
            opt.names.push_back(a);
        }
    }
    if (!haveDir) {
        const char* home = std::getenv("HOME");
        if (!home) {
            std::fprintf(stderr, "qel: HOME not set; use --dir\n");
            return 2;
        }
        opt.dir = std::string(home) + "/.qel/plugin";
    }
    return runInstall(opt);
}

}  // namespace qor::pkg
