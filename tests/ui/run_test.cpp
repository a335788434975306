// qel run without a display: bytecode modules and assembly text, app containers, exit codes,
// messages, scripted clicks and the frame dumps, compared byte for byte with frames that the
// test renders itself (reference.h).
// The module headers come first: their opcode names (O_TRUNC) are macros in <fcntl.h>.
#include "qor/qelb/assembler.h"
#include "qor/qelb/module_io.h"
#include "qor/qels/compiler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_bytes.h"
#include "apps.h"
#include "env_guard.h"
#include "process.h"
#include "psf_fixture.h"
#include "reference.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace sys = qor::qelb;
using qel::testing::ProcessResult;
using qel::testing::runProcess;
using qel::testing::TempDir;
using ui_test::AppAsm;
using ui_test::K;
using Env = std::map<std::string, std::optional<std::string>>;

// The number is padded to three digits, so frame(7) is /tmp/qel-ui-frame-007.ppm. The path is
// fixed and shared by the whole machine, so tests that dump frames must not run at the same time.
std::string frame(int n) {
    char p[64];
    std::snprintf(p, sizeof p, "/tmp/qel-ui-frame-%03d.ppm", n);
    return p;
}

// Clears numbers 0 to 31. The largest number looked at in these tests is 10, so a test that dumps
// more than 32 frames must raise the bound. The result of unlink is ignored because a missing file
// is the usual case.
void removeFrames() {
    for (int i = 0; i < 32; ++i) ::unlink(frame(i).c_str());
}

// A file that can't be opened reads as an empty string, so a frame that was not written shows up
// in sameBytes as a size of 0.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// qel run with no display and the given variables; the frame files are cleared first.
ProcessResult qelRun(const std::vector<std::string>& args, Env env = {}) {
    // Must come before the process starts: a frame found afterwards was then written by this run
    // and not by an earlier test.
    removeFrames();
    std::vector<std::string> argv = {QEL_EXE, "run"};
    argv.insert(argv.end(), args.begin(), args.end());
    // emplace leaves an existing key alone, so a value passed by the caller wins and the rest get
    // nullopt, which unsets the variable for the child.
    env.emplace("DISPLAY", std::nullopt);
    // Without this a variable exported in the developer's shell, such as QEL_UI_EXIT_AFTER, would
    // reach qel and change exit codes and output.
    for (const char* v : {"QEL_UI_DUMP", "QEL_UI_DUMP_MAX", "QEL_UI_EXIT_AFTER", "QEL_UI_SCRIPT",
                          "QEL_UI_DEBUG", "QEL_UI_FONT"})
        env.emplace(v, std::nullopt);
    return runProcess(argv, env);
}

// Equal bytes, or where they first differ (frames are too long to print whole).
testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    // If one string is a prefix of the other, i stops at the shorter length: "P6" against "P6\n"
    // reports byte 2.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size()
                                       << ", first difference at byte " << i;
}

// Assembles QELA text and returns the module image as a string, ready for writeFile. It uses
// EXPECT_TRUE since the ASSERT macros need a function that returns void; after a failure it
// carries on, and the assembler's message is in the test log.
std::string binary(const std::string& text) {
    qor::qelb::Module m;
    std::string err;
    EXPECT_TRUE(qor::qelb::assemble(text, m, err)) << err;
    const std::vector<uint8_t> image = qor::qelb::writeModule(m);
    return std::string(image.begin(), image.end());
}

