// qel install and qel update: gather package records from every source (static servers,
// repositories found by topic, container files); the run of apply.cpp then plans, confirms,
// installs and records them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "install_run.h"
#include "qor/container/qel2_format.h"
#include "qor/pkg/package_manager.h"
#include "record_change.h"

namespace qor::pkg {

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

// Looks for a plugins.qel container in one repository; true with its URL and body (the body
// is also written to the cache).
bool findRepoContainer(const Source& src, const RepoItem& repo, std::string& url,
                       std::string& body) {
    // A source without a raw address serves file contents from its main address, so both URL forms
    // below then start with the same host.
    const std::string raw = src.raw.empty() ? src.url : src.raw;
    // Each pass tries two paths in two URL forms, so a repository without a container costs up to
    // 12 requests and two pauses of 2 seconds before false is returned.
    for (int pass = 0; pass < 3; ++pass) {
        if (pass) pause(2);
        for (const char* p : {"plugins.qel", "qel-plugin/plugins.qel"}) {
            const std::string rawUrl =
                raw + "/" + repo.full_name + "/" + repo.default_branch + "/" + p;
            const std::string apiUrl = src.url + "/repos/" + repo.full_name + "/contents/" + p +
                                       "?ref=" + repo.default_branch;
            for (int api = 0; api < 2; ++api) {
                const std::string& u = api ? apiUrl : rawUrl;
                // The Accept header asks the API for the file's own bytes; without it the answer
                // would be a JSON description of the file.
                bool got = api ? httpGetAnyH2(u, "Accept: application/vnd.github.raw",
                                              ghAuthHeader(), body)
                               : httpGetAnyHdr(u, "", body);
                if (!got) continue;
                // A body that cannot be cached counts as not found and the next URL is tried,
                // because the caller names the blob by its cache path.
                if (writeFile(qelCachePathFor(u), body)) {
                    url = u;
                    return true;
                }
            }
        }
    }
    return false;
}

// Takes over the bytes, so the caller's string must not be used afterwards. The data is shared and
// const: whoever holds the blob reads the same bytes, and they live as long as the last holder.
// The path is only stored here, not opened.
std::shared_ptr<const ContainerBlob> memoryBlob(const std::string& path, std::string&& body) {
    auto blob = std::make_shared<ContainerBlob>();
    blob->path = path;
    blob->data = std::make_shared<const std::string>(std::move(body));
    return blob;
}

// Failures are printed and not returned, so one unreachable source does not stop the sources after
// it.
void gatherGithub(const Source& src, const InstallOptions& opt, Gathered& g, Reporter& r) {
    std::vector<RepoItem> repos;
    std::string err;
    bool ok = false;
    // At most six attempts with five pauses of 4 seconds between them. The list is cleared each
    // time so that entries from a failed attempt cannot mix with those of the next one.
    for (int i = 0; i < 6 && !ok; ++i) {
        repos.clear();
        ok = fetchGithubRepos(src, repos, err);
        // A host without an address stays so: one line now, not after the pauses.
        if (!ok && !hostResolves(src.url)) {
            err = "host " + urlHost(src.url) + " not found";
            break;
        }
        // The last attempt, i = 5, is not followed by a pause, since nothing comes after it to
        // wait for.
        if (!ok && i < 5) pause(4);
    }
    if (!ok) {
        r.err("qel: source %s failed: %s\n", printable(src.url).c_str(), printable(err).c_str());
        return;
    }
    size_t withPlugins = 0;
    for (const RepoItem& repo : repos) {
        // What a topic search finds is installed only by name (byNameOnly).
        std::string url, body;
        // A container takes precedence over a loose manifest in the same repository; the manifest
        // is asked for only when no container was found.
        if (findRepoContainer(src, repo, url, body)) {
            const std::string origin = "qel://" + url;
            if (opt.list)
                r.out("  container: %s (plugins.qel in %s)\n", printable(origin).c_str(),
                      printable(repo.full_name).c_str());
            // The null name list means that every plug-in of the container becomes a record, and
            // the true that follows marks those records as installable by name only. The body is
            // moved away here, which is fine because url and body are new for each repository.
            int rc = readContainer(memoryBlob(qelCachePathFor(url), std::move(body)), origin,
                                   nullptr, true, opt.dir, g, r);
            if (rc == 0)
                ++withPlugins;
            else
                r.err("qel: %s: container install failed\n", printable(repo.full_name).c_str());
            // This is also reached when reading failed: a repository with a broken container is
            // reported and does not fall back to its manifest.
            continue;
        }
        // Three tries with 2 seconds between them. When all fail nothing is printed; the
        // repository is just missing from the "with plugins" count below.
        for (int i = 0; i < 3; ++i) {
            if (i) pause(2);
            std::vector<SourceManifest> recs;
            if (fetchGithubRepoManifest(src, repo, recs, err)) {
                // The conflict check and the byNameOnly mark must come before g.add, which moves
                // the records out and leaves recs empty.
                refuseManifestConflicts(repo.full_name, recs, r);
                for (SourceManifest& m : recs) m.byNameOnly = true;
                g.add(recs, -1);
                ++withPlugins;
                break;
            }
        }
    }
    r.out("qel: source %-22s %zu repos, %zu with plugins\n", printable(src.url).c_str(),
          repos.size(), withPlugins);
}

// Leaves the error message to the caller, because the callers differ: with --repo a failure ends
// the command, in the source list the next source follows.
bool serverSource(const Source& src, Gathered& g, std::string& err, Reporter& r) {
    std::vector<SourceManifest> recs;
    if (!fetchServerManifest(src, recs, err)) return false;
    // Printed before the conflict check, so the counts are those of the manifest as it was
    // fetched.
    r.out("qel: source %-22s %zu package(s), %zu file(s)\n", printable(src.url).c_str(),
          recs.size(), fileCount(recs));
    refuseManifestConflicts(src.url, recs, r);
    // The -1 records that these packages come from no container.
    g.add(recs, -1);
    return true;
}

// What a container of another kind is, and what to do with it instead.
std::string notAPackage(const std::string& path, unsigned kind) {
    const std::string p = printable(path);
    if (kind == qel2::kFkApp)
        return "qel: " + p + " is an app container, not a package: run it with `qel run " + p +
               "` (install takes plug-in and repository containers)";
    if (kind == qel2::kFkModel)
        return "qel: " + p + " is a model container, not a package: run it with `qel run " + p +
               " -p PROMPT` (install takes plug-in and repository containers)";
    // Reached for kinds other than the two above; the number is printed because there is no better
    // hint to give.
    return "qel: " + p + " is a kind=" + std::to_string(kind) +
           " container, not a package (install takes plug-in and repository containers)";
}

}  // namespace

