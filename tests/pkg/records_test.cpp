// The sources file and the installed-package record: parsing, writing and reading back.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "pkg_env.h"
#include "pkg_fixtures.h"
#include "qor/pkg/package_manager.h"

namespace {

namespace fs = std::filesystem;
using qel::testing::readText;
using qor::pkg::InstalledEntry;
using qor::pkg::Source;

// Adds nothing to PkgEnv. The tests that touch files or the environment use it, while SourceLine
// and MatchInstalled work on values in memory and are plain TESTs.
class Records : public qel::testing::PkgEnv {};

TEST(SourceLine, ParseTable) {
    struct {
        const char* line;
        bool ok;
        const char* type;
        const char* url;
        const char* topic;
        const char* raw;
        // What `sourceLine` makes of the parsed fields, which need not be the input: "deb u" comes
        // back as "qel u", and unknown words are dropped. "qel u topic=b" keeps the topic in
        // memory but loses it in writing, because the type stays "server"; only github-topic=
        // changes the type.
        const char* written;
    } rows[] = {
        {"qel u", true, "server", "u", "", "", "qel u"},
        {"deb u", true, "server", "u", "", "", "qel u"},
        {"qel \t u\t\tgithub-topic=foo  raw=r", true, "github-topic", "u", "foo", "r",
         "qel u github-topic=foo raw=r"},
        {"qel u github-topic=a github-topic=b", true, "github-topic", "u", "a", "",
         "qel u github-topic=a"},
        {"qel u github-topic=a topic=b", true, "github-topic", "u", "b", "",
         "qel u github-topic=b"},
        {"qel u topic=b", true, "server", "u", "b", "", "qel u"},
        {"qel u github-topic=", true, "github-topic", "u", "", "", "qel u github-topic=qel-plugin"},
        {"qel u word other=1", true, "server", "u", "", "", "qel u"},
        {"qel u\r", true, "server", "u\r", "", "", "qel u\r"},
        {"qel", false, "", "", "", "", ""},
        {"apt u", false, "", "", "", "", ""},
    };
    for (const auto& r : rows) {
        Source s;
        // A marker that shows whether a refused line leaves the caller's Source alone.
        s.url = "untouched";
        ASSERT_EQ(qor::pkg::parseSourceLine(r.line, s), r.ok) << r.line;
        if (!r.ok) {
            EXPECT_EQ(s.url, "untouched");
            continue;
        }
        EXPECT_EQ(s.type, r.type) << r.line;
        EXPECT_EQ(s.url, r.url) << r.line;
        EXPECT_EQ(s.topic, r.topic) << r.line;
        EXPECT_EQ(s.raw, r.raw) << r.line;
        EXPECT_EQ(qor::pkg::sourceLine(s), r.written) << r.line;
    }
    // Comments and blank lines are skipped even when indented, an indented entry counts, and the
    // last line needs no newline.
    auto list = qor::pkg::parseSourcesText("# qel commented\n  \n\tqel a\n  # x\nqel b");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].url, "b");
}