// What the drawing app below draws, with a font of 8 x 16 glyphs.
constexpr uint32_t kBg = 0xFF102030u;
// Passed to echoApp as its drawing step. Shapes overlap and cross the edges on purpose: the
// rectangle starts at x = -4 with width 30, so 26 of its columns are visible. Any change here
// needs the same change, in the same order, in referenceScene.
void drawScene(AppAsm& a) {
    // The string is placed at guest address 1100, which the text calls below pass back. Its last
    // byte, 0xC8, is 200 and lies past the 128 glyphs of the font used with this scene.
    a.str(1100, "Hi\n!\xC8");
    a.sys(sys::SYS_CLEAR, {K(kBg)});
    a.sys(sys::SYS_RECT, {K(-4), K(3), K(30), K(9), K(0xFFFF0000u)});
    // The last operand, 5, has no counterpart in referenceScene, so the test also expects it to
    // leave the line unchanged.
    a.sys(sys::SYS_LINE, {K(0), K(47), K(63), K(20), K(0x8000FF00u), K(5)});
    a.sys(sys::SYS_CIRCLE, {K(50), K(12), K(7), K(0xFF0000FFu)});
    // Length 0 stands for the whole string: the reference draws all five bytes here, but just "Hi"
    // for the call below with length 2.
    a.sys(sys::SYS_TEXT, {K(20), K(14), K(1100u), K(0u), K(0xFFFFFFFFu), K(1)});
    a.sys(sys::SYS_TEXT, {K(2), K(30), K(1100u), K(2u), K(0xFFFFFF00u), K(0)});
}
// Repeats drawScene call by call on the test's own renderer. The size 64 x 48 must equal the
// window size given to echoApp, as it ends up in the header of the dumped file.
ui_test::Ref referenceScene(const std::vector<uint8_t>& glyphs) {
    ui_test::Ref r(64, 48);
    r.clear(kBg);
    r.fillRect(-4, 3, 30, 9, 0xFFFF0000u);
    r.line(0, 47, 63, 20, 0x8000FF00u);
    r.circle(50, 12, 7, 0xFF0000FFu);
    // The last four numbers are glyph width, height, bytes per glyph and glyph count. A row of 8
    // pixels takes one byte, so 16 rows make 16 bytes.
    r.text(20, 14, "Hi\n!\xC8", 0xFFFFFFFFu, 1, glyphs, 8, 16, 16, 128);
    r.text(2, 30, "Hi", 0xFFFFFF00u, 0, glyphs, 8, 16, 16, 128);
    return r;
}

// Leaves the Unicode table unset; a test that wants UTF-8 lookup fills it in afterwards.
ui_test::Psf2 font8x16(uint32_t count) {
    ui_test::Psf2 font;
    font.width = 8;
    font.height = 16;
    font.count = count;
    return font;
}

TEST(QelRun, HeadlessFrameIsTheDrawing) {
    TempDir tmp;
    const ui_test::Psf2 font = font8x16(128);
    // The font is gzipped here and plain in the UTF-8 test, so both forms of font file get loaded.
    ui_test::writeFile(tmp.file("font.psf.gz"), ui_test::gzip(font.bytes()));
    ui_test::writeFile(tmp.file("scene.qela"), ui_test::echoApp("scene", 64, 48, drawScene));
    const ProcessResult r =
        qelRun({tmp.file("scene.qela")}, {{"QEL_UI_DUMP", "1"},
                                          {"QEL_UI_EXIT_AFTER", "1"},
                                          {"QEL_UI_FONT", tmp.file("font.psf.gz")}});
    // The echo app exits with 3 once its window pump says stop, so this code shows that
    // QEL_UI_EXIT_AFTER reached the app.
    EXPECT_EQ(r.code, 3) << r.err;
    // Standard output is the app's alone; the host's lines go to standard error.
    EXPECT_EQ(r.out, "ready\n");
    // The whole text is compared, so any extra line from the host, such as a complaint about the
    // font, fails the test.
    EXPECT_EQ(r.err, ui_test::kHeadlessNotice + "qel-ui: wrote /tmp/qel-ui-frame-000.ppm\n");
    EXPECT_TRUE(sameBytes(readFile(frame(0)), referenceScene(ui_test::glyphArea(128, 16)).ppm()));
    EXPECT_FALSE(fs::exists(frame(1)));
}

