// Topic sources: repository search and per-repository manifests, against a loopback server
// standing in for the REST API and the raw-content service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qor/pkg/package_manager.h"
#include "test_server.h"

namespace {

using qel::testing::TestServer;
using qor::pkg::RepoItem;
using qor::pkg::SourceManifest;

class Github : public ::testing::Test {
  protected:
    TestServer srv;
    qor::pkg::Source src{"github-topic", srv.base() + "/api", srv.base() + "/raw", ""};
    const std::string search = "/api/search/repositories?q=topic%3Aqel-plugin&per_page=100";
    void SetUp() override { setenv("QEL_GITHUB_TOKEN", "tok_secret", 1); }
    void TearDown() override { unsetenv("QEL_GITHUB_TOKEN"); }
};

TEST_F(Github, Search) {
    srv.set(search, R"({"items":[{"full_name":"o/r","default_branch":"dev"},{"full_name":"o/m"},
                      {"default_branch":"x"},{"full_name":"o/n","default_branch":null},7]})");
    std::vector<RepoItem> repos;
    std::string err = "untouched";
    ASSERT_TRUE(qor::pkg::fetchGithubRepos(src, repos, err));
    ASSERT_EQ(repos.size(), 3u);
    EXPECT_EQ(repos[0].full_name, "o/r");
    EXPECT_EQ(repos[0].default_branch, "dev");
    EXPECT_EQ(repos[1].default_branch, "main");
    EXPECT_EQ(repos[2].default_branch, "");

    srv.set(search, "not json");
    repos.clear();
    EXPECT_FALSE(qor::pkg::fetchGithubRepos(src, repos, err));
    EXPECT_EQ(err, "untouched");
    srv.remove(search);
    EXPECT_FALSE(qor::pkg::fetchGithubRepos(src, repos, err));
    EXPECT_EQ(err, "github search failed for topic qel-plugin");
    // The token travels only with secure requests, never over plain HTTP.
    for (const std::string& r : srv.requests()) EXPECT_EQ(r.find("tok_secret"), std::string::npos);
}

TEST_F(Github, RepositoryManifests) {
    const std::string manifest = R"({"name":"p","version":"1","files":[{"file":"p.so"}]})";
    srv.set("/raw/o/r/dev/qel-plugin/manifest.json", manifest);
    srv.set("/api/repos/o/m/contents/qel-plugin/manifest.json", manifest);
    srv.set("/raw/o/b/main/qel-plugin/manifest.json", R"({"packages":[{"name":"x"}]})");
    std::vector<SourceManifest> out;
    std::string err;
    ASSERT_TRUE(qor::pkg::fetchGithubRepoManifest(src, {"o/r", "dev"}, out, err));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].origin, "o/r");
    EXPECT_EQ(out[0].files[0].url, srv.base() + "/raw/o/r/dev/qel-plugin/p.so");
    EXPECT_EQ(out[0].files[0].fallbackUrl, srv.base() + "/api/repos/o/r/contents/qel-plugin/p.so");
    out.clear();
    ASSERT_TRUE(qor::pkg::fetchGithubRepoManifest(src, {"o/m", "main"}, out, err));  // API copy
    out.clear();
    EXPECT_FALSE(qor::pkg::fetchGithubRepoManifest(src, {"o/x", "main"}, out, err));
    EXPECT_EQ(err, "no qel-plugin manifest in o/x");
    EXPECT_FALSE(qor::pkg::fetchGithubRepoManifest(src, {"o/b", "main"}, out, err));
    EXPECT_EQ(err, "bad manifest in o/b");
}

TEST(GithubToken, OnlyPlainTokensMakeAHeader) {
    struct {
        const char* value;
        const char* header;
    } rows[] = {{"abc-DEF_1.2", "Authorization: Bearer abc-DEF_1.2"},
                {"", ""},
                {"a b", ""},
                {"a/b", ""},
                {"a\nb", ""}};
    for (const auto& r : rows) {
        setenv("QEL_GITHUB_TOKEN", r.value, 1);
        EXPECT_EQ(qor::pkg::ghAuthHeader(), r.header) << r.value;
    }
    unsetenv("QEL_GITHUB_TOKEN");
    EXPECT_EQ(qor::pkg::ghAuthHeader(), "");
}

}  // namespace
