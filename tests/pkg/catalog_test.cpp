// The store index: the store.json document and its entries, the download jobs, and the reader
// loading from a loopback store server and a loopback stand-in for GitHub's REST API (https
// through a stand-in curl program, to see where a token goes).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pkg_fixtures.h"
#include "qor/pkg/catalog.h"
#include "qor/pkg/fetch.h"
#include "qor/pkg/package_manager.h"
#include "temp_dir.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::readText;
using qel::testing::TestServer;
using qor::catalog::Catalog;
using qor::catalog::Entry;

std::vector<Entry> parse(const std::string& doc, const std::string& base = "B/",
                         const std::string& repo = "") {
    std::vector<Entry> out;
    qor::catalog::parseStore(doc, "official", base, repo, out);
    return out;
}

std::string apps(const std::string& items) {
    return "{\"apps\":[" + items + "]}";
}

TEST(StoreDocument, EntryFields) {
    const std::vector<Entry> e = parse(apps(
        R"({"id":"a","title":"A","summary":"s","description":"d","kind":"game","version":"1.2.3",)"
        R"("package":"/apps/a.qel","size":4096,"extra":[1]},)"
        R"({"name":"only name","description":"d","kind":"","size":"100"},)"
        R"("skipped",)"
        R"({"id":"c","title":"","name":"","size":12.9,"packageUrl":"x.qel","package":"p"},)"
        R"({"id":5},)"
        R"({"id":5,"id":"x","title":"t","size":-1},)"
        R"({"id":"c","title":"","name":"","size":12.9,"packageUrl":"x.qel","package":"p"})"));
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].id, "a");
    EXPECT_EQ(e[0].title, "A");
    EXPECT_EQ(e[0].summary, "s");
    EXPECT_EQ(e[0].kind, "game");
    EXPECT_EQ(e[0].version, "1.2.3");
    EXPECT_EQ(e[0].versionCode, 1002003);
    EXPECT_EQ(e[0].url, "B/apps/a.qel");
    EXPECT_EQ(e[0].source, "official");
    EXPECT_EQ(e[0].size, 4096u);
    EXPECT_EQ(e[1].id, "");
    EXPECT_EQ(e[1].title, "only name");
    EXPECT_EQ(e[1].summary, "d");
    EXPECT_EQ(e[1].kind, "app");
    EXPECT_EQ(e[1].size, 0u);  // a string is no size
    EXPECT_EQ(e[1].url, "");
    EXPECT_EQ(e[2].title, "c");  // the id stands in
    EXPECT_EQ(e[2].size, 12u);
    EXPECT_EQ(e[2].url, "x.qel");  // unresolved, and ahead of "package"
    // The first "id" decides, even when it is no string.
    EXPECT_EQ(e[3].id, "");
    EXPECT_EQ(e[3].title, "t");
    EXPECT_EQ(e[3].size, 0u);
    // Nothing removes duplicates.
    EXPECT_EQ(e[4].id, "c");
}

TEST(StoreDocument, PackageUrls) {
    const std::string raw = qor::catalog::kRawContentBase;
    struct Row {
        std::string package, base, repo, url;
    };
    const Row rows[] = {
        {"/apps/x.qel", "B/", "", "B/apps/x.qel"},
        {"apps/x.qel", "B/", "", "B/apps/x.qel"},
        {"//apps/x.qel", "B", "", "B/apps/x.qel"},
        {"apps/x.qel", "", "", "apps/x.qel"},
        {"apps/x.qel", "", "o/r", raw + "/o/r/main/apps/x.qel"},
        {"/apps/x.qel", "B/", "o/r", raw + "/o/r/main/apps/x.qel"},
        {"https://h/x.qel", "B/", "o/r", "https://h/x.qel"},
        {"http://h/x.qel", "B/", "", "http://h/x.qel"},
        {"HTTP://h/x.qel", "B/", "", "B/HTTP://h/x.qel"},
    };
    for (const Row& r : rows) {
        const std::vector<Entry> e =
            parse(apps("{\"id\":\"i\",\"package\":\"" + r.package + "\"}"), r.base, r.repo);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].url, r.url) << r.package;
    }
}

