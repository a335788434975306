// Collecting an app directory (skipped names, platform and entry detection, links, modes) and
// the packer's refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_bytes.h"
#include "qor/qelapp/qel_app.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::TempDir;
using qor::qelapp::File;
using qor::qelapp::PackOptions;

// Writes one fixture file below root, making its parent directories first. The mode goes on with a
// separate chmod because the permissions of a newly created file are cut by the umask, and the
// tests compare exact bits such as 0750.
void put(const std::string& root, const std::string& rel, const std::string& data,
         mode_t mode = 0644) {
    const fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    qelapp_test::writeBytes(p.string(), data);
    chmod(p.c_str(), mode);
}

// What an entry will hold: its data, or the bytes of the file it is taken from.
std::string content(const File& f) {
    // An empty source means the bytes are in data. Otherwise they are read back from disk in
    // binary mode, through a link if source names one.
    if (f.source.empty()) return std::string(f.data.begin(), f.data.end());
    std::ifstream in(f.source, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> paths(const std::vector<File>& files) {
    std::vector<std::string> out;
    for (const File& f : files) out.push_back(f.path);
    return out;
}

// Checks what collect fills in when neither platform nor entry is given, from names, places and
// mode bits.
TEST(AppCollect, PlatformAndEntryDetection) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, mode_t>> files;
        std::string platform, entry;
    };
    // Several rows differ in one detail. b.exe is created before a.exe, yet a.exe is the entry, so
    // creation order does not decide. A page with an ordinary script stays "qelb", while the two
    // Flutter scripts beside it make it "web". In the Linux bundle lib/libapp.so is executable but
    // not at the top and README is at the top but not executable, which leaves myapp. A module
    // below the top gives no entry here.
    const std::vector<Case> cases = {
        {"exe and module", {{"main.qelb", 0644}, {"app.exe", 0644}}, "windows", "main.qelb"},
        {"two executables", {{"b.exe", 0644}, {"a.exe", 0644}}, "windows", "a.exe"},
        {"web",
         {{"index.html", 0644}, {"flutter_bootstrap.js", 0644}, {"main.dart.js", 0644}},
         "web",
         "index.html"},
        {"page alone", {{"index.html", 0644}, {"x.js", 0644}}, "qelb", "index.html"},
        {"page and desktop assets",
         {{"index.html", 0644}, {"data/flutter_assets/a", 0644}},
         "linux",
         "index.html"},
        {"linux bundle",
         {{"data/flutter_assets/AssetManifest.json", 0644},
          {"lib/libapp.so", 0755},
          {"README", 0644},
          {"myapp", 0755}},
         "linux",
         "myapp"},
        {"assembly text and module", {{"b.qela", 0644}, {"c.qelb", 0644}}, "qelb", "b.qela"},
        {"module only below the top", {{"sub/m.qelb", 0644}, {"sub/x", 0644}}, "qelb", ""},
        {"top-level executable", {{"a.txt", 0644}, {"tool", 0700}}, "qelb", "tool"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        // Each file holds its own relative path as text, so main.qelb is no real module and the
        // expected results cannot depend on contents.
        for (const auto& [rel, mode] : c.files) put(tmp.path(), rel, rel, mode);
        std::vector<File> files;
        // Fresh options for each tree, because a platform or entry found for one case would count
        // as given in the next.
        PackOptions opt;
        std::string err;
        ASSERT_TRUE(qor::qelapp::collect(tmp.path(), files, opt, err)) << c.what << ": " << err;
        EXPECT_EQ(opt.platform, c.platform) << c.what;
        EXPECT_EQ(opt.entry, c.entry) << c.what;
        // None of these names is on the skip list, so every file put in has to come out.
        EXPECT_EQ(files.size(), c.files.size()) << c.what;
        EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                                   [](const File& a, const File& b) { return a.path < b.path; }));
    }
}

