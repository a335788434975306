// The package manager: software sources, manifests, downloads with SHA-256 checks, install,
// update, upgrade, remove and the installed-package record. Every command is called on the
// main thread with the process's argument vector and returns the process exit code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::pkg {

// An installed package, one record of "installed.json".
struct InstalledEntry {
    std::string name;
    std::string version;
    std::string origin;  // "qel://<location>" for packages that came from a container
    std::string desc;
    std::vector<std::string> files;  // file names in the install directory
};

// A software source.
struct Source {
    std::string type;  // "server" or "github-topic"
    std::string url;
    std::string raw;
    std::string topic;
};

// One file of a package offered by a source.
struct PlanItem {
    std::string file;
    std::string sha256;  // lowercase hex; may be empty
    uint64_t size = 0;   // 0 when unknown
};

// One package offered by a source.
struct SourceManifest {
    std::string name;
    std::string version;
    std::string desc;
    std::vector<std::string> deps;
    std::vector<PlanItem> files;
};

// A repository found by a topic search.
struct RepoItem {
    std::string fullName;
    std::string defaultBranch;
};

// While true, cmdInstall refreshes the package lists and reports what is available.
extern bool gOnlyUpdate;

int cmdInstall(int argc, char** argv);
int cmdRemove(int argc, char** argv);
int cmdSource(int argc, char** argv);
void cmdInstalledLs(int argc, char** argv);
// The upgrade command; argv[1] is "upgrade".
int cmdUpgrade(int argc, char** argv);

std::vector<InstalledEntry> loadInstalled();
std::vector<Source> loadSources();
bool fetchServerManifest(const Source& src, std::vector<SourceManifest>& out, std::string& err);
bool fetchGithubRepos(const Source& src, std::vector<RepoItem>& out, std::string& err);
bool fetchGithubRepoManifest(const Source& src, const RepoItem& repo,
                             std::vector<SourceManifest>& out, std::string& err);
bool httpGetAny(const std::string& url, std::string& body);
std::string qelCachePathFor(const std::string& url);
bool writeFile(const std::string& path, const std::string& bytes);
std::string fileSha(const std::string& path);
int installFromQelContainer(const std::string& containerPath, const std::string& installDir,
                            bool force, const std::vector<std::string>* names,
                            const std::string* origin);

}  // namespace qor::pkg