TEST(StoreDocument, UnusableDocumentsAddNothing) {
    std::string deep;
    for (int i = 0; i < 70; ++i) deep += "[";
    for (int i = 0; i < 70; ++i) deep += "]";
    for (const std::string& doc :
         {std::string("not json"), std::string("[]"), std::string("{\"apps\":{}}"),
          std::string("{\"apps\":[]}"), std::string("{\"apps\":[{\"id\":\"a\"}]} x"),
          std::string("{\"x\":[{\"id\":\"a\"}]}"), "{\"apps\":[{\"id\":\"a\",\"d\":" + deep + "}]}",
          std::string("{\"apps\":[{\"kind\":\"k\"},{\"id\":\"\",\"title\":\"\"}]}")}) {
        std::vector<Entry> e = {Entry()};
        qor::catalog::parseStore(doc, "official", "B/", "", e);
        EXPECT_EQ(e.size(), 1u) << doc;
    }
}

TEST(StoreDocument, VersionCodes) {
    struct Row {
        const char* version;
        int32_t code;
    };
    const Row rows[] = {{"1.2.3", 1002003},
                        {"rel-2.10", 2010000},
                        {"12", 12000000},
                        {"1.2.3-beta", 1002003},
                        {"1.2.3.4", 1002004},
                        {"1.x.3", 1000000},
                        {"", 0},
                        {"beta", 0},
                        {"v.5", 5000},
                        {"3000", int32_t(uint32_t(3000u * 1000000u))}};
    for (const Row& r : rows) EXPECT_EQ(qor::catalog::versionCode(r.version), r.code) << r.version;
}

TEST(StoreDocument, Join) {
    using qor::catalog::join;
    EXPECT_EQ(join("", "p"), "p");
    EXPECT_EQ(join("b/", "p"), "b/p");
    EXPECT_EQ(join("b", "p"), "b/p");
    EXPECT_EQ(join("b", ""), "b/");
    EXPECT_EQ(join("b/", "/p"), "b//p");
}

TEST(Fetcher, UnknownHandlesAndOperationsNotOffered) {
    const std::string* empty = nullptr;
    {
        qor::fetch::Fetcher f;
        for (int32_t h : {0, -1, 1, 99}) {
            EXPECT_EQ(f.state(h), 4) << h;
            EXPECT_EQ(f.got(h), 0u);
            EXPECT_EQ(f.total(h), 0u);
            EXPECT_EQ(f.body(h), "");
            EXPECT_EQ(f.error(h), "");
            EXPECT_EQ(f.dest(h), "");
            EXPECT_EQ(f.commandOutput(h), "");
            EXPECT_EQ(&f.body(h), &f.body(0));
            EXPECT_FALSE(f.cancel(h));
            EXPECT_EQ(f.find(h), nullptr);
            EXPECT_EQ(static_cast<const qor::fetch::Fetcher&>(f).find(h), nullptr);
        }
        empty = &f.error(7);
        EXPECT_EQ(f.start("http://h/x", "/tmp/x"), 0);
        EXPECT_EQ(f.startExternal("a", "b", true, "c", "d"), 0);
        EXPECT_EQ(f.startCommand({"echo", "x"}), 0);
        EXPECT_FALSE(f.owns("/tmp/x"));
        EXPECT_EQ(f.cacheDir(), "");
        EXPECT_EQ(f.cacheName("http://h/x"), "");
        f.pump();
    }
    EXPECT_EQ(*empty, "");  // outlives the fetcher
}