// UTF-8 text through the font's Unicode table: one glyph per character, the U+FFFD glyph for
// one the font lacks.
TEST(QelRun, HeadlessFrameOfUtf8Text) {
    TempDir tmp;
    ui_test::Psf2 font = font8x16(256);
    font.unicode.assign(256, "");
    // Printable ASCII sits at its own code, so 'c' is glyph 99.
    for (char c = ' '; c <= '~'; ++c) font.unicode[size_t(c)] = std::string(1, c);
    // These three glyphs sit away from their code points: é is U+00E9, or 233, but has glyph 130.
    // A renderer that used the code point as the index would draw a blank or wrong glyph.
    font.unicode[130] = "\xC3\xA9";      // é
    font.unicode[200] = "\xE2\x98\x83";  // ☃
    font.unicode[4] = "\xEF\xBF\xBD";    // U+FFFD
    ui_test::writeFile(tmp.file("font.psf"), font.bytes());
    ui_test::writeFile(
        tmp.file("utf8.qela"), ui_test::echoApp("utf8", 64, 40, [](AppAsm& a) {
            // € is valid UTF-8 with no entry in the table, so it must come out as glyph 4, the one
            // mapped to U+FFFD.
            a.str(1100, "caf\xC3\xA9 \xE2\x98\x83\nx\xE2\x82\xAC");  // € lacks
            a.sys(sys::SYS_CLEAR, {K(kBg)});
            a.sys(sys::SYS_TEXT, {K(1), K(2), K(1100u), K(0u), K(0xFFFFFFFFu), K(1)});
        }));
    const ProcessResult r = qelRun(
        {tmp.file("utf8.qela")},
        {{"QEL_UI_DUMP", "1"}, {"QEL_UI_EXIT_AFTER", "1"}, {"QEL_UI_FONT", tmp.file("font.psf")}});
    EXPECT_EQ(r.code, 3) << r.err;
    constexpr uint32_t LF = ui_test::Ref::kLineFeed;
    ui_test::Ref want(64, 40);
    want.clear(kBg);
    // The 14 bytes of text become 9 entries, line feed included: é, the snowman and € take one
    // entry each, not one for each byte.
    want.glyphRun(1, 2, {'c', 'a', 'f', 130, ' ', 200, LF, 'x', 4}, 0xFFFFFFFFu, 1,
                  ui_test::glyphArea(256, 16), 8, 16, 16, 256);
    EXPECT_TRUE(sameBytes(readFile(frame(0)), want.ppm()));
}

// A colour of 2^31 or more (any opaque one) reaches the canvas bit for bit, however the
// drawing statement's operand is written.
TEST(QelRun, ColourOperandsKeepTheirBits) {
    struct Case {
        const char* name;
        const char* top;   // module-level lines
        const char* draw;  // the statements that paint the whole window red
    };
    // Each case must give 0xFFFF0000, which is 4294901760 and above the signed 32-bit maximum of
    // 2147483647. In the expressions, 255 * 65536 is 0x00FF0000, and adding 0xFF000000 completes
    // it. The last case needs two lines because the window is two rows high.
    const std::vector<Case> cases = {
        {"literal", "", "    rect 0 0 4 2 0xFFFF0000\n"},
        {"parenthesised literal", "", "    rect 0 0 4 2 (0xFFFF0000)\n"},
        {"module-level constant", "let RED = 0xFFFF0000\n", "    rect 0 0 4 2 RED\n"},
        {"module-level constant cleared", "let RED = 0xFFFF0000\n", "    clear RED\n"},
        {"local variable", "", "    let c = 0xFFFF0000\n    rect 0 0 4 2 c\n"},
        {"expression", "", "    let g = 255\n    rect 0 0 4 2 g * 65536 + 0xFF000000\n"},
        {"parenthesised expression", "",
         "    let g = 255\n    line 0 0 3 0 (0xFF000000 + g * 65536)\n"
         "    line 0 1 3 1 (0xFF000000 + g * 65536)\n"},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        // The window is first cleared to opaque black, so a drawing statement that does nothing
        // leaves black pixels and can't pass as red.
        const std::string src = std::string(c.top) + "func main\n    win \"c\" 4 2\n" +
                                "    clear 0xFF000000\n" + c.draw + "    present\n";
        qor::qelb::Module m;
        std::string err;
        ASSERT_TRUE(qor::qels::compile(src, m, err)) << c.name << ": " << err;
        const std::vector<uint8_t> image = qor::qelb::writeModule(m);
        ui_test::writeFile(tmp.file("c.qelb"), std::string(image.begin(), image.end()));
        const ProcessResult r = qelRun({tmp.file("c.qelb")}, {{"QEL_UI_DUMP", "1"}});
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_TRUE(sameBytes(readFile(frame(0)), ui_test::Ref(4, 2, 0xFFFF0000u).ppm())) << c.name;
    }
}