// The steps build on each other in one directory: no file, a saved list, a file of comments, then
// the legacy list. Changing their order changes what `loadSources` falls back to.
TEST_F(Records, SourcesRoundTripAndFallbacks) {
    // No file: the defaults, which are not written.
    auto defaults = qor::pkg::loadSources();
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_EQ(defaults[0].type, "server");
    EXPECT_EQ(defaults[1].type, "github-topic");
    EXPECT_EQ(defaults[1].topic, "qel-plugin");
    EXPECT_FALSE(defaults[1].raw.empty());
    EXPECT_FALSE(fs::exists(qelDir + "/sources.list"));

    // The fields stand in the order type, url, raw, topic, while the written line below puts the
    // topic before raw.
    std::vector<Source> list = {{"server", "http://h:1", "", ""},
                                {"github-topic", "http://api", "http://raw", "t"}};
    ASSERT_TRUE(qor::pkg::saveSources(list));  // creates ~/.qel
    ASSERT_TRUE(qor::pkg::saveSources(list));  // replaced through a temporary file, none left
    // Counts the directory's entries; a second one would be a temporary file left behind by a
    // save.
    EXPECT_EQ(std::distance(fs::directory_iterator(qelDir), fs::directory_iterator()), 1);
    const std::string text = readText(qelDir + "/sources.list");
    EXPECT_EQ(text, std::string(qor::pkg::kSourcesHeader) +
                        "qel http://h:1\nqel http://api github-topic=t raw=http://raw\n");
    auto back = qor::pkg::loadSources();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].raw, "http://raw");
    EXPECT_EQ(back[1].topic, "t");

    // A file of comments only is a list the user emptied: it stays empty, and neither the
    // legacy list nor the defaults come back.
    ASSERT_TRUE(qor::pkg::writeFile(qelDir + "/sources.list", "# nothing\n"));
    fs::create_directories(home + "/.config/qel");
    // Only two of the four entries have a usable url. The first has no type and becomes "server";
    // the second has a number as its type, which reads as an empty string. The entry with an empty
    // url and the one with none are dropped.
    ASSERT_TRUE(qor::pkg::writeFile(
        home + "/.config/qel/sources.json",
        R"({"sources":[{"url":"http://legacy"},{"type":3,"url":"http://n"},{"url":""},{"type":"x"}]})"));
    EXPECT_TRUE(qor::pkg::loadSources().empty());
    EXPECT_EQ(readText(qelDir + "/sources.list"), "# nothing\n");

    // Without a sources file the legacy list is migrated.
    fs::remove(qelDir + "/sources.list");
    auto legacy = qor::pkg::loadSources();
    ASSERT_EQ(legacy.size(), 2u);
    EXPECT_EQ(legacy[0].type, "server");
    EXPECT_EQ(legacy[1].type, "");
    // The load itself writes the new file, so the next load no longer needs the legacy list. An
    // entry with an empty type is written as a plain url line.
    EXPECT_EQ(readText(qelDir + "/sources.list"),
              std::string(qor::pkg::kSourcesHeader) + "qel http://legacy\nqel http://n\n");
}

TEST_F(Records, EmptySourcesPathReadsDefaultsAndCannotWrite) {
    setenv("QEL_SOURCES", "", 1);
    EXPECT_EQ(qor::pkg::sourcesConfigPath(), "");
    EXPECT_FALSE(qor::pkg::saveSources({}));
    EXPECT_EQ(qor::pkg::loadSources().size(), 2u);
    // The record's path comes from the sources path by replacing what follows the last slash.
    // Without a slash nothing is cut and the name is appended, which gives
    // "mysourcesinstalled.json"; /tmp/x/src.list gives /tmp/x/installed.json.
    setenv("QEL_SOURCES", "mysources", 1);
    EXPECT_EQ(qor::pkg::installedStatePath(), "mysourcesinstalled.json");
    setenv("QEL_SOURCES", "/tmp/x/src.list", 1);
    EXPECT_EQ(qor::pkg::installedStatePath(), "/tmp/x/installed.json");
}

TEST_F(Records, InstalledRoundTrip) {
    fs::create_directories(qelDir);
    qor::pkg::saveInstalled({});
    EXPECT_EQ(readText(qelDir + "/installed.json"), "{\n  \"plugins\": [\n  ]\n}\n");
    EXPECT_TRUE(qor::pkg::loadInstalled().empty());

    // The description holds a quote, a backslash and a newline, each of which needs its own escape
    // in JSON. The second entry has an empty file list.
    std::vector<InstalledEntry> list = {
        {"a", "1.0", "http://s", "say \"hi\" \\ back\nslash", {"a.so", "lib/b.so"}},
        {"b", "", "qel:///x.qel", "", {}},
    };
    qor::pkg::saveInstalled(list);
    // Pins the exact bytes: one entry to a line, fields in a fixed order, and a comma after each
    // entry but the last.
    EXPECT_EQ(readText(qelDir + "/installed.json"),
              "{\n  \"plugins\": [\n"
              "    {\"name\":\"a\",\"version\":\"1.0\",\"origin\":\"http://s\",\"desc\":\"say "
              "\\\"hi\\\" \\\\ back\\nslash\",\"files\":[\"a.so\",\"lib/b.so\"]},\n"
              "    {\"name\":\"b\",\"version\":\"\",\"origin\":\"qel:///x.qel\",\"desc\":\"\","
              "\"files\":[]}\n"
              "  ]\n}\n");
    auto back = qor::pkg::loadInstalled();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].desc, list[0].desc);
    EXPECT_EQ(back[0].files, list[0].files);
    EXPECT_EQ(back[1].origin, "qel:///x.qel");
}

TEST_F(Records, InstalledOddDocuments) {
    fs::create_directories(qelDir);
    const std::string path = qelDir + "/installed.json";
    // `loadInstalled` gives an empty list for a document it cannot use: an array at the top,
    // plugins that are not an array, text after the end, or a cut-off object. It does not tell the
    // caller why; `loadInstalledChecked` does.
    for (const char* doc : {"[1]", "{\"plugins\":{}}", "{\"plugins\":[]} x", "{"}) {
        ASSERT_TRUE(qor::pkg::writeFile(path, doc));
        EXPECT_TRUE(qor::pkg::loadInstalled().empty()) << doc;
    }
    ASSERT_TRUE(qor::pkg::writeFile(
        path, R"({"plugins":[{"version":"1"},{"name":4},{"name":"ok","files":["f",3]}]} )"));
    // Faults inside single entries do not spoil the rest. An entry without a string name is
    // dropped, a file name that is not a string becomes an empty one and keeps its place, and the
    // space after the document does no harm.
    auto list = qor::pkg::loadInstalled();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].files, (std::vector<std::string>{"f", ""}));
}