TEST(Fetcher, TextJobs) {
    TestServer srv;
    srv.set("/a.json", "{\"a\":1}");
    qor::fetch::Fetcher f;
    const int32_t a = f.startText(srv.base() + "/a.json", "the A file", "");
    const int32_t b = f.startText(srv.base() + "/missing", "the B file", "");
    const int32_t c = f.startText(srv.base() + "/a.json", "the C file", "");
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_TRUE(f.cancel(c));
    EXPECT_EQ(f.state(a), 0);
    EXPECT_TRUE(srv.requests().empty());  // nothing moves before the pump
    f.pump();
    EXPECT_EQ(f.state(a), 1);
    EXPECT_EQ(f.body(a), "{\"a\":1}");
    EXPECT_EQ(f.got(a), 7u);
    EXPECT_EQ(f.total(a), 7u);
    EXPECT_EQ(f.state(b), 3);
    EXPECT_EQ(f.error(b), "cannot fetch the B file from " + srv.base() + "/missing");
    EXPECT_EQ(f.state(c), 3);
    EXPECT_EQ(f.error(c), "cancelled");
    EXPECT_FALSE(f.cancel(a));
    EXPECT_EQ(srv.requests().size(), 2u);
    f.pump();  // finished jobs are not fetched again
    EXPECT_EQ(srv.requests().size(), 2u);
}

// A loopback store server (/store.json) and API (/api/repos/<repo>/contents/store.json), and
// the reader's settings pointing at them.
class CatalogTest : public ::testing::Test {
  protected:
    TestServer srv;
    std::string official = srv.base() + "/";
    std::string api = srv.base() + "/api";
    const char* vars[4] = {"QEL_STORE_URL", "QEL_STORE_REPOS", "QEL_GITHUB_API",
                           "QEL_GITHUB_TOKEN"};
    void SetUp() override {
        setenv("QEL_STORE_URL", srv.base().c_str(), 1);
        setenv("QEL_STORE_REPOS", "o/r", 1);
        setenv("QEL_GITHUB_API", api.c_str(), 1);
        unsetenv("QEL_GITHUB_TOKEN");
    }
    void TearDown() override {
        for (const char* v : vars) unsetenv(v);
    }
    // Loads `url` and pumps until the job is done (a bounded number of pumps).
    int32_t loadAll(Catalog& c, const std::string& url = "") {
        const int32_t id = c.load(url);
        for (int i = 0; i < 4 && c.state(id) == 0; ++i) c.pump();
        return id;
    }
};

TEST_F(CatalogTest, OfficialAndGithubIndexes) {
    srv.set("/store.json", apps(R"({"id":"a","title":"A","summary":"sa","kind":"game",)"
                                R"("version":"2.0.1","package":"apps/a.qel","size":10},)"
                                R"({"id":"b","version":"3000"})"));
    srv.set("/api/repos/o/r/contents/store.json", apps(R"({"id":"g","package":"/g.qel"})"));
    Catalog c;
    const int32_t id = c.load("");
    EXPECT_EQ(id, 1);
    EXPECT_EQ(c.state(id), 0);
    EXPECT_EQ(c.report(id), "0 entry(s);");
    c.pump();
    EXPECT_EQ(c.state(id), 1);
    EXPECT_EQ(c.count(id), 3);
    EXPECT_EQ(c.report(id), "3 entry(s); official: 2 app(s); github: 1 app(s);");
    const std::vector<std::string> want = {"A",        "game",  "sa", official + "apps/a.qel",
                                           "official", "2.0.1", "a",  ""};
    for (uint32_t field = 0; field < want.size(); ++field)
        EXPECT_EQ(c.text(id, 0, field), want[field]) << field;
    EXPECT_EQ(c.num(id, 0, 0), 2000001u);
    EXPECT_EQ(c.num(id, 0, 1), 10u);
    EXPECT_EQ(c.num(id, 0, 2), 0u);
    EXPECT_EQ(c.num(id, 1, 0), uint64_t(int64_t(int32_t(uint32_t(3000u * 1000000u)))));
    EXPECT_EQ(c.text(id, 2, 4), "github:o/r");
    EXPECT_EQ(c.text(id, 2, 3), std::string(qor::catalog::kRawContentBase) + "/o/r/main/g.qel");
    EXPECT_EQ(srv.paths(),
              (std::vector<std::string>{"/store.json", "/api/repos/o/r/contents/store.json"}));
    for (int32_t index : {-1, 3}) {
        EXPECT_EQ(c.text(id, index, 0), "");
        EXPECT_EQ(c.num(id, index, 0), 0u);
    }
    c.pump();  // a finished job stays as it is
    EXPECT_EQ(c.count(id), 3);
    EXPECT_EQ(srv.paths().size(), 2u);
}