TEST(QelRun, DumpEncodingDropsAlpha) {
    TempDir tmp;
    AppAsm a;
    a.sys(sys::SYS_WIN_OPEN, {K(0u), K(0u), K(2), K(1), K(0u)});
    a.sys(sys::SYS_CLEAR, {K(0xFF102030u)});
    // The colour has alpha 0, yet the expected pixel is full white: the rectangle replaces the
    // pixel and does not blend with it.
    a.sys(sys::SYS_RECT, {K(1), K(0), K(1), K(1), K(0x00FFFFFFu)});
    a.sys(sys::SYS_PRESENT, {});
    ui_test::writeFile(tmp.file("two.qela"), a.text());
    const ProcessResult r = qelRun({tmp.file("two.qela")}, {{"QEL_UI_DUMP", "yes"}});
    EXPECT_EQ(r.code, 0) << r.err;
    // The header takes 11 bytes and two pixels take 3 each, which makes the 17. The bytes are in
    // the order red, green, blue, so 0xFF102030 is written as 10 20 30.
    EXPECT_TRUE(
        sameBytes(readFile(frame(0)), std::string("P6\n2 1\n255\n\x10\x20\x30\xFF\xFF\xFF", 17)));
}

TEST(QelRun, DumpCountsAndLimits) {
    TempDir tmp;
    // Presents ten frames of 3 x 2 pixels, each a single colour one higher than the last, so a
    // skipped or repeated frame shows in the pixels.
    ui_test::writeFile(tmp.file("frames.qela"), ui_test::framesApp(3, 2, 0xFF000040u, 10, 0));
    struct Case {
        std::optional<std::string> dump, max;
        int files;
    };
    // With dumping on, a limit that is unset, 0 or not a number gives 8 files, while 12 gives 10
    // because the app presents no more. Dumping is off when the variable is unset, empty or starts
    // with 0, so "07" writes nothing and "2x" does.
    const std::vector<Case> cases = {
        {"1", std::nullopt, 8}, {"1", "3", 3},  {"1", "0", 8}, {"1", "x", 8},
        {"1", "12", 10},        {"0", "3", 0},  {"", "3", 0},  {std::nullopt, "3", 0},
        {"07", "2", 0},         {"2x", "2", 2},
    };
    for (const Case& c : cases) {
        const ProcessResult r = qelRun({tmp.file("frames.qela")},
                                       {{"QEL_UI_DUMP", c.dump}, {"QEL_UI_DUMP_MAX", c.max}});
        const std::string label = c.dump.value_or("unset") + "/" + c.max.value_or("unset");
        EXPECT_EQ(r.code, 0) << label << r.err;
        std::string lines = ui_test::kHeadlessNotice;
        for (int i = 0; i < c.files; ++i) {
            lines += "qel-ui: wrote " + frame(i) + "\n";
            ui_test::Ref want(3, 2, 0xFF000040u + uint32_t(i));
            EXPECT_TRUE(sameBytes(readFile(frame(i)), want.ppm())) << label << " frame " << i;
        }
        EXPECT_EQ(r.err, lines) << label;
        EXPECT_EQ(r.out, "") << label;
        // Looks at the first number past the expected count; where no files are expected, that is
        // frame 0 itself.
        EXPECT_FALSE(fs::exists(frame(c.files))) << label;
    }
}

