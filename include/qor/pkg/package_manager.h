// The package manager: software sources, manifests, downloads with SHA-256 checks, install,
// update, upgrade, remove and the installed-package record. Every command is called on the
// main thread with the process's argument vector and returns the process exit code.
//
// Library functions report failure as a false result (with one line of text in a string the
// caller supplies, where they take one); every message of a command goes through the Reporter
// it is given (report.h), which the command layer prints.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qor/base/text.h"
#include "qor/pkg/report.h"

namespace qor::json {
struct Value;
}

namespace qor::pkg {

// ---------------------------------------------------------------------------------------------
// Records

// A configuration file that a container wrote into ~/.qel with a package, and its digest then:
// removing the package removes it only while it is unchanged.
struct InstalledConfig {
    std::string name;  // relative to ~/.qel
    std::string sha256;
};

// An installed package, one record of "installed.json".
struct InstalledEntry {
    std::string name;
    std::string version;
    std::string origin;  // source URL, repository full name, or "qel://<location>" (container)
    std::string desc;
    std::vector<std::string> files;             // file names relative to the install directory
    std::vector<InstalledConfig> configs = {};  // written as "configs" only when there are any
};

// A software source: one line of the sources file.
struct Source {
    std::string type;   // "server" or "github-topic"
    std::string url;    // server base URL, container URL, or the REST API base URL
    std::string raw;    // github-topic: raw-content base URL (may be empty)
    std::string topic;  // github-topic: the topic; empty means "qel-plugin"
};

// One dependency of a package: a name and a version requirement (">=1.2", ">1", "==2", "2").
struct DepSpec {
    std::string name;
    std::string version;
};

// The bytes of a container being installed: its file on disk, or the body fetched into memory
// (so that a later fetch into the same cache file cannot change what was planned).
struct ContainerBlob {
    std::string path;                         // the file, also the name shown in messages
    std::shared_ptr<const std::string> data;  // the whole container when fetched
};

// One file of a package offered by a source.
struct PlanItem {
    std::string file;         // file name in the install directory, never empty
    std::string sha256;       // lowercase hex; may be empty
    std::string url;          // primary download URL
    std::string fallbackUrl;  // second download URL, or empty
    int64_t size = 0;         // bytes; 0 when unknown
    // Files of a container: the section holding the bytes (`size` is its length and
    // `sha256` its digest); null for files that are downloaded.
    std::shared_ptr<const ContainerBlob> blob = nullptr;
    uint64_t offset = 0;
};

// One package offered by a source.
struct SourceManifest {
    std::string origin;  // the server URL, or the repository's full name
    std::string name;
    std::string version;
    std::string desc;
    std::vector<DepSpec> dependencies;
    std::vector<PlanItem> files;
    bool resolved = false;  // set by the install planner
    // Found through a repository-topic search: selected only when named exactly, never by
    // "install everything" or as a dependency of another package.
    bool byNameOnly = false;
};

// A repository found by a topic search.
struct RepoItem {
    std::string full_name;  // owner/name
    std::string default_branch;
};

// ---------------------------------------------------------------------------------------------
// Commands

// What an install run does once it has planned: install, or (qel update) only report what
// is available.
enum class InstallMode { Install, Update };

int cmdInstall(int argc, char** argv, InstallMode mode = InstallMode::Install,
               Reporter& r = stdioReporter());
int cmdRemove(int argc, char** argv, Reporter& r = stdioReporter());
int cmdSource(int argc, char** argv, Reporter& r = stdioReporter());
// Prints the installed packages; always returns 0. Options start at argv[3].
int cmdInstalledLs(int argc, char** argv, Reporter& r = stdioReporter());
// The upgrade command; argv[1] is "upgrade".
int cmdUpgrade(int argc, char** argv, Reporter& r = stdioReporter());

// The install command with its options already parsed. With `exactNames` a record is
// selected only when its name equals one of `names` (the upgrade command's form); otherwise
// names match as substrings of package and file names.
struct InstallOptions {
    std::vector<std::string> names;
    std::string repo;  // empty: every source of the sources file
    std::string dir;   // install directory, already resolved
    bool force = false;
    // The user's --force: a file that the record gives to another package may be taken over
    // (without it such a package is refused). Re-extracting a container package does not.
    bool takeOver = false;
    bool yes = false;
    bool list = false;
    bool exactNames = false;
    InstallMode mode = InstallMode::Install;
};
int runInstall(const InstallOptions& opt, Reporter& r);

// ---------------------------------------------------------------------------------------------
// Software sources and the sources file

extern const char* const kSourcesHeader;
extern const char* const kDefaultSources;

// $QEL_SOURCES when set (even empty), else $HOME/.qel/sources.list.
std::string sourcesConfigPath();
bool parseSourceLine(const std::string& line, Source& out);
std::vector<Source> parseSourcesText(const std::string& text);
std::string sourceLine(const Source& s);
bool saveSources(const std::vector<Source>& list);
// The current list: the sources file (empty when the user emptied it), else a legacy JSON
// list (migrated), else the defaults.
std::vector<Source> loadSources();
// Whether a URL or option can stand as one word of a source line: not empty, no blank and no
// control character.
bool sourceWord(const std::string& s);

// Replaces `path` with `bytes` (mode 0644): written to a temporary file beside it, synced and
// renamed into place, so that the old content stays whole until the new one is. True when every
// byte was written.
bool writeFile(const std::string& path, const std::string& bytes);
// Creates the missing parent directories of a file path ('/' separates components).
void mkdirParents(const std::string& path);

// ---------------------------------------------------------------------------------------------
// HTTP client

struct DownloadProgress {
    uint64_t index = 0;  // 1-based number of the file being fetched
    uint64_t total = 0;  // files in this download run
    std::string name;
    bool enabled = false;
    int32_t lastLen = 0;         // length of the bar line last written
    Reporter* report = nullptr;  // where the bar goes; null: standard output
};

using ProgressFn = void (*)(uint64_t done, uint64_t total, void* ctx);

// Bounds of one GET. Without limits a request has the default deadline and no size bound.
struct HttpLimits {
    uint64_t maxBody = 0;         // 0: any size; a longer body fails the request
    int64_t deadlineMs = 120000;  // the whole request, from connecting to the last byte
    bool tooLarge = false;        // set when the request failed because of maxBody
};

// Plain http:// GET over a socket of its own. Chunked bodies are decoded; a body shorter than
// its Content-Length, a chunked body without its last chunk and a connection that fails
// before the end are failures.
bool httpGetProg(const std::string& url, std::string& body, ProgressFn progress, void* ctx,
                 HttpLimits* limits = nullptr);
// GET of an http:// or https:// URL (https through the curl program) with at most one extra
// header (empty: none) made of URL characters only.
bool httpGetAnyHdr(const std::string& url, const std::string& header, std::string& body);
bool httpGetAny(const std::string& url, std::string& body);
// GET with up to two extra headers; a header that is not plain text is left out.
bool httpGetAnyH2(const std::string& url, const std::string& header1, const std::string& header2,
                  std::string& body, HttpLimits* limits = nullptr);
// The host of an http:// or https:// URL ("" for anything else).
std::string urlHost(const std::string& url);
// Whether the host of a URL has an address: a host that does not is not asked again.
bool hostResolves(const std::string& url);
// The progress callback; ctx points to a DownloadProgress.
void onInitProgress(uint64_t done, uint64_t total, void* ctx);
// 20 characters of '#' and '.', terminated: out must hold 21 bytes.
void renderBar(char* out, uint64_t percent);

// ---------------------------------------------------------------------------------------------
// Digests

// SHA-256 of the file's bytes as 64 lowercase hex digits; empty when it cannot be opened.
std::string fileSha(const std::string& path);
std::string bytesSha(const std::string& bytes);

// ---------------------------------------------------------------------------------------------
// Manifests and versions

void manifestToRecords(const std::string& origin, const std::string& json,
                       const std::string& fileBase, const std::string& fallbackBase,
                       std::vector<SourceManifest>& out);
std::string manifestStr(const qor::json::Value* obj, const char* key, const std::string& def);
std::vector<DepSpec> parseDeps(const qor::json::Value* deps);
// Whether version `have` satisfies requirement `want`.
bool versionOk(const std::string& have, const std::string& want);
// Orders two version texts: dotted components, numbers compared as numbers, other text as
// text; a missing component counts as 0. Negative, 0 or positive.
int compareVersions(const std::string& a, const std::string& b);
bool fetchServerManifest(const Source& src, std::vector<SourceManifest>& out, std::string& err);
// A file name made fit for a request path: every byte other than letters, digits and "-._~"
// is percent-encoded.
std::string urlEncodeName(const std::string& name);
// Whether a source URL names a container file: the last component of its path (query and
// fragment left out) ends in ".qel".
bool isContainerUrl(const std::string& url);
// Native code the plug-in host could load: names ending in .so, .dll or .dylib, or with a
// ".so." version part.
bool isNativeLibrary(const std::string& name);
// `s` made fit to stand between the quotes of a JSON string.
std::string jsonEsc2(const std::string& s);

// A file name from a manifest that may be written into the install directory: no path
// separator, not "." or "..", no control byte. Subdirectories are refused.
bool safePlainName(const std::string& name);
// A relative path below a directory: not empty, not absolute, no "..", no backslash, no
// control byte. Subdirectories ("lib/x.so") are allowed.
bool safeRelativePath(const std::string& name);
// A relative path that may be written or deleted below `dir`: safeRelativePath, and no
// directory on the way from `dir` to it is a symbolic link (the last component itself may be:
// it is replaced or removed, never followed).
bool safeBelow(const std::string& dir, const std::string& name);

// ---------------------------------------------------------------------------------------------
// Install planning (runs on records in memory; prints its reports on standard error)

// Sets `resolved` on every record whose dependencies are met by resolved records or installed
// entries, repeating passes until nothing changes.
void resolveDependencies(std::vector<SourceManifest>& agg,
                         const std::vector<InstalledEntry>& installed);
// The entries of one manifest that cannot be installed side by side: a package name listed
// again, or a package listing a file that an earlier entry (or itself) lists with another
// digest. The later entry is dropped with a line on standard error naming `origin`.
void refuseManifestConflicts(const std::string& origin, std::vector<SourceManifest>& recs,
                             Reporter& r = stdioReporter());
// One "skipping ... missing dependency" line per unmet dependency of an unresolved record.
void reportUnresolved(const std::vector<SourceManifest>& agg,
                      const std::vector<InstalledEntry>& installed, Reporter& r = stdioReporter());
// The resolved records that the names select (all without names), widened by the records they
// depend on; warns about names that select nothing. One flag per record.
std::vector<bool> selectRecords(const std::vector<SourceManifest>& agg,
                                const std::vector<std::string>& names, bool exactNames,
                                Reporter& r = stdioReporter());
// One plan item per file name, in record and file order; the first copy of a name wins.
std::vector<PlanItem> buildPlan(const std::vector<SourceManifest>& agg,
                                const std::vector<bool>& selected, Reporter& r = stdioReporter());
// The same, and a selected record with a file that the plan already holds with another
// digest is left out whole (its selection flag cleared), so that no package is installed
// with another package's copy of a file.
std::vector<PlanItem> buildPlanWhole(const std::vector<SourceManifest>& agg,
                                     std::vector<bool>& selected, Reporter& r = stdioReporter());

// ---------------------------------------------------------------------------------------------
// GitHub topic sources

// "Authorization: Bearer <token>" from QEL_GITHUB_TOKEN, or empty.
std::string ghAuthHeader();
bool fetchGithubRepos(const Source& src, std::vector<RepoItem>& out, std::string& err);
bool fetchGithubRepoManifest(const Source& src, const RepoItem& repo,
                             std::vector<SourceManifest>& out, std::string& err);

// ---------------------------------------------------------------------------------------------
// Installed-package record

std::string installedStatePath();
// The record as stored; a missing or unreadable record reads as empty.
std::vector<InstalledEntry> loadInstalled();
// The record for a command that will change it: true with the entries (none when there is no
// record yet); false with the reason when a record exists but cannot be read or is not a
// record, which then must not be replaced.
bool loadInstalledChecked(std::vector<InstalledEntry>& out, std::string& err);
// The line a command prints before it stops on an unreadable record.
std::string unreadableRecordMessage(const std::string& reason);
// Replaces the record atomically (temporary file in the same directory, flushed, renamed over
// the old one), creating its directory; false when it could not be written.
bool saveInstalled(const std::vector<InstalledEntry>& list);
std::string installedText(const std::vector<InstalledEntry>& list);

// Entries matching a requested name: the exact matches when there is one, else every entry
// whose name contains it. Positions in record order.
std::vector<size_t> matchInstalled(const std::vector<InstalledEntry>& list, const std::string& name,
                                   bool& exact);
// The entries a name given to remove or upgrade selects: false after the ambiguity line when
// it matches several names and none exactly, false with no hits when it matches nothing.
bool pickInstalled(const std::vector<InstalledEntry>& list, const std::string& name,
                   std::vector<size_t>& hits, Reporter& r);

// Whether a confirmation is asked: no -y, and a terminal on standard input or QEL_CONFIRM.
bool confirmWanted(bool yes);
// Reads one line from standard input: true when its first non-blank character is y or Y.
bool readYes();

// ---------------------------------------------------------------------------------------------
// Container sources

struct QelSec {
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

bool qelContainerProbe(const char* path, unsigned* kind, std::vector<QelSec>* secs);
bool qelExtractSection(const char* container, const QelSec& sec, const std::string& dest);
std::string qelCachePathFor(const std::string& url);
int installContainerUrl(const std::string& url, const std::string& dir, bool force,
                        const std::vector<std::string>& names, bool listOnly, bool* handled,
                        Reporter& r = stdioReporter());
// Installs the plug-ins of a local container through the install plan: with `names`, only
// the plug-ins of those exact names. Without `yes` the plan is confirmed as for any install.
int installFromQelContainer(const std::string& containerPath, const std::string& installDir,
                            bool force, const std::vector<std::string>* names,
                            const std::string* origin, bool yes = true, bool takeOver = false,
                            Reporter& r = stdioReporter());
// Whether a container may write a configuration file of this name into ~/.qel: a plain file
// name that is none of the package manager's own files and nothing the plug-in host loads.
bool configNameAllowed(const std::string& name, std::string& why);

// What a container offers for one package: its version and, per valid file entry, the file
// name with the SHA-256 of the section that holds its bytes.
struct ContainerFile {
    std::string name;
    std::string sha256;
};
struct ContainerOffer {
    std::string version;
    std::vector<ContainerFile> files;
};
// 0 with the offer; 1 (with a reason) when the container cannot be read; 2 when it does not
// offer `name`.
int containerOffer(const std::string& path, const std::string& name, ContainerOffer& out,
                   std::string& err);

// The options shared by remove and upgrade: names, "--dir DIR", "-y"/"--yes", "-h"/"--help".
struct NameOptions {
    std::vector<std::string> names;
    std::string dir;
    bool haveDir = false;
    bool yes = false;
};
// Scans argv[2..]; returns -1 to go on, or the exit code after printing help (0, to standard
// output) or an option error (2).
int parseNameOptions(int argc, char** argv, const char* help, NameOptions& out, Reporter& r);
// The install directory when no --dir was given: $HOME/.qel/plugin. Returns -1 to go on, or 2
// after the line for an unset HOME.
int resolveInstallDir(bool haveDir, std::string& dir, Reporter& r);

}  // namespace qor::pkg