// Values set by the caller survive collect, even an entry that names no file in the tree. The
// second half fixes the platform to "web" and lets collect choose the entry alone.
TEST(AppCollect, GivenOptionsStayAndWebEntryFollowsPlatform) {
    TempDir tmp;
    put(tmp.path(), "main.qelb", "m");
    put(tmp.path(), "index.html", "h");
    std::vector<File> files;
    PackOptions opt;
    opt.platform = "android";
    opt.entry = "nowhere";
    std::string err;
    ASSERT_TRUE(qor::qelapp::collect(tmp.path(), files, opt, err));
    EXPECT_EQ(opt.platform, "android");
    EXPECT_EQ(opt.entry, "nowhere");

    files.clear();
    PackOptions web;
    web.platform = "web";
    // With the platform given as "web", this executable is passed over in both calls below: first
    // for the module, then for the page.
    put(tmp.path(), "a.exe", "e");
    ASSERT_TRUE(qor::qelapp::collect(tmp.path(), files, web, err));
    EXPECT_EQ(web.entry, "main.qelb");  // a module wins over the page
    std::filesystem::remove(tmp.file("main.qelb"));
    files.clear();
    // The previous call stored "main.qelb" here. Left in place it would be kept as a given entry,
    // although the file has just been removed.
    web.entry.clear();
    ASSERT_TRUE(qor::qelapp::collect(tmp.path(), files, web, err));
    EXPECT_EQ(web.entry, "index.html");
}

// Skipping goes by name at any depth: .git and node_modules at the top, .dart_tool below src. It
// also covers a plain file, since a/.gradle is no directory here.
TEST(AppCollect, SkipsToolDirectoriesAndKeepsContentAndModes) {
    TempDir tmp;
    put(tmp.path(), ".git/config", "x");
    put(tmp.path(), "node_modules/x/y.js", "x");
    put(tmp.path(), "src/.dart_tool/z", "x");
    put(tmp.path(), "a/.gradle", "x");
    put(tmp.path(), "a/keep", "kept");
    put(tmp.path(), "bin/run", "#!", 0750);
    put(tmp.path(), "empty", "");
    std::vector<File> files;
    PackOptions opt;
    std::string err;
    ASSERT_TRUE(qor::qelapp::collect(tmp.path(), files, opt, err)) << err;
    // This has to be an ASSERT, because the checks below index files[0] to files[2] and rely on
    // this order.
    ASSERT_EQ(paths(files), (std::vector<std::string>{"a/keep", "bin/run", "empty"}));
    EXPECT_EQ(content(files[0]), "kept");
    EXPECT_EQ(files[0].size(), 4u);
    EXPECT_EQ(files[0].mode, 0644u);
    EXPECT_EQ(files[1].mode, 0750u);
    EXPECT_EQ(files[2].size(), 0u);
    EXPECT_EQ(content(files[2]), "");
    // collect records where the bytes are and leaves data empty, so a large app is not loaded at
    // once. The content checks above therefore went through source.
    for (const File& f : files) EXPECT_TRUE(f.data.empty()) << "held in memory: " << f.path;
}

// A link to a file packs under the link's own name with the file's content (a library's
// versioned name and its plain name both arrive); a link to a directory is not walked.
TEST(AppCollect, LinksKeepTheirOwnNames) {
    TempDir tmp, outside;
    put(tmp.path(), "lib/libapp.so.1", "ELF");
    // The relative target is resolved from the link's own directory, lib/, not from the working
    // directory.
    fs::create_symlink("libapp.so.1", tmp.file("lib/libapp.so"));
    put(outside.path(), "shared.txt", "far");
    fs::create_symlink(outside.file("shared.txt"), tmp.file("shared.txt"));
    // The linked directory contains shared.txt, so walking it would add linkdir/shared.txt to the
    // list below.
    fs::create_directory_symlink(outside.path(), tmp.file("linkdir"));
    std::vector<File> files;
    PackOptions opt;
    std::string err;
    ASSERT_TRUE(qor::qelapp::collect(tmp.path(), files, opt, err)) << err;
    ASSERT_EQ(paths(files),
              (std::vector<std::string>{"lib/libapp.so", "lib/libapp.so.1", "shared.txt"}));
    EXPECT_EQ(content(files[0]), "ELF");
    EXPECT_EQ(content(files[2]), "far");
}