// Returns 2 for arguments it refuses, 1 when the record cannot be opened or no source gave
// anything, and otherwise the code of the container or gathered run. The order matters: arguments
// are checked before the record is opened, and the record is opened before anything is fetched.
int runInstall(const InstallOptions& opt, Reporter& r) {
    for (const std::string& n : opt.names) {
        // Names also match as substrings, and an empty text is part of every name, so it is
        // refused here and cannot select everything by accident.
        if (n.empty()) {
            r.err("qel: empty package name\n");
            return 2;
        }
    }
    // One package command at a time, from reading the record to the last write.
    // A source URL is one word, as in the sources file.
    if (!opt.repo.empty() && !sourceWord(opt.repo)) {
        r.err("qel: refusing --repo URL '%s': it holds a blank or a control character\n",
              printable(opt.repo).c_str());
        return 2;
    }
    // Nothing is fetched for a record that could not be written back.
    OpenRecord record(r);
    // The record object stays in scope until this function returns, which covers both the
    // gathering and the installation.
    if (!record.open(opt.dir)) return 1;
    // mkdirParents is given a file path, as in saveInstalled; the made-up last part "x" makes
    // opt.dir itself one of the parents.
    mkdirParents(opt.dir + "/x");
    // A sources file is created on first use, so that the user can see and edit it.
    if (opt.repo.empty()) {
        const std::string path = sourcesConfigPath();
        // The open only tests whether the file is there. A failed save prints nothing and does not
        // stop the run.
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f) {
            std::fclose(f);
        } else if (saveSources(parseSourcesText(kDefaultSources))) {
            r.out("qel: sources.list initialized (%s)\n", printable(path).c_str());
        }
    }

    // One container file as the only argument.
    if (!opt.exactNames && opt.names.size() == 1) {
        const std::string& n = opt.names[0];
        unsigned kind = 0;
        // The length test demands something before the suffix: "a.qel" is taken as a container
        // file, a bare ".qel" is not.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".qel") == 0) {
            if (!qelContainerProbe(n.c_str(), &kind, nullptr)) {
                r.err("qel: %s is not a QEL container\n", printable(n).c_str());
                return 2;
            }
            if (kind != qel2::kFkRepo && kind != qel2::kFkPlugin) {
                r.err("%s\n", notAPackage(n, kind).c_str());
                return 2;
            }
            // The container's plug-ins are not filtered by name: opt.names holds the file path
            // here, not a package name. Without an origin the absolute path is used.
            return installContainerFile(n, opt, nullptr, nullptr, r);
        }
        // Only a name with a dot is probed, so a plain package name is not mistaken for a file of
        // the same name in the current directory. A dotted name that is no container goes on as a
        // package name.
        if (n.find('.') != std::string::npos && qelContainerProbe(n.c_str(), nullptr, nullptr)) {
            r.err(
                "qel: %s looks like a QEL container; rename to *.qel or give a package "
                "name\n",
                printable(n).c_str());
            return 2;
        }
    }

    Gathered g;
    // Becomes true once a container source was read, even if it gave no records; the check for an
    // empty result below depends on it.
    bool handled = false;
    std::string err;
    if (!opt.repo.empty()) {
        if (isContainerUrl(opt.repo)) {
            if (int rc = gatherContainerUrl(opt.repo, opt.dir, opt.list, g, r)) return rc;
            // The container decides the exit code: a refused plug-in is a failure.
            int rc = installGathered(opt, g, RunKind::Sources, r);
            // g was empty before, so the container just read is entry 0. A run that returned 0
            // with two refused plug-ins ends as 1; a nonzero code is kept.
            return rc == 0 && g.containers[0].refused ? 1 : rc;
        }
        Source src;
        src.type = "server";
        src.url = opt.repo;
        if (!serverSource(src, g, err, r)) {
            r.err("qel: source %s failed: %s\n", printable(src.url).c_str(),
                  printable(err).c_str());
            r.err("qel: no plugin manifests available\n");
            return 1;
        }
    } else {
        // A failing source only prints a line and the loop goes on, so what the other sources gave
        // is still installed.
        for (const Source& src : loadSources()) {
            if (src.type == "server" && isContainerUrl(src.url)) {
                int rc = gatherContainerUrl(src.url, opt.dir, opt.list, g, r);
                if (rc == 0) handled = true;
                if (rc != 0 && !opt.list)
                    r.err("qel: container source %s failed (%d)\n", printable(src.url).c_str(), rc);
            } else if (src.type == "server") {
                if (!serverSource(src, g, err, r))
                    r.err("qel: source %s failed: %s\n", printable(src.url).c_str(),
                          printable(err).c_str());
            } else if (src.type == "github-topic") {
                gatherGithub(src, opt, g, r);
            }
        }
    }
    if (g.agg.empty()) {
        // An empty result is a success if some container was read, and a failure if no source
        // could deliver at all.
        if (handled) return 0;
        r.err("qel: no plugin manifests available\n");
        return 1;
    }
    return installGathered(opt, g, RunKind::Sources, r);
}