// Separates two cases that `loadInstalled` reports alike: a missing record is a success with an
// empty list, an unreadable one is a failure with a message. A caller that took the second for the
// first could save over a record it never read.
TEST_F(Records, UnreadableRecordIsReportedNotEmptied) {
    std::vector<InstalledEntry> list;
    std::string err;
    ASSERT_TRUE(qor::pkg::loadInstalledChecked(list, err));  // no record yet: empty, fine
    EXPECT_TRUE(list.empty());
    fs::create_directories(qelDir);
    const std::string path = qelDir + "/installed.json";
    for (const char* doc : {"", "{", "[1]", "{\"plugins\":{}}", "{\"plugins\":[]} x", "\x01\x02"}) {
        ASSERT_TRUE(qor::pkg::writeFile(path, doc));
        // Cleared for each document, so the message checked below belongs to this load and not to
        // the one before.
        err.clear();
        EXPECT_FALSE(qor::pkg::loadInstalledChecked(list, err)) << doc;
        EXPECT_FALSE(err.empty()) << doc;
        // A failed load leaves the file as it was, so its contents can still be recovered.
        EXPECT_EQ(readText(path), doc);
    }
    EXPECT_NE(qor::pkg::unreadableRecordMessage("x").find(path), std::string::npos);
    ASSERT_TRUE(qor::pkg::writeFile(path, R"({"plugins":[{"name":"a","files":["a.so"]}]})"));
    ASSERT_TRUE(qor::pkg::loadInstalledChecked(list, err));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].files, (std::vector<std::string>{"a.so"}));
}

TEST_F(Records, SaveReplacesWholeOrReportsFailure) {
    // The directory is created; only the record is left in it.
    ASSERT_TRUE(qor::pkg::saveInstalled({{"a", "1", "o", "", {"a.so"}}}));
    // A save replaces the whole record and does not merge: only "b" is left afterwards.
    ASSERT_TRUE(qor::pkg::saveInstalled({{"b", "2", "o", "", {}}}));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(qelDir)) names.push_back(e.path().filename());
    EXPECT_EQ(names, (std::vector<std::string>{"installed.json"}));
    EXPECT_EQ(qor::pkg::loadInstalled()[0].name, "b");
    // The mask keeps just the owner, group and other bits. A temporary file made by mkstemp starts
    // with mode 0600, so a save that goes through one has to widen the mode itself.
    EXPECT_EQ(fs::status(qelDir + "/installed.json").permissions() & fs::perms::all,
              fs::perms(0644));

    // Cannot be written: the old record stays, no temporary file is left, false is returned.
    fs::remove(qelDir + "/installed.json");
    // A directory with something in it now stands where the record belongs, and a file cannot be
    // renamed over a directory.
    fs::create_directories(qelDir + "/installed.json/in-the-way");
    EXPECT_FALSE(qor::pkg::saveInstalled({{"c", "3", "o", "", {}}}));
    // The one entry is that directory, so the failed save has removed its temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(qelDir), fs::directory_iterator()), 1);
    // Here the parent of the record would be a plain file, so the directory cannot be created and
    // the save fails earlier.
    ASSERT_TRUE(qor::pkg::writeFile(home + "/plainfile", "x"));
    setenv("QEL_SOURCES", (home + "/plainfile/sources.list").c_str(), 1);
    EXPECT_FALSE(qor::pkg::saveInstalled({}));
}

