// Container sources through the qel program: a container served by the loopback server (or a
// local file) goes through the same plan, confirmation and record as a server's packages, and
// writes nothing outside its place.
#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::buildContainer;
using qel::testing::ProcessResult;
using qel::testing::readText;

class PkgContainers : public qel::testing::PkgCli {
  protected:
    // A repository container with plug-in p (libqel_p.so) and the given configuration entries
    // (each holding "CONFIG").
    static std::string repo(const std::string& configs, const std::string& version = "1.0") {
        return buildContainer(5,
                              R"({"kind":"repo","version":")" + version +
                                  R"(","plugins":[{"name":"p","desc":"the p plug-in","files":[)"
                                  R"({"name":"libqel_p.so","section":1,"bytes":7}]}],"configs":[)" +
                                  configs + "]}",
                              {"PAYLOAD", "CONFIG"});
    }
    static std::string config(const std::string& name) {
        return R"({"name":")" + name + R"(","section":2})";
    }
    std::string url(const std::string& path) { return srv.base() + path; }
};

TEST_F(PkgContainers, ConfigNamesOutsideTheirPlaceRefuseTheContainer) {
    const std::string sources = readText(qelDir + "/sources.list");
    const std::string elsewhere = home + "/elsewhere";
    struct {
        const char* name;
        const char* why;
    } rows[] = {
        {"sources.list", "a file of the package manager"},
        {"installed.json", "a file of the package manager"},
        {"sources.json", "a file of the package manager"},
        {"cache", "a file of the package manager"},
        {"plugin/libqel_x.so", "not a plain file name"},
        {"../escape.json", "not a plain file name"},
        {"libqel_x.so", "native code, not configuration"},
    };
    for (const auto& row : rows) {
        record({{"keep", "1", "http://s", "", {"keep.so"}}});
        const std::string recordBefore = readText(qelDir + "/installed.json");
        srv.set("/r.qel", repo(config(row.name)));
        ProcessResult r = qel({"install", "-y", "--repo", url("/r.qel"), "--dir", elsewhere});
        EXPECT_EQ(r.code, 1) << row.name;
        EXPECT_NE(r.err.find(std::string("config name '") + row.name + "' refused (" + row.why +
                             "); container refused"),
                  std::string::npos)
            << row.name << r.err;
        EXPECT_EQ(readText(qelDir + "/sources.list"), sources) << row.name;
        EXPECT_EQ(readText(qelDir + "/installed.json"), recordBefore) << row.name;
        EXPECT_FALSE(fs::exists(plugins + "/libqel_x.so")) << row.name;
        EXPECT_FALSE(fs::exists(qelDir + "/libqel_x.so")) << row.name;
        EXPECT_FALSE(fs::exists(home + "/escape.json")) << row.name;
        EXPECT_FALSE(fs::exists(elsewhere + "/libqel_p.so")) << row.name;  // nothing of it
        EXPECT_TRUE(fs::is_directory(qelDir + "/cache")) << row.name;
    }

    // Into ~/.qel itself when that is the install directory: refused as well.
    srv.set("/r.qel", repo(config("theme.json")));
    ProcessResult r = qel({"install", "-y", "--repo", url("/r.qel"), "--dir", qelDir});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("config 'theme.json' would land in the plug-in directory"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(qelDir + "/theme.json"));
    EXPECT_FALSE(fs::exists(qelDir + "/libqel_p.so"));

    // A plain name of its own is written, with the plug-in.
    r = qel({"install", "-y", "--repo", url("/r.qel"), "--dir", elsewhere});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(readText(qelDir + "/theme.json"), "CONFIG");
    EXPECT_EQ(readText(elsewhere + "/libqel_p.so"), "PAYLOAD");
}

TEST_F(PkgContainers, NothingIsWrittenBeforeYes) {
    setSources("qel " + url("/r.qel") + "\n");
    srv.set("/r.qel", repo(config("theme.json")));
    ProcessResult r = confirm({"install"}, "n\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("The following package(s) will be installed (" + plugins +
                         "):\n  p 1.0\n      the p plug-in\n  config theme.json -> " + qelDir +
                         "/theme.json\nInstall 1 package(s)? [y/N] qel: install aborted\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::is_empty(plugins));
    EXPECT_FALSE(fs::exists(qelDir + "/theme.json"));
    EXPECT_FALSE(fs::exists(qelDir + "/installed.json"));

    r = confirm({"install"}, "y\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(file("libqel_p.so"), "PAYLOAD");
    EXPECT_EQ(readText(qelDir + "/theme.json"), "CONFIG");
    auto rec = installed();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].origin, "qel://" + url("/r.qel"));
    EXPECT_EQ(rec[0].files, (std::vector<std::string>{"libqel_p.so"}));

    r = confirm({"install"}, "");  // all current: no question, nothing to do
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("Install 1"), std::string::npos);
}

TEST_F(PkgContainers, UpdateOnlyReportsContainers) {
    setSources("qel " + url("/r.qel") + "\n");
    srv.set("/r.qel", repo(config("theme.json")));
    ProcessResult r = qel({"update"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("qel update: 1 package(s), 1 file(s) available\n"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(plugins));
    EXPECT_FALSE(fs::exists(qelDir + "/theme.json"));
    EXPECT_FALSE(fs::exists(qelDir + "/installed.json"));
}

TEST_F(PkgContainers, PresentFilesAreComparedByDigest) {
    const std::string c = home + "/p.qel";
    ASSERT_TRUE(qor::pkg::writeFile(c, repo("")));
    put("libqel_p.so", "payload");  // the size of the container's file, other bytes
    ProcessResult r = qel({"install", c});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(file("libqel_p.so"), "PAYLOAD");
    EXPECT_NE(r.out.find("installed libqel_p.so (7 bytes)\n"), std::string::npos);
    r = qel({"install", c});
    EXPECT_NE(r.out.find("qel: 0 installed, 1 up-to-date, 0 failed\n"), std::string::npos);
}

TEST_F(PkgContainers, PruneKeepsFilesOfOtherPackages) {
    const std::string origin = "qel://" + url("/r.qel");
    record({{"other", "1", srv.base(), "", {"shared.so"}},
            {"gone", "1", origin, "", {"gone.so", "shared.so"}}});
    put("gone.so", "g");
    put("shared.so", "s");
    srv.set("/r.qel", repo(""));  // provides p only
    ProcessResult r = confirm({"install", "--repo", url("/r.qel")}, "y\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  remove gone 1 (no longer in " + origin + ")\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(plugins + "/gone.so"));
    EXPECT_EQ(file("shared.so"), "s");
    auto rec = installed();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].name, "other");
    EXPECT_EQ(rec[1].name, "p");
}

TEST_F(PkgContainers, OnlyAFinalNameEndingInQelIsAContainer) {
    // ".qel" elsewhere in the URL (as in the default server's host name) is a static server.
    setSources("qel " + url("/x.qel.d") + "\nqel " + url("/dl/plugins.qel?v=2") + "\n");
    srv.set("/x.qel.d/manifest.json", qel::testing::serverManifest({{"s", "1", {{"s.so", "S"}}}}));
    srv.set("/x.qel.d/plugins/s.so", "S");
    srv.set("/dl/plugins.qel?v=2", repo(""));
    ProcessResult r = qel({"install", "-y"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(file("s.so"), "S");
    EXPECT_EQ(file("libqel_p.so"), "PAYLOAD");
    EXPECT_EQ(installed().size(), 2u);
}

}  // namespace
