// Installing plug-ins straight from container files: layout, checks, unsafe names, pruning.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install_run.h"
#include "pkg_env.h"
#include "pkg_fixtures.h"
#include "qor/pkg/package_manager.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::buildContainer;
using qel::testing::captureStdout;
using qel::testing::readText;

// Containers are built in memory, written to the temporary directory and installed into pluginDir;
// the tests then compare the return code, the captured output, the files and the records from
// loadInstalled().
class Containers : public qel::testing::PkgEnv {
  protected:
    // This override hides the base version, so it must call it explicitly before using the
    // directories.
    void SetUp() override {
        PkgEnv::SetUp();
        fs::create_directories(pluginDir);
    }
    // Writes outside pluginDir, so a container never counts as an installed file. EXPECT is used
    // because ASSERT would need a function returning void.
    std::string put(const std::string& name, const std::string& bytes) {
        const std::string p = tmp.file(name);
        EXPECT_TRUE(qor::pkg::writeFile(p, bytes));
        return p;
    }
    int install(const std::string& path, bool force = false,
                const std::vector<std::string>* names = nullptr,
                const std::string* origin = nullptr) {
        int rc = 0;
        // The return code leaves the lambda through rc, since captureStdout hands back the printed
        // text. lastOut holds the output of the latest call only.
        lastOut = captureStdout(
            [&] { rc = qor::pkg::installFromQelContainer(path, pluginDir, force, names, origin); });
        return rc;
    }
    std::string lastOut;
};

// Sections 1 and 2 are the first and second payload strings. The "bytes" field is optional: the
// first file declares 5, the length of "hello", and the second declares nothing.
TEST_F(Containers, PluginContainerInstallsAndRecords) {
    const std::string c =
        put("p.qel", buildContainer(2,
                                    R"({"kind":"plugin","name":"p","version":"1.0","desc":"d",
                                    "files":[{"name":"libqel_p.so","section":1,"bytes":5},
                                             {"name":"lib/x.dll","section":2}]})",
                                    {"hello", "dll!"}));
    ASSERT_EQ(install(c), 0);
    EXPECT_EQ(readText(pluginDir + "/libqel_p.so"), "hello");
    // The name contains a directory, which the install has to create below pluginDir.
    EXPECT_EQ(readText(pluginDir + "/lib/x.dll"), "dll!");
    EXPECT_NE(lastOut.find("installed p 1.0 (from " + c + ")"), std::string::npos);
    EXPECT_NE(lastOut.find("qel: " + c + ": 1 installed/updated, 0 failed (container plugin)"),
              std::string::npos);
    auto rec = qor::pkg::loadInstalled();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].origin, "qel://" + c);
    EXPECT_EQ(rec[0].files, (std::vector<std::string>{"libqel_p.so", "lib/x.dll"}));
    EXPECT_FALSE(fs::exists(pluginDir + "/libqel_p.so.tmp"));
}

// One bad file fails its whole package, but not its neighbours. evil has names that leave the
// directory, sec points at sections -1 and 2 while the one payload is section 1, and size declares
// 100 bytes for a section of 99. That gives three failures beside one success, and the call
// returns 1.
TEST_F(Containers, UnsafeAndBadEntriesAreRefused) {
    const std::string c = put("bad.qel", buildContainer(5,
                                                        R"({"kind":"repo","version":"2","plugins":[
            {"name":"evil","files":[{"name":"../escape.so","section":1},
                                    {"name":"/tmp/abs.so","section":1},
                                    {"name":"a\\..\\b.so","section":1},
                                    {"name":"ok.so","section":1}]},
            {"name":"sec","files":[{"name":"s1.so","section":-1},{"name":"s2.so","section":2}]},
            {"name":"size","files":[{"name":"z.so","section":1,"bytes":100}]},
            {"name":"good","files":[{"name":"g.so","section":1,"bytes":99}]}],
            "configs":[{"name":"cfg.json","section":1}]})",
                                                        {std::string(99, 'x')}));
    EXPECT_EQ(install(c), 1);
    EXPECT_FALSE(fs::exists(tmp.file("escape.so")));
    EXPECT_FALSE(fs::exists(qelDir + "/escape.so"));
    // This path catches an absolute name that was merely appended to pluginDir.
    EXPECT_FALSE(fs::exists(pluginDir + "/tmp/abs.so"));
    EXPECT_FALSE(fs::exists(pluginDir + "/s1.so"));
    EXPECT_FALSE(fs::exists(pluginDir + "/s2.so"));
    EXPECT_FALSE(fs::exists(pluginDir + "/z.so"));
    // Entries under "configs" go to qelDir rather than to the plug-in directory.
    EXPECT_EQ(readText(qelDir + "/cfg.json"), std::string(99, 'x'));
    EXPECT_EQ(readText(pluginDir + "/g.so"), std::string(99, 'x'));
    auto rec = qor::pkg::loadInstalled();
    ASSERT_EQ(rec.size(), 1u);  // only the plug-in without faults
    EXPECT_EQ(rec[0].name, "good");
    EXPECT_EQ(rec[0].version, "2");  // the root's version
    EXPECT_NE(lastOut.find("1 installed/updated, 3 failed (container repo)"), std::string::npos);
}