TEST_F(CatalogTest, FailedAndEmptyFetches) {
    const std::string gh = "/api/repos/o/r/contents/store.json";
    const std::string officialReason =
        "cannot fetch the official index from " + official + "store.json";
    const std::string ghReason =
        "cannot fetch the GitHub index from " + api + "/repos/o/r/contents/store.json";
    struct Row {
        std::optional<std::string> officialDoc, githubDoc;
        int32_t state;
        std::string report;
    };
    const Row rows[] = {
        {std::nullopt, apps(R"({"id":"1"},{"id":"2"},{"id":"3"},{"id":"4"})"), 1,
         "4 entry(s); official: " + officialReason + "; github: 4 app(s);"},
        {apps(""), std::nullopt, 2, "0 entry(s); official: 0 app(s); github: " + ghReason + ";"},
        {std::string("not json"), apps(R"({"id":"1"})"), 1,
         "1 entry(s); official: 0 app(s); github: 1 app(s);"},
        {std::nullopt, std::nullopt, 2,
         "0 entry(s); official: " + officialReason + "; github: " + ghReason + ";"},
    };
    for (const Row& r : rows) {
        srv.remove("/store.json");
        srv.remove(gh);
        if (r.officialDoc) srv.set("/store.json", *r.officialDoc);
        if (r.githubDoc) srv.set(gh, *r.githubDoc);
        Catalog c;
        const int32_t id = loadAll(c);
        EXPECT_EQ(c.state(id), r.state) << r.report;
        EXPECT_EQ(c.report(id), r.report);
    }
}

TEST_F(CatalogTest, RepositoryList) {
    setenv("QEL_STORE_REPOS", " a/b , ,c/d", 1);
    EXPECT_EQ(Catalog::repos(), (std::vector<std::string>{"a/b", "c/d"}));
    Catalog c;
    loadAll(c);
    EXPECT_EQ(srv.paths(),
              (std::vector<std::string>{"/store.json", "/api/repos/a/b/contents/store.json"}));
    EXPECT_EQ(c.find(1)->nfetch, 2);

    // Set and empty: no repository, so no GitHub fetch.
    setenv("QEL_STORE_REPOS", "", 1);
    EXPECT_TRUE(Catalog::repos().empty());
    srv.clearLog();
    const int32_t id = loadAll(c);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(c.find(id)->nfetch, 1);
    EXPECT_EQ(srv.paths(), (std::vector<std::string>{"/store.json"}));
    EXPECT_EQ(c.report(id), "0 entry(s); official: cannot fetch the official index from " +
                                official + "store.json;");

    unsetenv("QEL_STORE_REPOS");
    EXPECT_EQ(Catalog::repos(), (std::vector<std::string>{qor::catalog::kDefaultRepos}));
}

// The index may come from another server than the official one; its packages still resolve
// against the official server.
TEST_F(CatalogTest, LoadUrlAndDefaults) {
    TestServer other;
    other.set("/store.json", apps(R"({"id":"x","package":"p/x.qel"})"));
    for (const std::string& url : {other.base(), other.base() + "/"}) {
        Catalog c;
        const int32_t id = loadAll(c, url);
        ASSERT_EQ(c.count(id), 1) << url;
        EXPECT_EQ(c.text(id, 0, 3), official + "p/x.qel");
    }
    EXPECT_EQ(other.paths(), (std::vector<std::string>{"/store.json", "/store.json"}));

    for (const char* v : vars) unsetenv(v);
    EXPECT_EQ(Catalog::officialUrl(), "http://repo.qel.local:8080");
    EXPECT_EQ(Catalog::githubApiBase(), "https://api.github.com");
    EXPECT_EQ(Catalog::githubToken(), "");
    setenv("QEL_STORE_URL", "", 1);
    setenv("QEL_GITHUB_API", "", 1);
    setenv("QEL_GITHUB_TOKEN", "", 1);
    EXPECT_EQ(Catalog::officialUrl(), "http://repo.qel.local:8080");
    EXPECT_EQ(Catalog::githubApiBase(), "https://api.github.com");
}

