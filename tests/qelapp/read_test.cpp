// Reading app containers: what pack wrote comes back, and hand-made containers that are short,
// malformed or hostile are refused with the reader's messages or have their bad lines skipped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_bytes.h"
#include "qor/qelapp/qel_app.h"
#include "temp_dir.h"

namespace {

using qel::testing::TempDir;
using qelapp_test::appContainer;
using qelapp_test::container;
using qelapp_test::Section;
using qor::qelapp::File;

// Writes container bytes to a temporary directory, reads them back with the app reader and
// compares what comes out. One test goes through pack first; the others build the bytes with the
// container helpers, sometimes patching a field afterwards. Most cases pair their bytes with an
// Outcome, made by fails or reads, and hand both to expectRead, which does the reading and
// comparing. Cases that need file modes, refused paths or a path that is no container call the
// reader directly.
std::string text(const File& f) {
    return std::string(f.data.begin(), f.data.end());
}

TEST(AppRead, ReadsBackWhatPackWrote) {
    TempDir tmp;
    const std::vector<File> files = {
        {"z/ü ß.txt", {'u', 't', 'f'}, 0644},
        {"my docs/read me.txt", {'h', 'i'}, 0644},
        {"empty", {}, 0644},
        {"bin/run", {'#', '!'}, 0755},
        {"a/b/c/deep", {'d'}, 0644},
    };
    qor::qelapp::PackOptions opt;
    opt.name = "demo";
    std::string err;
    ASSERT_TRUE(qor::qelapp::pack(tmp.file("a.qel"), opt, files, err)) << err;
    std::string manifest;
    std::vector<File> back;
    ASSERT_TRUE(qor::qelapp::read(tmp.file("a.qel"), manifest, back, err)) << err;
    // Only the first 35 characters are pinned, up to the start of the key after the name, so the
    // rest of the manifest may change without breaking this test.
    EXPECT_EQ(manifest.substr(0, 35), "{\"kind\":\"qelb-app\",\"name\":\"demo\",\"v");
    EXPECT_EQ(manifest.back(), '\n');
    ASSERT_EQ(back.size(), 5u);
    // Entries come back sorted by path, although the files were handed to pack in the opposite
    // order. That is why each one is looked up by path below and not by position.
    const char* order[] = {"a/b/c/deep", "bin/run", "empty", "my docs/read me.txt", "z/ü ß.txt"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(back[i].path, order[i]);
        const auto it = std::find_if(files.begin(), files.end(),
                                     [&](const File& f) { return f.path == back[i].path; });
        // Stops the test before the iterator is dereferenced if a path came back altered.
        ASSERT_NE(it, files.end());
        EXPECT_EQ(back[i].data, it->data) << back[i].path;
        EXPECT_EQ(back[i].mode, it->mode) << back[i].path;
    }
}

// What one read should give. With ok false only err is compared, so entries and manifest then
// carry no meaning.
struct Outcome {
    bool ok;
    std::string err;                   // with ok false; "@" stands for the container's path
    std::vector<std::string> entries;  // path=content, with ok true
    std::string manifest;              // what manifest holds afterwards (it starts as "kept")
};

Outcome fails(const std::string& err) {
    return Outcome{false, err, {}, ""};
}

// The default manifest is the one most cases pack, so a case names it only when it expects
// something else.
Outcome reads(const std::vector<std::string>& entries, const std::string& manifest = "{}\n") {
    return Outcome{true, "", entries, manifest};
}

// Runs one case. The ASSERT inside ends only this helper, so a failing case does not stop the
// calling test from trying its remaining cases; `what` tells them apart in the output.
void expectRead(const char* what, const std::string& bytes, const Outcome& want) {
    TempDir tmp;
    const std::string path = tmp.file("c.qel");
    qelapp_test::writeBytes(path, bytes);
    // The manifest starts with a marker, so a read that succeeds without setting it can be told
    // from one that stored an empty manifest.
    std::string manifest = "kept", err;
    std::vector<File> files;
    const bool ok = qor::qelapp::read(path, manifest, files, err);
    ASSERT_EQ(ok, want.ok) << what << ": " << err;
    if (!ok) {
        std::string expected = want.err;
        // The path differs on each run, so the expected text holds "@" in its place. Messages
        // without "@" are compared as they stand.
        if (const size_t at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, path);
        EXPECT_EQ(err, expected) << what;
        return;
    }
    std::vector<std::string> got;
    for (const File& f : files) got.push_back(f.path + "=" + text(f));
    EXPECT_EQ(got, want.entries) << what;
    EXPECT_EQ(manifest, want.manifest) << what;
}

TEST(AppRead, HeaderAndTableChecks) {
    const std::string good = appContainer("{}\n", "abc", "644 0 3 a\n");
    std::string badMagic = good;
    badMagic[3] = '3';
    // Patches the four-byte section count at offset 12 in a copy, leaving the table itself as it
    // was.
    auto withCount = [&](uint32_t n) {
        std::string b = good;
        qelapp_test::putLe(b, 12, n, 4);
        return b;
    };
    const std::string model = container({{1, "meta"}, {2, "tok"}, {4, "idx"}, {5, "w"}, {7, "t"}});
    // Large enough that adding an offset overflows 64 bits: 64 + huge comes to 53 and 128 + huge
    // to 117, which would look like ends inside the file if the bounds check simply added them.
    const uint64_t huge = UINT64_MAX - 10;
    expectRead("63 bytes", good.substr(0, 63), fails("cannot read @"));
    expectRead("bad magic", badMagic, fails("not a QEL container"));
    expectRead("no sections", withCount(0), fails("bad section count"));
    expectRead("65537 sections", withCount(65537), fails("bad section count"));
    // 65536 is the largest count accepted, so this case gets past the count check and fails only
    // because the file has no room for such a table.
    expectRead("65536 sections, short table", withCount(65536), fails("truncated section table"));
    expectRead("model container", model, fails("not an app container (no AppPayload/AppIndex)"));
    expectRead("no index", container({{13, "{}"}, {14, "abc"}}),
               fails("not an app container (no AppPayload/AppIndex)"));
    expectRead("payload past the end", container({{13, "m"}, {14, "", 4096, 1}, {15, "\n"}}),
               fails("section out of bounds"));
    expectRead("payload size wraps", container({{13, "m"}, {14, "", 64, huge}, {15, "\n"}}),
               fails("section out of bounds"));
    expectRead("index size wraps", container({{13, "m"}, {14, "x"}, {15, "", 128, huge}}),
               fails("section out of bounds"));
    // Unlike the payload and index, a manifest out of bounds does not fail the read: the entries
    // still arrive and the caller's string keeps its old value.
    expectRead("manifest past the end is ignored",
               container({{13, "", huge, 2}, {14, "abc"}, {15, "644 0 3 a\n"}}),
               reads({"a=abc"}, "kept"));
    // Sections 14 and 15 each appear twice. Pairing the last of both gives bytes 0 to 5 of "newer"
    // under y; the earlier index would have produced an entry x.
    expectRead(
        "last payload and index entries count",
        container(
            {{14, "old"}, {15, "644 0 3 x\n"}, {13, "M\n"}, {14, "newer"}, {15, "644 0 5 y\n"}}),
        reads({"y=newer"}, "M\n"));
    std::string badCrc = good;
    badCrc[60] ^= 0x55;
    expectRead("wrong checksum still reads", badCrc, reads({"a=abc"}));
    TempDir tmp;
    std::string manifest, err;
    std::vector<File> files;
    EXPECT_FALSE(qor::qelapp::read(tmp.file("missing.qel"), manifest, files, err));
    EXPECT_EQ(err, "cannot read " + tmp.file("missing.qel"));
    // A directory gives the same message as a missing file.
    EXPECT_FALSE(qor::qelapp::read(tmp.path(), manifest, files, err));
    EXPECT_EQ(err, "cannot read " + tmp.path());
}

TEST(AppRead, IndexLines) {
    const std::string payload = "abcdefghijkl";  // 12 bytes
    auto index = [&](const std::string& lines) { return appContainer("{}\n", payload, lines); };
    struct Case {
        const char* what;
        std::string lines;
        Outcome want;
    };
    // The numbers are chosen at the edges of the 12-byte payload. Offset 12 with size 0 is still
    // inside, while offset 18446744073709551615 plus 2 would wrap to 1 and must not pass. In the
    // overlap case each entry fits alone, but together they claim 13 bytes. Malformed lines are
    // skipped, whereas an entry out of bounds fails the whole read, even after good entries.
    const std::vector<Case> cases = {
        // An index cut short is refused, not read as the lines before the cut.
        {"no final line feed", "644 0 3 a\n755 3 2 b c",
         fails("the index of @ is cut short (no line feed after its last line)")},
        {"final line feed", "644 0 3 a\n755 3 2 b c\n", reads({"a=abc", "b c=de"})},
        {"no line feed at all", "644 0 3 a",
         fails("the index of @ is cut short (no line feed after its last line)")},
        {"short and empty lines", "\n644 0 1\n644 0 1 \n644\n644 0\n644 0 \n644 0 1 ok\n",
         reads({"ok=a"})},
        {"digits as strtoull reads them", "644 x 2y z\n", reads({"z=ab"})},
        {"offset 12, size 0", "644 12 0 end\n", reads({"end="})},
        {"entry past the payload", "644 0 1 a\n644 5 10 far\n", fails("entry out of bounds: far")},
        {"offset that would wrap", "644 18446744073709551615 2 w\n",
         fails("entry out of bounds: w")},
        {"size that would wrap", "644 2 18446744073709551615 w\n", fails("entry out of bounds: w")},
        {"entries claiming more than the payload", "644 0 12 a\n644 0 1 b\n",
         fails("entries overlap in the payload: b")},
    };
    for (const Case& c : cases) expectRead(c.what, index(c.lines), c.want);
}

// A leading zero makes no difference, and a mode without octal digits reads as 0 instead of
// dropping the entry.
TEST(AppRead, ModesParseAsOctal) {
    TempDir tmp;
    qelapp_test::writeBytes(tmp.file("c.qel"),
                            appContainer("{}\n", "abc", "0755 0 1 a\n755 1 1 b\nrw 2 1 c\n"));
    std::string manifest, err;
    std::vector<File> files;
    ASSERT_TRUE(qor::qelapp::read(tmp.file("c.qel"), manifest, files, err)) << err;
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].mode, 0755u);
    EXPECT_EQ(files[1].mode, 0755u);
    EXPECT_EQ(files[2].mode, 0u);
}