TEST_F(Records, ListingShortAndWide) {
    fs::create_directories(pluginDir);
    // One length on each side of the short listing's limit: 56 characters are shown whole, 57 are
    // cut to 53 and "...", which makes 56 again.
    const std::string d56(56, 'd'), d57(57, 'e');
    qor::pkg::saveInstalled(
        {{"alpha", "1.0", "qel://http://example.test/very/long/repo.qel", d56, {"libqel_alpha.so"}},
         {"beta", "", "", d57, {}},
         {"gamma", "2", "http://s", "", {"a", "b"}}});
    // Three files for three cases: one that the record claims, a library that no entry claims, and
    // a file that is not a library.
    ASSERT_TRUE(qor::pkg::writeFile(pluginDir + "/libqel_alpha.so", "x"));
    ASSERT_TRUE(qor::pkg::writeFile(pluginDir + "/qel_extra.so", "x"));
    ASSERT_TRUE(qor::pkg::writeFile(pluginDir + "/notes.txt", "x"));
    // Writable arrays, because the command takes its arguments as char*, as main does, and string
    // literals may not be passed that way.
    char a0[] = "qel", a1[] = "ls", a2[] = "plugins", a3[] = "x", a4[] = "--all", a5[] = "-h";
    char* shortArgs[] = {a0, a1, a2};
    // The text must not be longer than the column: n - t.size() is unsigned and would wrap round
    // to a huge count.
    auto pad = [](const std::string& t, size_t n) { return t + std::string(n - t.size(), ' '); };
    std::string out = qel::testing::captureStdout([&] { qor::pkg::cmdInstalledLs(3, shortArgs); });
    // A missing version shows as "?" and a missing description as "-". The unclaimed library is
    // not listed here, so the total is 3.
    EXPECT_EQ(out, pad("alpha", 24) + " " + pad("1.0", 10) + " " + d56 + "\n" + pad("beta", 24) +
                       " " + pad("?", 10) + " " + std::string(53, 'e') + "...\n" +
                       pad("gamma", 24) + " " + pad("2", 10) + " -\n" +
                       "total: 3 installed package(s) (use `qel ls plugins -a` for files)\n");

    // The stray word "x" neither filters the list nor keeps the later --all from being found.
    char* wideArgs[] = {a0, a1, a2, a3, a4};
    out = qel::testing::captureStdout([&] { qor::pkg::cmdInstalledLs(5, wideArgs); });
    // The source column is as wide as the longest source, shown whole.
    const std::string longSource = "qel://http://example.test/very/long/repo.qel";
    const size_t w = longSource.size();
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), pad("name", 24) + " " + pad("version", 10) + " " +
                                                     pad("source", w) + "  files  desc\n");
    // In the wide listing the description is cut to 41 characters and "...", 44 in all. The file
    // count is set to the right under the five letters of "files".
    EXPECT_NE(out.find(pad("alpha", 24) + " " + pad("1.0", 10) + " " + longSource + "      1  " +
                       std::string(41, 'd') + "...\n    libqel_alpha.so\n"),
              std::string::npos);
    EXPECT_NE(out.find(pad("beta", 24) + " " + pad("?", 10) + " " + pad("-", w) + "      0  " +
                       std::string(41, 'e') + "...\n"),
              std::string::npos);
    EXPECT_NE(out.find(pad("qel_extra.so", 24) + " " + pad("?", 10) + " " + pad("unmanaged", w) +
                       "      1  \n" + "    qel_extra.so\n"),
              std::string::npos);
    EXPECT_EQ(out.find("notes.txt"), std::string::npos);
    // A library that an entry claims must not turn up a second time as an unmanaged one.
    EXPECT_EQ(out.find(pad("libqel_alpha.so", 24) + " ?"), std::string::npos);
    // Three recorded packages and the unmanaged library make 4.
    EXPECT_NE(out.find("total: 4 installed package(s)\n"), std::string::npos);

    // Help wins although -h comes after another option.
    char* helpArgs[] = {a0, a1, a2, a4, a5};
    out = qel::testing::captureStdout([&] { qor::pkg::cmdInstalledLs(5, helpArgs); });
    // 22 is the length of the expected text, with its last space.
    EXPECT_EQ(out.substr(0, 22), "usage: qel ls plugins ");
}

TEST(MatchInstalled, ExactWinsOverSubstrings) {
    // The name "foo" stands twice, so an exact match has to return all the equal names and not
    // stop at the first.
    std::vector<InstalledEntry> list(4);
    const char* names[] = {"foobar", "foo", "xfoo", "foo"};
    for (size_t i = 0; i < 4; ++i) list[i].name = names[i];
    bool exact = false;
    EXPECT_EQ(qor::pkg::matchInstalled(list, "foo", exact), (std::vector<size_t>{1, 3}));
    EXPECT_TRUE(exact);
    // No name equals "fo", so substrings count and all four match. `exact` is still true from the
    // call before, which shows that each search sets it anew.
    EXPECT_EQ(qor::pkg::matchInstalled(list, "fo", exact), (std::vector<size_t>{0, 1, 2, 3}));
    EXPECT_FALSE(exact);
    EXPECT_EQ(qor::pkg::matchInstalled(list, "oob", exact), (std::vector<size_t>{0}));
    EXPECT_TRUE(qor::pkg::matchInstalled(list, "zz", exact).empty());
}

}  // namespace
