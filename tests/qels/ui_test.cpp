// UI and drawing statements: the host calls they make when run (a table of statements and the
// calls recorded), and the code they compile to (disassembly goldens).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "qels_test_util.h"

namespace {

using namespace qelstest;

// A row pairs a small program with the log it must leave on the host. Adding a statement to the
// tests means adding a row; no new test body is needed.
struct UiCase {
    // Becomes the test's name through caseName, so names must stay distinct once spaces are
    // underscores, and hold just letters, digits and spaces.
    const char* name;
    // Lines start with two spaces because HostCalls puts them under "func main"; a deeper indent
    // places a statement inside the container above it.
    const char* body;  // the statements of main
    // The complete expected log in call order, a newline after each call. A container is closed by
    // a "cmd 0" line once its children are done: in the nested case the card closes before the
    // center opens, and the row closes before the stack opens. An icon word such as 0x8007e047 is
    // 0x80000000 | 7 << 16 | 0xe047.
    const char* calls;
};

// Icon words: 0x80000000 | legacy id << 16 | codepoint.
const UiCase kCases[] = {
    {"column with children", "  col\n    text \"a\"\n    text \"b\"\n",
     "cmd 1 8 0 0 0 0\ncmd 9 \"a\" 0 0 0 0\ncmd 9 \"b\" 0 0 0 0\ncmd 0 0 0 0 0 0\n"},
    {"nested containers close innermost first",
     "  row 4\n    card\n      text \"x\" title 3 4\n    center\n  stack\n",
     "cmd 2 4 0 0 0 0\ncmd 11 1 0 0 0 0\ncmd 9 \"x\" 4 3 4 0\ncmd 0 0 0 0 0 0\n"
     "cmd 5 0 0 0 0 0\ncmd 0 0 0 0 0 0\ncmd 0 0 0 0 0 0\ncmd 3 0 0 0 0 0\ncmd 0 0 0 0 0 0\n"},
    {"container operands",
     "  pad 1 2 3 4\n  sized 10 20\n  expand\n  scroll 0\n  animated 300 easeout\n"
     "  animated\n  animated 5 wobble\n  route 2\n  navrail\n  navbar 1 2 3\n  tap 7\n"
     "  inkwell\n  column 2 extra tokens\n  card 0 (1 + 1)\n",
     "cmd 4 1 2 3 4 0\ncmd 0 0 0 0 0 0\ncmd 7 10 20 0 0 0\ncmd 0 0 0 0 0 0\n"
     "cmd 6 1 0 0 0 0\ncmd 0 0 0 0 0 0\ncmd 8 0 0 0 0 0\ncmd 0 0 0 0 0 0\n"
     "cmd 20 300 3 0 0 0\ncmd 0 0 0 0 0 0\ncmd 20 200 1 0 0 0\ncmd 0 0 0 0 0 0\n"
     "cmd 20 5 1 0 0 0\ncmd 0 0 0 0 0 0\ncmd 21 2 1 0 0 0\ncmd 0 0 0 0 0 0\n"
     "cmd 24 0 12 0 2 0\ncmd 0 0 0 0 0 0\ncmd 25 1 2 3 2 0\ncmd 0 0 0 0 0 0\n"
     "cmd 22 7 0 0 0 0\ncmd 0 0 0 0 0 0\ncmd 22 0 0 0 0 0\ncmd 0 0 0 0 0 0\n"
     "cmd 1 2 0 0 0 0\ncmd 0 0 0 0 0 0\ncmd 11 0 2 0 0 0\ncmd 0 0 0 0 0 0\n"},
    {"buttons", "  button 5 \"OK\" tonal title\n  button 6 \"No\"\n  button 7 \"X\" weird\n",
     "cmd 10 5 1 \"OK\" 4 0\ncmd 10 6 0 \"No\" 0 0\ncmd 10 7 0 \"X\" 0 0\n"},
    {"list tiles",
     "  listtile 1 \"T\" \"S\" star\n  listtile 2 \"T\" home\n  let sub = \"s2\"\n"
     "  listtile 3 \"T\" sub\n  listtile 4 \"T\"\n",
     "cmd 12 1 0x800be5f9 \"T\" \"S\" 0\ncmd 12 2 0x8012e318 \"T\" 0 0\ncmd 12 3 0 \"T\" \"s2\" 0\n"
     "cmd 12 4 0 \"T\" 0 0\n"},
    {"switches",
     "  let v = 1\n  switch 1 on \"Wifi\"\n  switch 2 1\n  switch 3 (v)\n  switch 4 v\n"
     "  switch 5 yes\n",
     "cmd 13 1 1 \"Wifi\" 0 0\ncmd 13 2 1 0 0 0\ncmd 13 3 1 0 0 0\ncmd 13 4 0 0 0 0\n"
     "cmd 13 5 1 0 0 0\n"},
    {"small leaves",
     "  divider 2\n  icon add 32 0xFF00FF00\n  icon none\n  icon nosuchicon\n  let add = 5\n"
     "  icon add\n  spacer\n  spacer 4 5\n  image 1 2 3\n  progress\n  progress 250\n",
     "cmd 14 2 0 0 0 0\ncmd 15 0x8007e047 32 0xff00ff00 0 0\ncmd 15 0x80000000 24 0 0 0\n"
     "cmd 15 0 24 0 0 0\ncmd 15 5 24 0 0 0\ncmd 16 8 0 0 0 0\ncmd 16 4 5 0 0 0\n"
     "cmd 18 1 2 3 0 0\ncmd 19 1000 0 0 0 0\ncmd 19 250 0 0 0 0\n"},
    {"app bars",
     "  appbar \"T\"\n  appbar \"T\" back\n  appbar \"T\" back 5 search 9\n  appbar \"T\" more\n"
     "  appbar \"T\" 4\n",
     "cmd 17 0 \"T\" 0 0 0\ncmd 17 1 \"T\" 0 1 0\ncmd 17 0x00090001 \"T\" 0x8005e567 5 0\n"
     "cmd 17 0x00020000 \"T\" 0x800ae401 0 0\ncmd 17 0x00040000 \"T\" 0 0 0\n"},
    {"text fields", "  field 1 name 64 \"hint\" multiline password\n  field 2 pw 8.9\n",
     "cmd 23 1 1024 64 3 \"hint\"\ncmd 23 2 1093 8 0 0\n"},
    {"floating action buttons",
     "  fab 3 add large tonal\n  fab 3 small\n  fab 1 play outlined extended \"Go\"\n"
     "  floatingactionbutton 2\n",
     "cmd 26 3 96 0x8007e047 1 0\ncmd 26 3 56 0 0 0\ncmd 26 1 56 0x8010e4cb 2 \"Go\"\n"
     "cmd 26 2 56 0 0 0\n"},
    {"icon buttons",
     "  iconbutton 1 32\n  iconbtn 2 close filled 48\n  iconbutton 3 search tonal\n",
     "cmd 27 1 0 0 32 0\ncmd 27 2 0x8003e16a 1 48 0\ncmd 27 3 0x8005e567 2 40 0\n"},
    {"surface", "  ui \"App\"\n  ui \"Big\" 1024 768\n  uitheme 1\n  uitheme_mode 1 < 2\n  show\n",
     "uiOpen 'App' 900 600\nuiOpen 'Big' 1024 768\ntheme 1\ntheme 1\nuiPresent\n"},
    {"drawing",
     "  win \"W\" 320 240\n  win \"W\" 320 240 0\n  clear 0xFF102030\n  let x = 5\n"
     "  rect x 2 3 4 0xFFFFFFFF\n  rect -5 0 1 1 0\n  line 1 2 3 4 5 6\n  circle 1 2 3 4\n"
     "  text 10 20 \"hi\" 0xFF00FF00 2\n  buf b 8\n  strcopy b \"buf\"\n  text 1 2 b 3 1\n"
     "  let names = [\"n0\", \"n1\"]\n  text 0 0 names[1]\n  present\n  sleep 16\n",
     "winOpen 'W' 320 240 1\nwinOpen 'W' 320 240 0\nclear ff102030\nrect 5 2 3 4 ffffffff\n"
     "rect -5 0 1 1 00000000\nline 1 2 3 4 00000005 6\ncircle 1 2 3 00000004\n"
     "text 10 20 'hi' ff00ff00 2\ntext 1 2 'buf' 00000003 1\ntext 0 0 'n1' 00000000 0\n"
     "present\nsleep 16\n"},
};

class UiTable : public ::testing::TestWithParam<UiCase> {};

TEST_P(UiTable, HostCalls) {
    // Handed to runSrc by address and kept here, so that its log can be read after the run.
    RecordingHost host;
    const Ran r = runSrc(std::string("func main\n") + GetParam().body, &host);
    // A compile error ends the test at once with the compiler's message, since there is then no
    // run to check.
    ASSERT_TRUE(r.compiled) << r.compileErr;
    // A program that traps halfway could still have logged a correct beginning, so the trap is
    // checked apart from the log.
    EXPECT_EQ(r.trap, "");
    // One string comparison covers the number of calls, their order and their arguments; an extra
    // call at the end fails too.
    EXPECT_EQ(host.log, GetParam().calls);
}

// gtest does not accept spaces in test names, so "list tiles" is registered as list_tiles.
std::string caseName(const ::testing::TestParamInfo<UiCase>& i) {
    std::string n;
    for (const char* p = i.param.name; *p; ++p) n += *p == ' ' ? '_' : *p;
    return n;
}

INSTANTIATE_TEST_SUITE_P(Statements, UiTable, ::testing::ValuesIn(kCases), caseName);

// The disassembly of each golden source equals its .qela file next to it. With
// QELS_UPDATE_GOLDEN set the files are rewritten instead (review the diff before committing).
TEST(UiGolden, Disassembly) {
    // A name stands for a .qels source and its .qela disassembly in QELS_GOLDEN_DIR. A new golden
    // needs its name here and a first run with the variable set.
    for (const char* name : {"widgets", "containers", "drawing"}) {
        const std::string base = std::string(QELS_GOLDEN_DIR) + "/" + name;
        // Binary mode keeps the line ends as they are in the file, so no platform translates them
        // before compiling or comparing.
        std::ifstream in(base + ".qels", std::ios::binary);
        ASSERT_TRUE(in) << base;
        std::stringstream src;
        src << in.rdbuf();
        const Compiled c = compileSrc(src.str());
        ASSERT_TRUE(c.ok) << name << ": " << c.err;
        const std::string got = disassemble(c.m);
        // What counts is that the variable exists: an empty value or "0" rewrites the files as
        // well.
        if (std::getenv("QELS_UPDATE_GOLDEN")) {
            // The temporary stream is flushed and closed at the end of this statement, before the
            // next name is handled.
            std::ofstream(base + ".qela", std::ios::binary) << got;
            continue;
        }
        std::ifstream want(base + ".qela", std::ios::binary);
        ASSERT_TRUE(want) << base << ".qela";
        std::stringstream w;
        w << want.rdbuf();
        // A mismatch is reported and the loop goes on to the next name, whereas a failed ASSERT
        // above ends the whole test.
        EXPECT_EQ(got, w.str()) << name;
    }
}

}  // namespace
