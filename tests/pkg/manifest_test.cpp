// Package manifests, version texts and requirements, JSON escaping and file-name checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/base/json.h"
#include "qor/pkg/package_manager.h"

namespace {

using qor::pkg::SourceManifest;

std::vector<SourceManifest> records(const std::string& json, const std::string& origin = "u") {
    std::vector<SourceManifest> out;
    qor::pkg::manifestToRecords(origin, json, "B/", "", out);
    return out;
}

TEST(Versions, RequirementTable) {
    struct {
        const char* have;
        const char* want;
        bool ok;
    } rows[] = {
        {"1.2.0", ">=1.2", true},  {"1.2.0", ">1.2", false},    {"1.2.0", "1.2", true},
        {"1.10", ">1.9", true},    {"2.0-beta", "==2.0", true}, {"2.0-rc1", "==2.1", true},
        {"2.0-rc1", ">2.0", true}, {"2", "<2", true},           {"3", "<2", false},
        {"anything", "", true},    {"1.5", ">=2.0", false},     {"1..2", "1.0.2", true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(qor::pkg::versionOk(r.have, r.want), r.ok) << r.have << " vs " << r.want;
}

TEST(Versions, OrderTable) {
    // a, b, sign of compare(a, b)
    struct {
        const char* a;
        const char* b;
        int sign;
    } rows[] = {
        {"1.10", "1.9", 1},
        {"1.9", "1.10", -1},
        {"1.2", "1.2.0", 0},
        {"2.0", "1.9", 1},
        {"1.0", "1.0", 0},
        {"1.0.1", "1.0", 1},
        {"1.0-rc1", "1.0", -1},
        {"1.0", "1.0-rc1", 1},
        {"1.0-rc2", "1.0-rc10", -1},
        {"1.0.1a", "1.0.1", 1},
        {"1.0.1b", "1.0.1a", 1},
        {"v1.3", "1.2", 1},
        {"1.2.beta", "1.2", -1},
        {"010", "9", 1},
        {"", "0", 0},
        {"", "0.1", -1},
        {"99999999999999999999", "99999999999999999998", 1},
    };
    for (const auto& r : rows) {
        int c = qor::pkg::compareVersions(r.a, r.b);
        EXPECT_EQ((c > 0) - (c < 0), r.sign) << r.a << " vs " << r.b;
        int d = qor::pkg::compareVersions(r.b, r.a);
        EXPECT_EQ((d > 0) - (d < 0), -r.sign) << r.b << " vs " << r.a;
    }
}

TEST(Manifest, PackagesForm) {
    auto recs = records(
        R"({"packages":[
          {"name":"a","version":"1.0","desc":"A","dependencies":[{"name":"b","version":">=1"},
            "plain",{"version":"2"},{"name":"c"}],
           "files":[{"file":"a.so","sha256":"ab","size":12},{"sha256":"x"},{"file":"b.so",
             "size":12.5},{"file":"c.so","size":"12"},{"file":"d.so","size":1e3},
             {"file":"e.so","size":-4}]},
          {"name":"nofiles","files":[{"sha256":"x"}]},
          7,
          {"version":"2","files":[{"file":"z"}]},
          {"name":5,"files":[{"file":"y"}]}]})");
    ASSERT_EQ(recs.size(), 3u);
    const SourceManifest& a = recs[0];
    EXPECT_EQ(a.origin, "u");
    EXPECT_EQ(a.name, "a");
    EXPECT_EQ(a.version, "1.0");
    EXPECT_EQ(a.desc, "A");
    EXPECT_FALSE(a.resolved);
    ASSERT_EQ(a.dependencies.size(), 2u);
    EXPECT_EQ(a.dependencies[0].name, "b");
    EXPECT_EQ(a.dependencies[0].version, ">=1");
    EXPECT_EQ(a.dependencies[1].name, "c");
    EXPECT_EQ(a.dependencies[1].version, "");
    ASSERT_EQ(a.files.size(), 5u);
    EXPECT_EQ(a.files[0].file, "a.so");
    EXPECT_EQ(a.files[0].sha256, "ab");
    EXPECT_EQ(a.files[0].size, 12);
    EXPECT_EQ(a.files[0].url, "B/a.so");
    EXPECT_EQ(a.files[0].fallbackUrl, "");
    EXPECT_EQ(a.files[1].size, 0);     // 12.5
    EXPECT_EQ(a.files[2].size, 0);     // "12"
    EXPECT_EQ(a.files[3].size, 1000);  // 1e3
    EXPECT_EQ(a.files[4].size, -4);
    EXPECT_EQ(recs[1].name, "u");  // no name: the origin
    EXPECT_EQ(recs[2].name, "");   // a number: empty
}

TEST(Manifest, OnePackageFormAndEmptyResults) {
    auto one = records(R"({"name":"solo","files":[{"sha256":"x"}]})");
    ASSERT_EQ(one.size(), 1u);  // kept even without a file
    EXPECT_TRUE(one[0].files.empty());
    EXPECT_EQ(records(R"({"name":"x","files":[{"file":"f"}]})", "")[0].name, "x");
    EXPECT_EQ(records(R"({"files":[{"file":"f"}]})", "")[0].name, "pkg");
    EXPECT_TRUE(records(R"({"packages":[]})").empty());
    EXPECT_TRUE(records(R"({"packages":{}})").empty());
    EXPECT_TRUE(records("[1,2]").empty());
    EXPECT_TRUE(records("{bad").empty());

    std::vector<SourceManifest> gh;
    qor::pkg::manifestToRecords("o/r", R"({"files":[{"file":"x y.so"}]})", "R/", "A/", gh);
    ASSERT_EQ(gh.size(), 1u);
    // The name is encoded in the request path, so that a blank cannot end it.
    EXPECT_EQ(gh[0].files[0].url, "R/x%20y.so");
    EXPECT_EQ(gh[0].files[0].fallbackUrl, "A/x%20y.so");
}

TEST(Manifest, DigestsAreReadInLowerCase) {
    auto recs = records(R"({"files":[{"file":"a.so","sha256":"ABCdef01"}]})");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].files[0].sha256, "abcdef01");
}

