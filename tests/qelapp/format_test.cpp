// The packer's output against the layout read by hand: header, table, alignment, zero gaps,
// checksum, manifest text and index lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_bytes.h"
#include "qor/qelapp/qel_app.h"
#include "temp_dir.h"

namespace {

using qel::testing::TempDir;
using qelapp_test::checkLayout;
using qelapp_test::Layout;
using qelapp_test::readBytes;
using qor::qelapp::File;
using qor::qelapp::PackOptions;

// Makes an entry whose bytes are held in memory. source keeps its default, so nothing is read from
// disk.
File file(const std::string& path, const std::string& data, uint32_t mode = 0644) {
    return File{path, std::vector<uint8_t>(data.begin(), data.end()), mode};
}

// Packs into a temporary file and returns its layout as checked by hand. A failed pack is reported
// with EXPECT because ASSERT needs a function that returns void.
Layout packed(const std::vector<File>& files, const PackOptions& opt = {}) {
    TempDir tmp;
    std::string err;
    EXPECT_TRUE(qor::qelapp::pack(tmp.file("a.qel"), opt, files, err)) << err;
    return checkLayout(readBytes(tmp.file("a.qel")));
}

// Spells out the whole expected manifest, so order and spacing are checked too. tail is placed
// between "flutter" and "indexSection" and must bring its own leading comma. Arguments are
// inserted without escaping.
std::string manifestOf(const std::string& name, const std::string& platform,
                       const std::string& entry, const std::string& tail = "") {
    const bool qelb = platform == "qelb";
    return std::string("{\"kind\":\"") + (qelb ? "qelb-app" : "flutter-app") + "\",\"name\":\"" +
           name + "\",\"version\":\"0.1.0\",\"desc\":\"\",\"platform\":\"" + platform +
           "\",\"entry\":\"" + entry + "\",\"flutter\":" + (qelb ? "false" : "true") + tail +
           ",\"indexSection\":2,\"payloadSection\":1}\n";
}

// Checks the tests' own checksum first, since a shared mistake there would make the layout checks
// worthless. Zero bytes giving 0 fits a CRC that starts at zero and has no final inversion.
TEST(AppFormat, IndependentChecksumKnownAnswer) {
    EXPECT_EQ(qelapp_test::crcBitwise("abc"), 0x4E585630ADB2B002ull);
    EXPECT_EQ(qelapp_test::crcBitwise(std::string(16, '\0')), 0u);
}

// A file without bytes still gets its index line, with length 0, and becomes the entry as the sole
// file.
TEST(AppFormat, SingleEmptyFile) {
    const Layout l = packed({file("a", "")});
    EXPECT_EQ(l.index, "644 0 0 a\n");
    EXPECT_EQ(l.payload, "");
    EXPECT_EQ(l.manifest, manifestOf("app", "qelb", "a"));
}

// Every gap length after the manifest, 0 to 63 bytes, from names of growing length.
TEST(AppFormat, EveryManifestLengthAligns) {
    // Each step adds one byte to the manifest, so 64 steps meet every remainder modulo 64 once.
    // The manifest is 145 + k bytes long here, so k = 47 gives 192 + 192 = 384, a multiple of 64
    // with no gap.
    bool sawNoGap = false;
    for (size_t k = 1; k <= 64; ++k) {
        PackOptions opt;
        opt.name = std::string(k, 'n');
        const Layout l = packed({file("m.qelb", "QELB....")}, opt);
        EXPECT_EQ(l.manifest, manifestOf(opt.name, "qelb", "m.qelb"));
        EXPECT_EQ(l.payload, "QELB....");
        sawNoGap = sawNoGap || (192 + l.manifest.size()) % 64 == 0;
    }
    EXPECT_TRUE(sawNoGap);
}

TEST(AppFormat, IndexInPathOrderWithModesAndOffsets) {
    const Layout l =
        packed({file("zz/é.txt", "EEE"), file("my docs/read me.txt", "hello"), file("a/b", ""),
                file("a", "AB"), file("run", "#!", 0755), file("a b", "S")});
    // Paths sort by bytes, so "a b" comes before "a/b" because a space is lower than a slash. Each
    // offset is the sum of the lengths before it: the empty a/b takes no room, so it shares offset
    // 3 with the next file.
    EXPECT_EQ(l.index,
              "644 0 2 a\n"
              "644 2 1 a b\n"
              "644 3 0 a/b\n"
              "644 3 5 my docs/read me.txt\n"
              "755 8 2 run\n"
              "644 10 3 zz/é.txt\n");
    EXPECT_EQ(l.payload, "ABShello#!EEE");
    // No module: the first top-level executable starts the app.
    EXPECT_EQ(l.manifest, manifestOf("app", "qelb", "run"));
}

// An empty platform becomes "qelb". The comparison is exact, so "QELB" and "qelb " with a space
// count as other platforms and get the flutter-app kind. platformsJson goes in as raw JSON
// members.
TEST(AppFormat, ManifestKindsExtrasAndEscapes) {
    struct Case {
        std::string platform, extra, expected;
    };
    const std::vector<Case> cases = {
        {"qelb", "", manifestOf("app", "qelb", "x")},
        {"", "", manifestOf("app", "qelb", "x")},
        {"QELB", "", manifestOf("app", "QELB", "x")},
        {"qelb ", "", manifestOf("app", "qelb ", "x")},
        {"linux", "\"engine\":\"dart-kernel\",\"portable\":true",
         manifestOf("app", "linux", "x", ",\"engine\":\"dart-kernel\",\"portable\":true")},
    };
    for (const Case& c : cases) {
        PackOptions opt;
        opt.platform = c.platform;
        opt.platformsJson = c.extra;
        EXPECT_EQ(packed({file("x", "1")}, opt).manifest, c.expected) << c.platform;
    }

    PackOptions opt;
    opt.name = "\t\"\\\x01\x7f\xc3\xa9/";
    opt.version = "2";
    opt.desc = "l1\nl2\r\x1f";
    // No packed file has this path, and pack still writes it as given.
    opt.entry = "not/there";
    EXPECT_EQ(packed({file("x", "1")}, opt).manifest,
              "{\"kind\":\"qelb-app\",\"name\":\"\\t\\\"\\\\\\u0001\x7f\xc3\xa9/\","
              "\"version\":\"2\",\"desc\":\"l1\\nl2\\r\\u001f\",\"platform\":\"qelb\","
              "\"entry\":\"not/there\",\"flutter\":false,\"indexSection\":2,"
              "\"payloadSection\":1}\n");
}

TEST(AppFormat, EntryChosenByPackWhenNoneGiven) {
    struct Case {
        std::vector<File> files;
        std::string entry;
    };
    // A module beats an executable, but assembly text does not. A module below the top is chosen
    // here, where collect leaves the entry empty.
    const std::vector<Case> cases = {
        {{file("b.qelb", "1"), file("a.txt", "2"), file("tool", "3", 0755)}, "b.qelb"},
        {{file("b.qela", "1"), file("tool", "3", 0755)}, "tool"},
        {{file("sub/m.qelb", "1"), file("z.txt", "2")}, "sub/m.qelb"},
    };
    for (const Case& c : cases) {
        const Layout l = packed(c.files);
        EXPECT_NE(l.manifest.find("\"entry\":\"" + c.entry + "\""), std::string::npos)
            << l.manifest;
    }
}

}  // namespace