// A missing path and a plain file give the same message. A directory whose whole content is
// skipped, here just .git/HEAD, fails as one without files.
TEST(AppCollect, Failures) {
    TempDir tmp;
    std::vector<File> files;
    PackOptions opt;
    std::string err;
    EXPECT_FALSE(qor::qelapp::collect(tmp.file("none"), files, opt, err));
    EXPECT_EQ(err, "'" + tmp.file("none") + "' is not a directory");
    put(tmp.path(), "f", "x");
    EXPECT_FALSE(qor::qelapp::collect(tmp.file("f"), files, opt, err));
    EXPECT_EQ(err, "'" + tmp.file("f") + "' is not a directory");
    fs::create_directories(tmp.file("d/.git"));
    put(tmp.path(), "d/.git/HEAD", "x");
    EXPECT_FALSE(qor::qelapp::collect(tmp.file("d"), files, opt, err));
    EXPECT_EQ(err, "no files under '" + tmp.file("d") + "'");
}

// The name comes from the last path component. With a trailing slash it is "app", the same name
// pack uses when none is given.
TEST(AppPackDirectory, NamesTheAppAfterTheDirectory) {
    TempDir tmp;
    put(tmp.path(), "apps/demo/main.qelb", "m");
    for (const auto& [dir, name] : std::vector<std::pair<std::string, std::string>>{
             {tmp.file("apps/demo"), "demo"}, {tmp.file("apps/demo/"), "app"}}) {
        std::string err;
        ASSERT_TRUE(qor::qelapp::packDirectory(dir, tmp.file("o.qel"), {}, err)) << err;
        const std::string m =
            qelapp_test::checkLayout(qelapp_test::readBytes(tmp.file("o.qel"))).manifest;
        // The closing quote belongs to the search text, so a longer name that merely starts with
        // the expected one does not match.
        EXPECT_NE(m.find("\"name\":\"" + name + "\""), std::string::npos) << dir << ": " << m;
    }
}

TEST(AppPack, Refusals) {
    TempDir tmp;
    std::string err;
    EXPECT_FALSE(qor::qelapp::pack(tmp.file("o.qel"), {}, {}, err));
    EXPECT_EQ(err, "no files to pack");
    // The fields are path, data and mode. The byte is held in memory, so the failures below come
    // from the output path and not from reading an input.
    const std::vector<File> one = {File{"a", {'x'}, 0644}};
    EXPECT_FALSE(qor::qelapp::pack(tmp.file("no/such/o.qel"), {}, one, err));
    EXPECT_EQ(err, "cannot create " + tmp.file("no/such/o.qel"));
    // A full disk: every write to this device fails.
    EXPECT_FALSE(qor::qelapp::pack("/dev/full", {}, one, err));
    EXPECT_EQ(err, "write failed for /dev/full");

    // Paths that the reader would drop, or that would break the index, are refused before
    // anything is written.
    for (const std::string& bad :
         std::vector<std::string>{"../x", "a/../b", "/etc/x", "C:x", "x..y", "a\\b", "a//b", "a/",
                                  "", "line\nbreak", "tab\tname", std::string("nul\0x", 5)}) {
        // The valid entry comes first, so a packer that checked paths while writing would already
        // have created bad.qel. The names include "x..y", where the dots are not a component of
        // their own, and one with a NUL inside, kept whole by its explicit length of 5.
        const std::vector<File> files = {File{"ok", {'1'}, 0644}, File{bad, {'2'}, 0644}};
        EXPECT_FALSE(qor::qelapp::pack(tmp.file("bad.qel"), {}, files, err)) << bad;
        EXPECT_EQ(err, "path not allowed in an app container: " + bad);
        EXPECT_FALSE(fs::exists(tmp.file("bad.qel")));
    }
}

}  // namespace
