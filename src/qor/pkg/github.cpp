// Sources of kind "github-topic": repositories found by topic through the REST API, each
// publishing its manifest and files in the folder qel-plugin of its default branch.
#include <cstdlib>
#include <string>
#include <vector>

#include "qor/base/json.h"
#include "qor/pkg/package_manager.h"

namespace qor::pkg {

namespace {

std::string topicOf(const Source& src) {
    return src.topic.empty() ? std::string("qel-plugin") : src.topic;
}

std::string rawBase(const Source& src) {
    return src.raw.empty() ? src.url : src.raw;
}

}  // namespace

// Gives an empty string when the token is unset, empty or holds a character outside the set below;
// the request then goes out without authorization. The set keeps blanks and line breaks out of the
// header line.
std::string ghAuthHeader() {
    const char* token = std::getenv("QEL_GITHUB_TOKEN");
    if (!token || !*token) return std::string();
    for (const char* p = token; *p; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return std::string();
    }
    return std::string("Authorization: Bearer ") + token;
}

bool fetchGithubRepos(const Source& src, std::vector<RepoItem>& out, std::string& err) {
    const std::string topic = topicOf(src);
    // %3A is the encoded colon of "topic:name". A single page is requested, so at most 100
    // repositories come back.
    const std::string url = src.url + "/search/repositories?q=topic%3A" + topic + "&per_page=100";
    std::string body;
    if (!httpGetAnyH2(url, "Accept: application/vnd.github+json", ghAuthHeader(), body)) {
        err = "github search failed for topic " + topic;
        return false;
    }
    json::Value root;
    if (!json::parse(body.data(), body.size(), root, 64).ok()) return false;
    const json::Value* items = root.get("items");
    if (!items || items->kind != json::Value::Kind::Array) return false;
    for (const json::Value& it : items->arr) {
        const json::Value* name = it.get("full_name");
        // An entry without a usable name is skipped and the rest of the list still counts.
        if (!name || name->kind != json::Value::Kind::String || name->str.empty()) continue;
        RepoItem r;
        r.full_name = name->str;
        const json::Value* branch = it.get("default_branch");
        // "main" stands in only when the field is absent; a field of another type leaves
        // default_branch as RepoItem initialises it.
        if (!branch) {
            r.default_branch = "main";
        } else if (branch->kind == json::Value::Kind::String) {
            r.default_branch = branch->str;
        }
        out.push_back(std::move(r));
    }
    return true;
}

// For "owner/tool" on branch main, the first try is owner/tool/main/qel-plugin/manifest.json below
// the raw base, the second repos/owner/tool/contents/qel-plugin/manifest.json below the API base.
// Both bases are handed on with the records.
bool fetchGithubRepoManifest(const Source& src, const RepoItem& repo,
                             std::vector<SourceManifest>& out, std::string& err) {
    const std::string& f = repo.full_name;
    const std::string fileBase =
        rawBase(src) + "/" + f + "/" + repo.default_branch + "/qel-plugin/";
    const std::string fallbackBase = src.url + "/repos/" + f + "/contents/qel-plugin/";
    std::string body;
    // The raw address is tried first and without the token; the API request, which carries it, is
    // made only if that fails.
    if (!httpGetAnyHdr(fileBase + "manifest.json", "", body) &&
        !httpGetAnyH2(fallbackBase + "manifest.json", "Accept: application/vnd.github.raw",
                      ghAuthHeader(), body)) {
        err = "no qel-plugin manifest in " + f;
        return false;
    }
    manifestToRecords(f, body, fileBase, fallbackBase, out);
    // The test looks at the whole vector, so it tells a bad manifest only if the caller passed out
    // in empty.
    if (out.empty()) {
        err = "bad manifest in " + f;
        return false;
    }
    return true;
}

}  // namespace qor::pkg