// Return code 2 covers containers of the wrong type, data that is no container, and a selection
// that matches nothing. An unknown manifest kind or an empty plug-in list gives 1.
TEST_F(Containers, WrongKindsAndNamesMatchingNothing) {
    const std::string manifest = R"({"kind":"plugin","name":"p","files":[]})";
    EXPECT_EQ(install(put("app.qel", buildContainer(6, manifest, {}))), 2);
    EXPECT_EQ(install(put("model.qel", buildContainer(1, manifest, {}))), 2);
    EXPECT_EQ(install(put("junk.qel", "not a container at all, just text............")), 2);
    // Checked before the later calls: the refused inputs must not even create the record file.
    EXPECT_FALSE(fs::exists(qelDir + "/installed.json"));
    EXPECT_EQ(install(put("k.qel", buildContainer(5, R"({"kind":"other"})", {}))), 1);
    EXPECT_EQ(install(put("e.qel", buildContainer(5, R"({"kind":"repo","plugins":[]})", {}))), 1);
    const std::vector<std::string> none = {"q"};
    EXPECT_EQ(install(put("p.qel", buildContainer(5, manifest, {})), false, &none), 2);
    EXPECT_NE(lastOut.find("skip p (not selected)"), std::string::npos);
}

// The section should hold 5000 bytes but the last 100 are cut off. The call has to fail with the
// old t.so intact and no temporary file left, even with force set.
TEST_F(Containers, ShortSectionNeverDamagesTheInstalledFile) {
    ASSERT_TRUE(qor::pkg::writeFile(pluginDir + "/t.so", "old good bytes"));
    std::string c =
        buildContainer(2, R"({"kind":"plugin","name":"t","files":[{"name":"t.so","section":1}]})",
                       {std::string(5000, 'n')});
    c.resize(c.size() - 100);  // the table promises more than the file holds
    EXPECT_EQ(install(put("t.qel", c), true), 1);
    EXPECT_EQ(readText(pluginDir + "/t.so"), "old good bytes");
    EXPECT_FALSE(fs::exists(pluginDir + "/t.so.tmp"));
}

// Pruning goes by origin: a package recorded from this container's origin but no longer in it is
// removed, while packages from other origins stay.
TEST_F(Containers, RepoPrunesWhatItNoLongerProvides) {
    const std::string origin = "qel://http://h/plugins.qel";
    qor::pkg::saveInstalled({{"b", "1", "elsewhere", "", {"other.so"}}});
    ASSERT_TRUE(qor::pkg::writeFile(pluginDir + "/other.so", "o"));
    const std::string two = put("two.qel", buildContainer(5, R"({"kind":"repo","plugins":[
            {"name":"a","files":[{"name":"a.so","section":1}]},
            {"name":"b","files":[{"name":"b.so","section":1}]}]})",
                                                          {"AA"}));
    ASSERT_EQ(install(two, false, nullptr, &origin), 0);
    // Makes the later check meaningful, since b.so has to exist before its removal can be shown.
    ASSERT_TRUE(fs::exists(pluginDir + "/b.so"));
    auto rec = qor::pkg::loadInstalled();
    ASSERT_EQ(rec.size(), 2u);  // b from elsewhere was replaced by the container's b
    EXPECT_EQ(rec[0].origin, origin);

    // c comes from another origin and lists other.so, so both must survive the install of the
    // smaller container, which drops b.
    qor::pkg::saveInstalled({rec[0], rec[1], {"c", "1", "elsewhere", "", {"other.so"}}});
    const std::string one = put("one.qel", buildContainer(5, R"({"kind":"repo","plugins":[
            {"name":"a","files":[{"name":"a.so","section":1}]}]})",
                                                          {"AA"}));
    ASSERT_EQ(install(one, false, nullptr, &origin), 0);
    rec = qor::pkg::loadInstalled();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].name, "a");
    EXPECT_EQ(rec[1].name, "c");
    EXPECT_FALSE(fs::exists(pluginDir + "/b.so"));
    EXPECT_TRUE(fs::exists(pluginDir + "/other.so"));
}