// Entry paths that could land outside the directory they are extracted into, or mean something
// else on another system, are skipped without a message; the rest of the index still reads.
TEST(AppRead, UnsafePathsAreSkipped) {
    // Two dots in a row are refused anywhere, even inside a name such as x..y, and so are
    // backslashes, colons, empty path parts and control characters. Bytes above 0x7f stay allowed,
    // as the accepted "ok/é name" shows.
    const std::vector<std::string> bad = {
        "../x", "a/../b", "..", "/etc/x", "\\x",   "C:x", "x..y",   "a\\b",  "a//b",
        "a/",   "/",      "./", "a\x01",  "a\x7f", "\r",  "tab\tx", "c:\\w", "a/b/../../c",
    };
    std::string lines;
    // Each line claims the payload's single byte, 19 claims in all. The read still succeeds, so
    // skipped entries do not count towards the overlap check.
    for (const std::string& p : bad) lines += "644 0 1 " + p + "\n";
    lines += "644 0 1 ok/é name\n";
    expectRead("hostile index", appContainer("{}\n", "z", lines), reads({"ok/é name=z"}));
    for (const std::string& p : bad) EXPECT_FALSE(qor::qelapp::safeEntryPath(p)) << p;
    // Asked for, the refused paths come back in index order.
    TempDir tmp;
    qelapp_test::writeBytes(tmp.file("c.qel"), appContainer("{}\n", "z", lines));
    std::string manifest, err;
    std::vector<File> files;
    std::vector<std::string> refused;
    ASSERT_TRUE(qor::qelapp::read(tmp.file("c.qel"), manifest, files, err, &refused)) << err;
    EXPECT_EQ(refused, bad);
    EXPECT_TRUE(qor::qelapp::safeEntryPath("a.b/.c/d e"));
}

}  // namespace