TEST(Manifest, RequestNamesAndKindsOfName) {
    EXPECT_EQ(qor::pkg::urlEncodeName("libqel_a-1.2~x.so"), "libqel_a-1.2~x.so");
    EXPECT_EQ(qor::pkg::urlEncodeName("my lib+%#?/\xc3\xa9.so"),
              "my%20lib%2B%25%23%3F%2F%C3%A9.so");

    struct {
        const char* url;
        bool container;
    } urls[] = {
        {"http://repo.qel.local:8080", false},  // ".qel" in the host is no container
        {"http://h/x.qel.d", false},
        {"http://h/x.qel/", false},
        {"http://h/.qel", false},
        {"http://h:8080", false},
        {"http://h/plugins.qel", true},
        {"http://h/x/plugins.qel?ref=main", true},
        {"https://h/a/b.QEL", false},
        {"http://h/a.qel#top", true},
        {"/srv/local/repo.qel", true},
    };
    for (const auto& u : urls) EXPECT_EQ(qor::pkg::isContainerUrl(u.url), u.container) << u.url;

    for (const char* lib : {"libqel_x.so", "qel_x.DLL", "x.dylib", "libfoo.so.1", "a.so.1.2"})
        EXPECT_TRUE(qor::pkg::isNativeLibrary(lib)) << lib;
    for (const char* other : {"readme.txt", "model.qel", "x.sob", "so", "x.json"})
        EXPECT_FALSE(qor::pkg::isNativeLibrary(other)) << other;
}

TEST(Printable, ControlBytesBecomeEscapes) {
    struct {
        std::string in, out;
    } rows[] = {
        {"plain text 1.0", "plain text 1.0"},
        {"a\x1b[31mred\x1b[0m", "a\\x1b[31mred\\x1b[0m"},
        {"two\nlines\r\t", "two\\x0alines\\x0d\\x09"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"c1 \xc2\x9b"
         "2J",
         "c1 \\xc2\\x9b2J"},  // U+009B, the one-byte CSI
        {"nbsp \xc2\xa0", "nbsp \xc2\xa0"},
        {"lone \x9b", "lone \\x9b"},
        {"bad \xff\xc0\xaf", "bad \\xff\\xc0\\xaf"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
    };
    for (const auto& r : rows) EXPECT_EQ(qor::printable(r.in), r.out) << r.in;
}

TEST(Manifest, JsonEscapeRoundTrips) {
    const std::string text = std::string("q\"b\\n\nt\t\x01\x1f end \xc3\xa9");
    const std::string esc = qor::pkg::jsonEsc2(text);
    EXPECT_NE(esc.find("\\\""), std::string::npos);
    EXPECT_NE(esc.find("\\\\"), std::string::npos);
    EXPECT_NE(esc.find("\\n"), std::string::npos);
    EXPECT_NE(esc.find("\\t"), std::string::npos);
    const std::string doc = "\"" + esc + "\"";
    qor::json::Value v;
    ASSERT_TRUE(qor::json::parse(doc.data(), doc.size(), v, 64).ok());
    EXPECT_EQ(v.str, text);
}

TEST(Manifest, FileNamesThatMayBeWritten) {
    for (const char* ok : {"libqel_x.so", "a..b.so", ".hidden"})
        EXPECT_TRUE(qor::pkg::safePlainName(ok)) << ok;
    for (const char* bad : {"", ".", "..", "../x.so", "/etc/x", "sub/x.so", "a\\b", "a\nb"})
        EXPECT_FALSE(qor::pkg::safePlainName(bad)) << bad;
    for (const char* ok : {"x.so", "lib/x.dll", "a/b/c"})
        EXPECT_TRUE(qor::pkg::safeRelativePath(ok)) << ok;
    for (const char* bad : {"", "/abs", "../x", "a/../../x", "..", "a\\..\\b", "c:\\x"})
        EXPECT_FALSE(qor::pkg::safeRelativePath(bad)) << bad;
}

}  // namespace