// "HELLO" and "hello" are both 5 bytes long, so a check by size alone would keep the wrong file.
TEST_F(Containers, PresentMeansTheSameBytesNotTheSameSize) {
    ASSERT_TRUE(qor::pkg::writeFile(pluginDir + "/libqel_p.so", "HELLO"));  // same size
    const std::string c = put(
        "p.qel",
        buildContainer(
            2,
            R"({"kind":"plugin","name":"p","files":[{"name":"libqel_p.so","section":1,"bytes":5}]})",
            {"hello"}));
    ASSERT_EQ(install(c), 0);
    EXPECT_EQ(readText(pluginDir + "/libqel_p.so"), "hello");
    ASSERT_EQ(install(c), 0);  // now it is current: nothing to copy, still recorded
    EXPECT_EQ(qor::pkg::loadInstalled().size(), 1u);
}

// gone has the container's origin and is not offered any more, so its record and gone.so are
// removed. shared.so is also listed by other and therefore stays.
TEST_F(Containers, PruneKeepsFilesAnotherPackageLists) {
    const std::string origin = "qel://http://h/plugins.qel";
    qor::pkg::saveInstalled({{"other", "1", "http://s", "", {"shared.so"}},
                             {"gone", "1", origin, "", {"gone.so", "shared.so"}}});
    for (const char* f : {"shared.so", "gone.so"})
        ASSERT_TRUE(qor::pkg::writeFile(pluginDir + "/" + f, "x"));
    const std::string c = put("r.qel", buildContainer(5, R"({"kind":"repo","plugins":[
            {"name":"kept","files":[{"name":"kept.so","section":1}]}]})",
                                                      {"K"}));
    ASSERT_EQ(install(c, false, nullptr, &origin), 0);
    EXPECT_FALSE(fs::exists(pluginDir + "/gone.so"));
    EXPECT_EQ(readText(pluginDir + "/shared.so"), "x");
    auto rec = qor::pkg::loadInstalled();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].name, "other");
    EXPECT_EQ(rec[1].name, "kept");
}

