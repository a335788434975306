// The store index reader and the store.json document.
#include "qor/pkg/catalog.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "qor/base/json.h"
#include "qor/base/text.h"

namespace qor::catalog {

// The store and API defaults apply when the matching environment variable is unset; officialUrl
// and githubApiBase also fall back to them when it is empty.
const char* const kDefaultStoreUrl = "http://repo.qel.local:8080";
const char* const kDefaultGithubApi = "https://api.github.com";
const char* const kDefaultRepos = "qel-project/qel-store";
const char* const kRawContentBase = "https://raw.githubusercontent.com";

namespace {

using json::Value;

// A missing member or one of another type reads as empty, which lets parseStore chain fallbacks
// without null checks. The result is a reference, so it must not outlive the document it came
// from.
const std::string& str(const Value* v) {
    return v && v->kind == Value::Kind::String ? v->str : Value::kEmpty;
}

// A non-negative number below 2^64, truncated toward zero; 0 for anything else.
uint64_t sizeOf(const Value* v) {
    if (!v || v->kind != Value::Kind::Number) return 0;
    const double d = v->num;
    // Written as !(d >= 0) so that NaN is rejected along with negatives. The upper bound is 2^64
    // itself, because converting a double outside the range of uint64_t is undefined.
    if (!(d >= 0) || d >= 18446744073709551616.0) return 0;
    return uint64_t(d);
}

std::string envSetOr(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(def);
}

// Picks the download address in order: an explicit packageUrl, then an absolute package, then a
// relative package under the repository's main branch or, without a repository, under base. With
// repository "o/r", a package "/p/a.qel" becomes kRawContentBase + "/o/r/main/p/a.qel". Empty
// means the entry names no package.
std::string packageUrl(const Value& app, const std::string& base, const std::string& repository) {
    if (const std::string& direct = str(app.get("packageUrl")); !direct.empty()) return direct;
    const std::string& package = str(app.get("package"));
    if (package.empty()) return std::string();
    if (startsWith(package, "http://") || startsWith(package, "https://")) return package;
    // For a package made of slashes alone find_first_not_of returns npos, and substr would throw
    // on it; the min turns that case into an empty rel.
    const std::string rel =
        package.substr(std::min(package.find_first_not_of('/'), package.size()));
    if (repository.empty()) return join(base, rel);
    return std::string(kRawContentBase) + "/" + repository + "/main/" + rel;
}

}  // namespace

std::string join(const std::string& base, const std::string& path) {
    if (base.empty()) return path;
    if (base.back() == '/') return base + path;
    return base + "/" + path;
}

// Packs up to three dotted numbers into one comparable integer: "1.2.3" gives 1*1000000 + 2*1000 +
// 3 = 1002003. Letters before the first digit are skipped, so "v1.4" gives 1004000, and missing
// parts count as 0.
int32_t versionCode(const std::string& version) {
    uint32_t part[3] = {0, 0, 0};
    uint32_t i = 0, n = 0;
    bool digit = false;
    for (const char c : version) {
        if (c >= '0' && c <= '9') {
            n = n * 10u + uint32_t(c - '0');
            digit = true;
        } else if (c == '.') {
            if (i < 2) part[i++] = n;
            n = 0;
        } else if (digit) {
            // A suffix ends the number once a digit was seen: "2.1-beta" stops at the dash and
            // gives 2001000.
            break;
        }
    }
    // The last number has no dot after it, so it is stored here; i is at most 2, which keeps the
    // index inside part.
    part[i] = n;
    return int32_t(part[0] * 1000000u + part[1] * 1000u + part[2]);
}

// Appends to entries and leaves what is already there, since finish passes the same vector for
// both indexes. Text that does not parse, or that has no "apps" array, adds nothing and reports no
// error; the caller sees it as a count of 0.
void parseStore(const std::string& text, const std::string& source, const std::string& base,
                const std::string& repository, std::vector<Entry>& entries) {
    Value root;
    if (!json::parse(text.data(), text.size(), root, 64).ok()) return;
    const Value* apps = root.get("apps");
    if (!apps || apps->kind != Value::Kind::Array) return;
    for (const Value& app : apps->arr) {
        if (app.kind != Value::Kind::Object) continue;
        Entry e;
        e.id = str(app.get("id"));
        e.title = str(app.get("title"));
        if (e.title.empty()) e.title = str(app.get("name"));
        if (e.title.empty()) e.title = e.id;
        e.summary = str(app.get("summary"));
        if (e.summary.empty()) e.summary = str(app.get("description"));
        e.kind = str(app.get("kind"));
        if (e.kind.empty()) e.kind = "app";
        e.version = str(app.get("version"));
        e.source = source;
        e.url = packageUrl(app, base, repository);
        e.versionCode = versionCode(e.version);
        e.size = sizeOf(app.get("size"));
        // The title has already fallen back to name and then to id, so this drops entries that
        // have none of the three.
        if (e.id.empty() && e.title.empty()) continue;
        entries.push_back(std::move(e));
    }
}

Catalog::~Catalog() = default;

std::string Catalog::officialUrl() {
    return envSetOr("QEL_STORE_URL", kDefaultStoreUrl);
}

std::string Catalog::githubApiBase() {
    return envSetOr("QEL_GITHUB_API", kDefaultGithubApi);
}

std::string Catalog::githubToken() {
    const char* v = std::getenv("QEL_GITHUB_TOKEN");
    return v ? std::string(v) : std::string();
}

// Splits the list at commas, trims spaces and drops blank items: " a/b , ,c/d" gives "a/b" and
// "c/d". A variable that is set but empty yields no repositories, unlike an unset one, which
// yields the default.
std::vector<std::string> Catalog::repos() {
    const char* v = std::getenv("QEL_STORE_REPOS");
    const std::string list = v ? std::string(v) : std::string(kDefaultRepos);
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const size_t a = list.find_first_not_of(' ', start);
        // For a blank item the search runs on to the comma or beyond, so a is not below end. The
        // test also guarantees end > 0 for the end - 1 below.
        if (a != std::string::npos && a < end) {
            const size_t b = list.find_last_not_of(' ', end - 1);
            out.push_back(list.substr(a, b + 1 - a));
        }
        start = end + 1;
    }
    return out;
}

