// The store index reader: loads the apps a software store offers from the store.json of the
// official store server and of one GitHub repository, in one job. A caller starts a load, pumps
// until the job's state is no longer 0, then reads its entries by job id, index and field.
//
// Settings, read at each use: QEL_STORE_URL (the store server), QEL_STORE_REPOS (repositories,
// owner/name separated by commas; only the first is fetched), QEL_GITHUB_API (the REST API base)
// and QEL_GITHUB_TOKEN (sent as a bearer token with the GitHub request, never over plain http).
// Nothing is printed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qor/pkg/fetch.h"

namespace qor::catalog {

// One app of a store index.
struct Entry {
    std::string id;
    std::string title;    // "title", else "name", else the id
    std::string summary;  // "summary", else "description"
    std::string kind;     // "kind", else "app"
    std::string version;
    std::string url;     // the package's address (see parseStore)
    std::string source;  // "official" or "github:<owner>/<name>"
    int32_t versionCode = 0;
    uint64_t size = 0;
};

// Built-in settings.
extern const char* const kDefaultStoreUrl;
extern const char* const kDefaultGithubApi;
extern const char* const kDefaultRepos;
extern const char* const kRawContentBase;

// `path` when `base` is empty, else `base` and `path` with one "/" between them unless `base`
// already ends with one; nothing else is normalised.
std::string join(const std::string& base, const std::string& path);
// The number of a dotted version: major * 1000000 + minor * 1000 + patch, reading digits and
// dots up to the first other byte after a digit (32-bit arithmetic, wrapping).
int32_t versionCode(const std::string& version);
// Appends one entry per usable app object of a store.json document, in document order. A
// relative "package" resolves against `base`, or with a `repository` (owner/name) against that
// repository's main branch on the raw-content service; "packageUrl" is taken unchanged. A
// document that cannot be used appends nothing.
void parseStore(const std::string& text, const std::string& source, const std::string& base,
                const std::string& repository, std::vector<Entry>& entries);

class Catalog {
  public:
    struct Job {
        int32_t state = 0;          // 0 loading, 1 ready, 2 failed
        int32_t fetch[2] = {0, 0};  // official first
        int32_t nfetch = 0;
        std::vector<Entry> entries;
        std::string message;
    };

    Catalog() = default;
    ~Catalog();
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    static std::string officialUrl();
    static std::string githubApiBase();
    static std::string githubToken();
    static std::vector<std::string> repos();

    // Starts a load from `url` (empty: the official server) and the first repository; the job
    // id, from 1. Waits for nothing.
    int32_t load(const std::string& url);
    // Advances the transfers and finishes every job whose fetches are all done.
    void pump();

    int32_t state(int32_t id) const;  // 2 for an id that names no job
    int32_t count(int32_t id) const;
    // Fields: 0 title, 1 kind, 2 summary, 3 url, 4 source, 5 version, 6 id.
    std::string text(int32_t id, int32_t index, uint32_t field) const;
    // Fields: 0 versionCode (sign-extended), 1 size.
    uint64_t num(int32_t id, int32_t index, uint32_t field) const;
    // "<n> entry(s);" and one piece per finished fetch.
    std::string report(int32_t id) const;
    Job* find(int32_t id);
    const Job* find(int32_t id) const;

  private:
    void finish(Job& job);

    std::unique_ptr<fetch::Fetcher> fetcher_;
    std::vector<std::unique_ptr<Job>> jobs_;  // id = position + 1
};

}  // namespace qor::catalog