// A config name must be a plain file name. Refused are empty and dot names, anything with a slash,
// backslash or control character, names of the package manager's own files and directories, and
// library names, including versioned ones such as libz.so.1.
TEST(ContainerConfigs, NamesThatMayBeWritten) {
    std::string why;
    for (const char* ok : {"theme.json", "settings.toml", ".prefs", "models.list"})
        EXPECT_TRUE(qor::pkg::configNameAllowed(ok, why)) << ok;
    for (const char* bad :
         {"", ".", "..", "../x.json", "/etc/passwd", "plugin/libqel_x.so", "a\\b", "a\x1b.json",
          "sources.list", "installed.json", "installed.json.Ab12Cd", "sources.json", "cache",
          "plugin", "libqel_x.so", "helper.dll", "libz.so.1"}) {
        // Cleared for each name, so that a reason left by the previous one cannot satisfy the
        // check below.
        why.clear();
        EXPECT_FALSE(qor::pkg::configNameAllowed(bad, why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

// The cache name is the last part of the URL without its query, so "dl?id=7" gives "dl". An empty
// last part or ".." falls back to container.qel.
TEST_F(Containers, CachePaths) {
    const std::string cache = home + "/.qel/cache/";
    EXPECT_EQ(qor::pkg::qelCachePathFor("http://h/x/plugins.qel"), cache + "plugins.qel");
    EXPECT_EQ(qor::pkg::qelCachePathFor("http://h/dl?id=7"), cache + "dl");
    EXPECT_EQ(qor::pkg::qelCachePathFor("http://h/dir/"), cache + "container.qel");
    EXPECT_EQ(qor::pkg::qelCachePathFor("http://h/.."), cache + "container.qel");
    EXPECT_TRUE(fs::is_directory(cache));
}

// containerOffer reports what a container holds for one package without installing it. A package
// without a version takes the root's, so b is offered as 3.
TEST_F(Containers, OfferListsVersionAndSectionDigests) {
    const std::string c = put("o.qel", buildContainer(5, R"({"kind":"repo","version":"3","plugins":[
            {"name":"a","version":"1.5","files":[{"name":"a.so","section":1}]},
            {"name":"b","files":[{"name":"b.so","section":1}]}]})",
                                                      {"AA"}));
    qor::pkg::ContainerOffer offer;
    std::string err;
    ASSERT_EQ(qor::pkg::containerOffer(c, "a", offer, err), 0);
    EXPECT_EQ(offer.version, "1.5");
    ASSERT_EQ(offer.files.size(), 1u);
    // The digest is taken over the section's bytes, which lets a caller compare it with an
    // installed file.
    EXPECT_EQ(offer.files[0].sha256, qor::pkg::bytesSha("AA"));
    ASSERT_EQ(qor::pkg::containerOffer(c, "b", offer, err), 0);
    EXPECT_EQ(offer.version, "3");
    // A package the container does not hold gives 2, a container that cannot be read gives 1.
    EXPECT_EQ(qor::pkg::containerOffer(c, "zz", offer, err), 2);
    EXPECT_EQ(qor::pkg::containerOffer(tmp.file("missing.qel"), "a", offer, err), 1);
}

// A container read from memory (as a fetched one) and the same bytes read from their file (as a
// local one) give the same records, also when a section lies about where its bytes are: one
// beyond the end of the data is refused by both.
TEST_F(Containers, MemoryAndFileReadsAgreeOnSectionBounds) {
    const std::string manifest =
        R"({"kind":"plugin","name":"p","files":[{"name":"libqel_p.so","section":1}]})";
    const std::string good = buildContainer(2, manifest, {"hello"});
    // The payload is the last thing in the container, so "hello" starts at end - 5.
    const uint64_t end = good.size();
    // An offset equal to the end is valid for an empty section, while end - 5 with size 6 stops
    // one byte too late. In the last case offset plus size wraps: 64 + (UINT64_MAX - 10) becomes
    // 53, which looks in range unless the size is compared with the space that remains.
    struct Case {
        const char* name;
        uint64_t offset, size;
        bool accepted;
    } cases[] = {
        {"in place", end - 5, 5, true},
        {"empty at the very end", end, 0, true},
        {"empty beyond the end", end + 33, 0, false},
        {"running past the end", end - 5, 6, false},
        {"offset past any file", uint64_t(1) << 63, 0, false},
        {"size wrapping around", 64, UINT64_MAX - 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        for (int i = 0; i < 8; ++i) {
            // Patches the table entry of section 1. The table starts at byte 64 with entries of 24
            // bytes, so skipping entry 0 leads to 88; the offset lies 8 bytes in (96 to 103) and
            // the size 16 bytes in (104 to 111), both with the lowest byte first.
            bytes[64 + 24 + 8 + i] = char(c.offset >> (8 * i));
            bytes[64 + 24 + 16 + i] = char(c.size >> (8 * i));
        }
        const std::string path = put("bounds.qel", bytes);
        // Both blobs carry the same path. With data set the bytes come from memory, without it
        // from the file, so that is the one difference between the two reads.
        auto inMemory = std::make_shared<qor::pkg::ContainerBlob>();
        inMemory->path = path;
        inMemory->data = std::make_shared<const std::string>(bytes);
        auto onDisk = std::make_shared<qor::pkg::ContainerBlob>();
        onDisk->path = path;
        qor::pkg::Gathered fromMemory, fromFile;
        std::string outMemory, outFile;
        // Starts at a value other than the expected 0, so a call that never ran would be noticed.
        int rcMemory = -1, rcFile = -1;
        outMemory = captureStdout([&] {
            rcMemory =
                qor::pkg::readContainer(inMemory, "m", nullptr, false, pluginDir, fromMemory);
        });
        outFile = captureStdout([&] {
            rcFile = qor::pkg::readContainer(onDisk, "m", nullptr, false, pluginDir, fromFile);
        });
        // A refused section does not fail the read: the call still returns 0, and the refusal
        // shows in the container's counter and in the missing package.
        ASSERT_EQ(rcMemory, 0);
        ASSERT_EQ(rcFile, 0);
        for (const qor::pkg::Gathered* g : {&fromMemory, &fromFile}) {
            ASSERT_EQ(g->containers.size(), 1u);
            EXPECT_EQ(g->agg.size(), c.accepted ? 1u : 0u);
            EXPECT_EQ(g->containers[0].refused, c.accepted ? 0u : 1u);
        }
        // Refused cases leave agg empty, so the first element may be accessed only here.
        if (c.accepted) {
            const qor::pkg::PlanItem &a = fromMemory.agg[0].files[0], &b = fromFile.agg[0].files[0];
            EXPECT_EQ(a.offset, b.offset);
            EXPECT_EQ(a.size, b.size);
            EXPECT_EQ(a.sha256, b.sha256);
        }
    }
}

}  // namespace