// Starts the downloads and returns at once; pump must be called until state(id) leaves 0. The
// returned id is the job's position plus one, so 0 is not a valid id.
int32_t Catalog::load(const std::string& url) {
    if (!fetcher_) fetcher_ = std::make_unique<fetch::Fetcher>();
    auto job = std::make_unique<Job>();
    const std::string official = url.empty() ? officialUrl() : url;
    // The official index takes slot 0, and finish relies on that to tell the two sources apart.
    // The token header goes to the GitHub request alone.
    job->fetch[job->nfetch++] =
        fetcher_->startText(join(official, "store.json"), "the official index", std::string());
    const std::string token = githubToken();
    const std::string header = token.empty() ? std::string() : "Authorization: Bearer " + token;
    for (const std::string& repo : repos()) {
        // Slot 0 is already used, so this stops after one repository. finish likewise attributes
        // slot 1 to list[0].
        if (job->nfetch > 1) break;
        job->fetch[job->nfetch++] =
            fetcher_->startText(githubApiBase() + "/repos/" + repo + "/contents/store.json",
                                "the GitHub index", header);
    }
    jobs_.push_back(std::move(job));
    return int32_t(jobs_.size());
}

// Completes a job once none of its fetches is running; failed fetches count as ended too. finish
// moves the state away from 0, so a job is not finished twice.
void Catalog::pump() {
    if (!fetcher_) return;
    fetcher_->pump();
    for (const std::unique_ptr<Job>& job : jobs_) {
        if (!job || job->state != 0) continue;
        bool done = true;
        for (int32_t i = 0; i < job->nfetch; ++i)
            if (fetcher_->state(job->fetch[i]) == fetch::kRunning) done = false;
        if (done) finish(*job);
    }
}

void Catalog::finish(Job& job) {
    const std::string officialBase = join(officialUrl(), std::string());
    const std::vector<std::string> list = repos();
    if (job.nfetch < 1) {
        job.state = 2;
        return;
    }
    // One source that yields an entry is enough for state 1. If both fail or turn out empty, the
    // state is 2.
    bool good = false;
    for (int32_t i = 0; i < job.nfetch; ++i) {
        const int32_t h = job.fetch[i];
        job.message += i == 0 ? " official: " : " github: ";
        if (fetcher_->state(h) != fetch::kDone) {
            job.message += fetcher_->error(h) + ";";
            continue;
        }
        const size_t before = job.entries.size();
        if (i == 0)
            parseStore(fetcher_->body(h), "official", officialBase, std::string(), job.entries);
        else if (!list.empty())
            parseStore(fetcher_->body(h), "github:" + list[0], std::string(), list[0], job.entries);
        // Both sources share job.entries, so the difference gives this source's own contribution.
        const size_t added = job.entries.size() - before;
        if (added > 0) good = true;
        job.message += std::to_string(added) + " app(s);";
    }
    job.state = good ? 1 : 2;
}

Catalog::Job* Catalog::find(int32_t id) {
    if (id < 1 || size_t(id) > jobs_.size()) return nullptr;
    return jobs_[size_t(id) - 1].get();
}

const Catalog::Job* Catalog::find(int32_t id) const {
    if (id < 1 || size_t(id) > jobs_.size()) return nullptr;
    return jobs_[size_t(id) - 1].get();
}

// An unknown id reads as 2, the same as a failed job, so a caller that polls does not wait on it
// forever.
int32_t Catalog::state(int32_t id) const {
    const Job* j = find(id);
    return j ? j->state : 2;
}

int32_t Catalog::count(int32_t id) const {
    const Job* j = find(id);
    return j ? int32_t(j->entries.size()) : 0;
}

// The field numbers are the interface to callers, so existing ones must keep their meaning. A bad
// id, index or field gives an empty string.
std::string Catalog::text(int32_t id, int32_t index, uint32_t field) const {
    const Job* j = find(id);
    if (!j || index < 0 || size_t(index) >= j->entries.size()) return std::string();
    const Entry& e = j->entries[size_t(index)];
    switch (field) {
        case 0:
            return e.title;
        case 1:
            return e.kind;
        case 2:
            return e.summary;
        case 3:
            return e.url;
        case 4:
            return e.source;
        case 5:
            return e.version;
        case 6:
            return e.id;
        default:
            return std::string();
    }
}

uint64_t Catalog::num(int32_t id, int32_t index, uint32_t field) const {
    const Job* j = find(id);
    if (!j || index < 0 || size_t(index) >= j->entries.size()) return 0;
    const Entry& e = j->entries[size_t(index)];
    // Widening through int64_t keeps the sign, so a negative code can be recovered by casting the
    // result back to a signed type.
    if (field == 0) return uint64_t(int64_t(e.versionCode));
    if (field == 1) return e.size;
    return 0;
}

// Puts the total entry count before the per-source notes that finish collected; before the job
// ends the notes are still empty.
std::string Catalog::report(int32_t id) const {
    const Job* j = find(id);
    if (!j) return std::string();
    return std::to_string(j->entries.size()) + " entry(s);" + j->message;
}

}  // namespace qor::catalog