TEST(QelRun, DumpsReplaceWhatLiesAtTheirNames) {
    TempDir tmp;
    ui_test::writeFile(tmp.file("victim"), "keep me");
    ui_test::writeFile(tmp.file("frames.qela"), ui_test::framesApp(1, 1, 0xFF000000u, 1, 0));
    // symlink fails if the name exists, so a frame left by an earlier test has to go first.
    removeFrames();
    ASSERT_EQ(::symlink(tmp.file("victim").c_str(), frame(0).c_str()), 0);
    std::vector<std::string> argv = {QEL_EXE, "run", tmp.file("frames.qela")};
    // Calls runProcess directly, since qelRun would delete the link just made before qel could
    // meet it.
    const ProcessResult r = runProcess(argv, {{"DISPLAY", std::nullopt}, {"QEL_UI_DUMP", "1"}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(readFile(tmp.file("victim")), "keep me");
    EXPECT_FALSE(fs::is_symlink(frame(0)));
    // The length 14 (11 of header, 3 of pixel) is needed because the black pixel is three zero
    // bytes, at which a plain C string would end.
    EXPECT_TRUE(sameBytes(readFile(frame(0)), std::string("P6\n1 1\n255\n\0\0\0", 14)));
    // The dot at the end of the searched text keeps the frame file itself from matching; names
    // with a further suffix do match.
    for (const auto& e : fs::directory_iterator("/tmp"))  // no temporary file is left over
        EXPECT_EQ(e.path().string().find("/tmp/qel-ui-frame-000.ppm."), std::string::npos);
}

TEST(QelRun, EachWindowNumbersItsFramesFromZero) {
    TempDir tmp;
    AppAsm a;
    a.sys(sys::SYS_WIN_OPEN, {K(0u), K(0u), K(2), K(2), K(0u)});
    a.sys(sys::SYS_CLEAR, {K(0xFF0000AAu)});
    a.sys(sys::SYS_PRESENT, {});
    a.sys(sys::SYS_PRESENT, {});
    a.sys(sys::SYS_WIN_OPEN, {K(0u), K(0u), K(3), K(1), K(0u)});
    a.sys(sys::SYS_CLEAR, {K(0xFF0000BBu)});
    a.sys(sys::SYS_PRESENT, {});
    ui_test::writeFile(tmp.file("two.qela"), a.text());
    const ProcessResult r = qelRun({tmp.file("two.qela")}, {{"QEL_UI_DUMP", "1"}});
    EXPECT_EQ(r.code, 0) << r.err;
    // The second window wrote frame 0 over the first window's, while frame 1 is still the 2 x 2
    // one from the first window.
    EXPECT_TRUE(sameBytes(readFile(frame(0)), ui_test::Ref(3, 1, 0xFF0000BBu).ppm()));
    EXPECT_TRUE(sameBytes(readFile(frame(1)), ui_test::Ref(2, 2, 0xFF0000AAu).ppm()));
    // The log names frame 0 twice. It is the one trace of the first window's frame 0, whose file
    // has been replaced by now.
    EXPECT_EQ(r.err, ui_test::kHeadlessNotice + "qel-ui: wrote " + frame(0) + "\nqel-ui: wrote " +
                         frame(1) + "\nqel-ui: wrote " + frame(0) + "\n");
}

TEST(QelRun, ScriptedClicksAndTheFrameStopDriveTheApp) {
    TempDir tmp;
    ui_test::writeFile(tmp.file("echo.qela"), ui_test::echoApp("echo", 20, 20, [](AppAsm&) {}));
    // The wait step yields no event of its own, and a click outside the 20 x 20 window, at y =
    // -10, is passed on with its coordinates unclamped.
    ProcessResult r = qelRun({tmp.file("echo.qela")},
                             {{"QEL_UI_SCRIPT", "wait2;7,8;9,-10"}, {"QEL_UI_EXIT_AFTER", "5"}});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(r.out, "ready\nev 1 7 8\nev 1 9 -10\n");
    // The clicks come also after the app was told to stop.
    r = qelRun({tmp.file("echo.qela")}, {{"QEL_UI_SCRIPT", "1,2;3,4"}, {"QEL_UI_EXIT_AFTER", "1"}});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(r.out, "ready\nev 1 1 2\nev 1 3 4\n");
}

TEST(QelRun, ModulesTextAndExitCodes) {
    TempDir tmp;
    const std::string args = ui_test::argsApp();
    ui_test::writeFile(tmp.file("args.qela"), args);
    ui_test::writeFile(tmp.file("text-named.qelb"), args);            // text behind a binary name
    ui_test::writeFile(tmp.file("binary-named.qela"), binary(args));  // and the other way round
    ui_test::writeFile(tmp.file("args.qelb"), binary(args));
    // All four must behave alike, which holds if the format is taken from the content and not from
    // the file name.
    for (const char* name : {"args.qela", "text-named.qelb", "binary-named.qela", "args.qelb"}) {
        const ProcessResult r = qelRun({tmp.file(name), "first", "two words", ""});
        // The app exits with its argument count: the file path, "first", "two words" and the empty
        // string make 4. The empty one also accounts for the last blank line of output.
        EXPECT_EQ(r.code, 4) << name << r.err;
        EXPECT_EQ(r.out, tmp.file(name) + "\nfirst\ntwo words\n\n") << name;
        EXPECT_EQ(r.err, "") << name;
    }
    AppAsm code;
    // There is no newline after the text, so it would be lost if output were not flushed when the
    // app exits.
    code.str(100, "partial");
    code.print(100);
    code.exit(201);
    ui_test::writeFile(tmp.file("code.qela"), code.text());
    ProcessResult r = qelRun({tmp.file("code.qela")});
    EXPECT_EQ(r.code, 201);
    EXPECT_EQ(r.out, "partial");
    // An app with no exit call of its own ends with code 0.
    AppAsm ret;
    ui_test::writeFile(tmp.file("ret.qela"), ret.text());
    EXPECT_EQ(qelRun({tmp.file("ret.qela")}).code, 0);
}

TEST(QelRun, FailuresAndTheirMessages) {
    TempDir tmp;
    AppAsm trap;
    trap.str(100, "before");
    trap.print(100);
    trap.op("load.i32 a=40 b=0 c=4294967290");  // outside guest memory
    ui_test::writeFile(tmp.file("trap.qela"), trap.text());
    ui_test::writeFile(tmp.file("short.qelb"), "QEL");
    ui_test::writeFile(tmp.file("empty.qela"), "");
    ui_test::writeFile(tmp.file("junk.qela"), "this is not assembly\n");
    ui_test::writeFile(tmp.file("bad.qelb"), "QELB but not a module");
    fs::create_directory(tmp.file("dir.qelb"));
    {
        std::ofstream big(tmp.file("big.qelb"), std::ios::binary);  // sparse: nothing is read
    }
    // One byte over the limit of 2^30, the smallest size that must be refused.
    fs::resize_file(tmp.file("big.qelb"), (uint64_t(1) << 30) + 1);

    ProcessResult r = qelRun({tmp.file("trap.qela")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "before");  // what the app wrote is out before the message
    // rfind with position 0 tests for a prefix; the wording of the trap after it is left open.
    EXPECT_EQ(r.err.rfind("qel run: " + tmp.file("trap.qela") + ": qelb trap: ", 0), 0u) << r.err;
    // The first newline is the last character, so the message is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);

    struct Case {
        std::string file, err;
        int code;
    };
    // Code 2 means the content is no program, code 1 that the file could not be opened or is too
    // large. "QEL" is one byte short of the QELB mark; bad.qelb has the whole mark, so it is
    // checked apart below, where loading fails with code 1.
    const std::vector<Case> cases = {
        {"short.qelb", "qel run: %s is neither QELB bytecode nor QELA text\n", 2},
        {"empty.qela", "qel run: %s is neither QELB bytecode nor QELA text\n", 2},
        {"junk.qela", "qel run: %s is neither QELB bytecode nor QELA text\n", 2},
        {"missing.qelb", "qel run: cannot open %s\n", 1},
        {"dir.qelb", "qel run: cannot open %s\n", 1},
        {"big.qelb", "qel run: %s: too large to run (1073741825 bytes, at most 1073741824)\n", 1},
    };
    for (const Case& c : cases) {
        r = qelRun({tmp.file(c.file)});
        std::string want = c.err;
        // Every message in the table must contain %s, as replace throws when find returns npos.
        want.replace(want.find("%s"), 2, tmp.file(c.file));
        EXPECT_EQ(r.err, want) << c.file;
        EXPECT_EQ(r.code, c.code) << c.file;
    }
    r = qelRun({tmp.file("bad.qelb")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("qel run: " + tmp.file("bad.qelb") + ": qelb: ", 0), 0u) << r.err;
}

// A window the process has no memory for ends the run with a message and exit code 1, not
// with an abrupt end (the address space is capped below the canvas's 1 GiB).
TEST(QelRun, AWindowWithoutMemoryEndsTheRunWithAnError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the cap leaves";
#else
    TempDir tmp;
    AppAsm a;
    a.str(100, "opening\n");
    a.print(100);
    // 16384 x 16384 pixels of 4 bytes are exactly 1 GiB.
    a.sys(sys::SYS_WIN_OPEN, {K(0u), K(0u), K(16384), K(16384), K(0u)});
    // Gives code 0 if the run gets past the window, so it can't be mistaken for the expected 1.
    a.exit(0);
    ui_test::writeFile(tmp.file("huge.qela"), a.text());
    // ulimit -v counts in KiB, so the cap is 768 MiB: enough to start qel, too little for the
    // canvas. exec puts qel in the shell's place, so the code received is its own.
    const std::string cmd = "ulimit -v 786432 && exec '" + std::string(QEL_EXE) + "' run '" +
                            tmp.file("huge.qela") + "'";
    const ProcessResult r = runProcess({"/bin/sh", "-c", cmd}, {{"DISPLAY", std::nullopt}});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "opening\n");
    EXPECT_EQ(r.err, "qel run: " + tmp.file("huge.qela") + ": out of memory\n");
#endif
}

// An app container of a manifest and files, laid out by hand.
std::string container(const std::string& manifest,
                      const std::vector<std::pair<std::string, std::string>>& files) {
    std::string payload, index;
    for (const auto& [path, data] : files) {
        // An index line holds mode, offset, size and path. The offset is the payload's length so
        // far, so this must run before the append: files of 3 and 5 bytes get "644 0 3" and "644 3
        // 5".
        index += "644 " + std::to_string(payload.size()) + " " + std::to_string(data.size()) + " " +
                 path + "\n";
        payload += data;
    }
    return qelapp_test::appContainer(manifest + "\n", payload, index);
}

// Each member gets its own exit code where it matters, so the code tells which one was run.
std::string exitApp(uint32_t code) {
    AppAsm a;
    a.exit(code);
    return a.text();
}

TEST(QelRun, AppContainers) {
    TempDir tmp;
    const std::string args = ui_test::argsApp();
    struct Case {
        const char* name;
        std::string manifest;
        std::vector<std::pair<std::string, std::string>> files;
        int code;
        std::string out, err;
    };
    // Where the entry is absent or names no member, the first module in file order runs, hence 11
    // from a.qelb in the second case. The args app exits with its argument count, so 2 there is
    // the entry plus "x"; elsewhere 2 is the host's refusal, told apart by the message.
    const std::vector<Case> cases = {
        {"entry by name",
         R"({"kind":"qelb-app","name":"entry","version":"1","entry":"b/main.qela"})",
         {{"a.qela", exitApp(11)}, {"b/main.qela", args}},
         2,
         "b/main.qela\nx\n",
         ""},
        {"entry inside another member only",
         R"({"platforms":{"entry":"b.qela"},"desc":"\"entry\":\"b.qela\""})",
         {{"a.qelb", binary(exitApp(11))}, {"b.qela", exitApp(12)}},
         11,
         "",
         ""},
        {"entry missing: first module, entry still argument 0",
         R"({"entry":"gone.qelb"})",
         {{"lib.so", "ELF"}, {"run.qelb", binary(args)}, {"z.qela", exitApp(9)}},
         2,
         "gone.qelb\nx\n",
         ""},
        {"no entry member: the file's path is argument 0",
         R"({"name":"n"})",
         {{"app/start.qela", args}},
         2,
         "app/start.qela\nx\n",
         ""},
        {"a native bundle named as the entry",
         R"({"kind":"flutter-app","entry":"bin/app"})",
         {{"bin/app", "ELF"}, {"lib/x.so", "ELF"}},
         2,
         "",
         "qel run: entry 'bin/app' is not QEL bytecode\n"},
        {"only a native bundle, no entry",
         R"({})",
         {{"bin/app", "ELF"}},
         2,
         "",
         "qel run: %s has no runnable entry (entry='').\n  The core executes QELB "
         "entries; native bundles are launched by the store.\n"},
        {"paths that leave the app are never chosen",
         R"({"entry":"../up.qela"})",
         {{"../up.qela", exitApp(5)}, {"/abs.qelb", exitApp(5)}, {"a\\b.qela", exitApp(5)}},
         2,
         "",
         "qel run: %s has no runnable entry (entry='../up.qela').\n  The core executes QELB "
         "entries; native bundles are launched by the store.\n"},
        {"entry not bytecode",
         R"({"entry":"main.qela"})",
         {{"main.qela", "garbage"}},
         2,
         "",
         "qel run: entry 'main.qela' is not QEL bytecode\n"},
        {"entry that is not a string",
         R"({"entry":5})",
         {{"a.qela", exitApp(1)}},
         1,
         "",
         "qel run: %s: the manifest's \"entry\" is not a string\n"},
        {"manifest that is not JSON",
         R"({"entry":"a.qela")",
         {{"a.qela", exitApp(1)}},
         1,
         "",
         "qel run: %s: the manifest is not a JSON object\n"},
        {"manifest that is no object",
         R"(["entry","a.qela"])",
         {{"a.qela", exitApp(1)}},
         1,
         "",
         "qel run: %s: the manifest is not a JSON object\n"},
    };
    for (const Case& c : cases) {
        const std::string path = tmp.file("app.qel");
        ui_test::writeFile(path, container(c.manifest, c.files));
        const ProcessResult r = qelRun({path, "x"});
        std::string err = c.err;
        // Not every message names the container, so unlike in the failures test the replacement is
        // conditional.
        if (err.find("%s") != std::string::npos) err.replace(err.find("%s"), 2, path);
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, err) << c.name;
    }
    // Keeps just the first 100 bytes of the container. The test fixes the exit code and the start
    // of the message, not the reason given.
    ui_test::writeFile(tmp.file("broken.qel"), container("{}", {}).substr(0, 100));
    const ProcessResult r = qelRun({tmp.file("broken.qel")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("qel run: " + tmp.file("broken.qel") + ": ", 0), 0u) << r.err;
}

}  // namespace
