// Downloads through the qel program against a loopback server that misbehaves: files without
// digests, chunked and over-long bodies, awkward names, leftovers of a killed run, and packages
// with one bad file.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::ProcessResult;
using qel::testing::TestPackage;

class PkgDownloads : public qel::testing::PkgCli {
  protected:
    static std::string fileEntry(const std::string& name, const std::string& content,
                                 bool digest = true, long long size = -1) {
        std::string e = "{\"file\":\"" + name + "\"";
        if (digest) e += ",\"sha256\":\"" + qor::pkg::bytesSha(content) + "\"";
        e += ",\"size\":" + std::to_string(size < 0 ? (long long)content.size() : size) + "}";
        return e;
    }
    static std::string package(const std::string& name, const std::vector<std::string>& files) {
        std::string j = "{\"name\":\"" + name + "\",\"version\":\"1\",\"files\":[";
        for (size_t i = 0; i < files.size(); ++i) j += (i ? "," : "") + files[i];
        return j + "]}";
    }
    static std::string manifest(const std::vector<std::string>& packages) {
        std::string j = "{\"packages\":[";
        for (size_t i = 0; i < packages.size(); ++i) j += (i ? "," : "") + packages[i];
        return j + "]}";
    }
    std::vector<std::string> pluginFiles() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(plugins)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(PkgDownloads, NativeCodeWithoutADigestIsRefused) {
    srv.set("/manifest.json", manifest({package("n", {fileEntry("libqel_n.so", "CODE", false)}),
                                        package("d", {fileEntry("notes.txt", "text", false)})}));
    srv.set("/plugins/libqel_n.so", "CODE");
    srv.set("/plugins/notes.txt", "text");
    ProcessResult r = qel({"install", "-y"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("qel: no sha256 for libqel_n.so\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qel: notes.txt has no sha256; it is not checked\n"), std::string::npos);
    for (const std::string& p : srv.paths()) EXPECT_NE(p, "/plugins/libqel_n.so");
    EXPECT_FALSE(fs::exists(plugins + "/libqel_n.so"));
    EXPECT_EQ(file("notes.txt"), "text");
    auto rec = installed();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].name, "d");
}

TEST_F(PkgDownloads, ChunkedAndOverlongBodies) {
    const std::string a = "chunked plug-in bytes";
    srv.set("/manifest.json", manifest({package("a", {fileEntry("a.so", a)}),
                                        package("b", {fileEntry("b.so", "small", true, 4096)})}));
    srv.setRaw("/plugins/a.so", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n" +
                                    a.substr(0, 7) + "\r\ne\r\n" + a.substr(7) + "\r\n0\r\n\r\n");
    // Far more than the 4 KiB the manifest promises, without a length.
    srv.setRaw("/plugins/b.so", "HTTP/1.1 200 OK\r\n\r\n" + std::string(8 << 20, 'b'));
    ProcessResult r = qel({"install", "-y"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(file("a.so"), a);
    EXPECT_NE(r.err.find("qel: size mismatch for b.so\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(plugins + "/b.so"));
    size_t bRequests = 0;
    for (const std::string& p : srv.paths()) bRequests += p == "/plugins/b.so";
    EXPECT_EQ(bRequests, 1u);  // a body over the size is not fetched again
}

TEST_F(PkgDownloads, BlanksAndLongNames) {
    const std::string longName = std::string(252, 'l') + ".so";  // 255 bytes: legal
    serve({{"spaced", "1", {{"my plugin.so", "SP"}}}, {"long", "1", {{longName, "LONG"}}}});
    srv.set("/plugins/my%20plugin.so", "SP");
    srv.set("/plugins/" + longName, "LONG");
    ProcessResult r = qel({"install", "-y"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(file("my plugin.so"), "SP");
    EXPECT_EQ(file(longName), "LONG");
    EXPECT_EQ(pluginFiles(), (std::vector<std::string>{longName, "my plugin.so"}));
}

TEST_F(PkgDownloads, LeftoversOfAKilledRunAreRemoved) {
    serve({{"a", "1", {{"a.so", "A"}}}, {"b", "1", {{"b.so", "B"}}}});
    put("a.so", "A");  // current: not fetched again, its old partial copy still goes
    put("a.so.tmp", "partial from an older version");
    put(".qel-2147483600-1.part", "partial of a process that is gone");
    const std::string live = ".qel-" + std::to_string(getpid()) + "-1.part";
    put(live, "a run still going");
    ProcessResult r = qel({"install", "-y"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(pluginFiles(), (std::vector<std::string>{live, "a.so", "b.so"}));
}

TEST_F(PkgDownloads, PackageInstallsWholeOrNotAtAll) {
    put("good.so", "old good");
    put("r1.so", "old r1");
    fs::create_directories(plugins + "/r2.so/in-the-way");  // r2.so cannot be renamed into place
    srv.set("/manifest.json",
            manifest({package("p", {fileEntry("good.so", "new good"), fileEntry("bad.so", "BAD")}),
                      package("q", {fileEntry("q.so", "Q")}),
                      package("r", {fileEntry("r1.so", "new r1"), fileEntry("r2.so", "R2")})}));
    srv.set("/plugins/good.so", "new good");
    srv.set("/plugins/bad.so", "BAX");  // wrong digest
    srv.set("/plugins/q.so", "Q");
    srv.set("/plugins/r1.so", "new r1");
    srv.set("/plugins/r2.so", "R2");
    ProcessResult r = qel({"install", "-y"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("qel: sha256 mismatch for bad.so\n"), std::string::npos);
    EXPECT_NE(r.err.find("qel: p not installed: bad.so failed\n"), std::string::npos);
    EXPECT_NE(r.err.find("qel: cannot write " + plugins + "/r2.so\n"), std::string::npos);
    EXPECT_EQ(file("good.so"), "old good");  // not replaced for a package that failed
    EXPECT_EQ(file("r1.so"), "old r1");      // put back when its partner could not be moved
    EXPECT_EQ(file("q.so"), "Q");
    EXPECT_EQ(pluginFiles(), (std::vector<std::string>{"good.so", "q.so", "r1.so", "r2.so"}));
    auto rec = installed();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].name, "q");
}

}  // namespace