TEST_F(CatalogTest, JobsAndNeutralAnswers) {
    Catalog c;
    c.pump();  // nothing loaded yet
    srv.set("/store.json", apps(R"({"id":"a"})"));
    const int32_t one = c.load("");
    const int32_t two = c.load("");
    EXPECT_EQ(one, 1);
    EXPECT_EQ(two, 2);
    c.pump();
    EXPECT_EQ(c.state(one), 1);
    EXPECT_EQ(c.state(two), 1);
    const int32_t three = c.load("");
    EXPECT_EQ(c.state(three), 0);
    EXPECT_EQ(c.state(one), 1);
    c.pump();
    EXPECT_EQ(c.count(three), 1);
    for (int32_t id : {0, -1, 4}) {
        EXPECT_EQ(c.state(id), 2);
        EXPECT_EQ(c.count(id), 0);
        EXPECT_EQ(c.text(id, 0, 0), "");
        EXPECT_EQ(c.num(id, 0, 0), 0u);
        EXPECT_EQ(c.report(id), "");
        EXPECT_EQ(c.find(id), nullptr);
    }
    EXPECT_EQ(c.text(one, 0, 7), "");
    EXPECT_EQ(c.text(one, 0, 6), "a");
}

// Over plain http the token is never sent.
TEST_F(CatalogTest, NoTokenOverPlainHttp) {
    setenv("QEL_GITHUB_TOKEN", "tok_secret", 1);
    Catalog c;
    loadAll(c);
    ASSERT_EQ(srv.requests().size(), 2u);
    for (const std::string& r : srv.requests()) {
        EXPECT_EQ(r.find("tok_secret"), std::string::npos);
        EXPECT_EQ(r.find("Authorization"), std::string::npos);
    }
}

// Over https (curl): the token travels in a private header file, never in the arguments.
class CatalogHttps : public CatalogTest {
  protected:
    qel::testing::TempDir dir;
    std::string log = dir.file("curl.log");
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";

    void SetUp() override {
        CatalogTest::SetUp();
        const std::string script =
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$CURL_LOG\";\n"
            "  case \"$a\" in @*) cat \"${a#@}\" >> \"$CURL_LOG.hdr\";\n"
            "    stat -c %a \"${a#@}\" > \"$CURL_LOG.mode\";; esac; done\n"
            "echo -- >> \"$CURL_LOG\"\n"
            "printf '%s' '{\"apps\":[{\"id\":\"s\"}]}'\n";
        fs::create_directories(dir.file("bin"));
        ASSERT_TRUE(qor::pkg::writeFile(dir.file("bin/curl"), script));
        chmod(dir.file("bin/curl").c_str(), 0755);
        setenv("PATH", (dir.file("bin") + ":" + savedPath).c_str(), 1);
        setenv("CURL_LOG", log.c_str(), 1);
        setenv("QEL_GITHUB_API", "https://api.example.test", 1);
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        unsetenv("CURL_LOG");
        CatalogTest::TearDown();
    }
};

TEST_F(CatalogHttps, TokenInAPrivateHeaderFile) {
    setenv("QEL_GITHUB_TOKEN", "tok_123.abc", 1);
    Catalog c;
    const int32_t id = loadAll(c);
    EXPECT_EQ(c.report(id), "1 entry(s); official: cannot fetch the official index from " +
                                official + "store.json; github: 1 app(s);");
    const std::string args = readText(log);
    EXPECT_EQ(args.find("tok_123"), std::string::npos);
    EXPECT_NE(args.find("-H\nAccept: application/vnd.github.raw\n-H\n@"), std::string::npos);
    EXPECT_NE(args.find("https://api.example.test/repos/o/r/contents/store.json\n--\n"),
              std::string::npos);
    EXPECT_EQ(readText(log + ".hdr"), "Authorization: Bearer tok_123.abc\n");
    EXPECT_EQ(readText(log + ".mode"), "600\n");

    // An empty token sends no header.
    fs::remove(log);
    setenv("QEL_GITHUB_TOKEN", "", 1);
    loadAll(c);
    EXPECT_EQ(readText(log).find("@"), std::string::npos);
}

}  // namespace