int cmdInstall(int argc, char** argv, InstallMode mode, Reporter& r) {
    InstallOptions opt;
    opt.mode = mode;
    bool haveDir = false;
    // Starts behind the program name and the command word. Options take effect from left to right,
    // so an unknown option before --help ends with 2 and the help is not shown.
    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--repo") || !std::strcmp(a, "--dir")) {
            if (i + 1 >= argc) {
                r.err("qel: missing value for %s\n", a);
                return 2;
            }
            // Only "--repo" and "--dir" reach this point, so the third character tells them apart.
            if (a[2] == 'r') {
                opt.repo = argv[++i];
            } else {
                opt.dir = argv[++i];
                haveDir = true;
            }
        } else if (!std::strcmp(a, "--force")) {
            opt.force = true;
            opt.takeOver = true;
        } else if (!std::strcmp(a, "-y") || !std::strcmp(a, "--yes")) {
            opt.yes = true;
        } else if (!std::strcmp(a, "--list")) {
            opt.list = true;
        } else if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
            r.out("%s", kInstallUsage);
            return 0;
        } else if (a[0] == '-') {
            // A lone "-" ends here too, since only the first character is tested; a package name
            // therefore cannot begin with a dash.
            r.err("qel: unknown option '%s'\n", a);
            return 2;
        } else {
            opt.names.push_back(a);
        }
    }
    // A result of 0 or more is an exit code and ends the command; a negative one means that
    // opt.dir is settled and the run may start. haveDir tells a given --dir from the default, even
    // when its value is empty.
    if (int rc = resolveInstallDir(haveDir, opt.dir, r); rc >= 0) return rc;
    return runInstall(opt, r);
}

}  // namespace qor::pkg
