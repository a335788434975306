// Console fonts: which PSF2 and PSF1 files are taken, how they are read (plain, gzip, odd
// names), the search order, and text drawn against the plain rendering of reference.h.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "env_guard.h"
#include "psf_fixture.h"
#include "qor/ui/runtime_host.h"
#include "reference.h"
#include "temp_dir.h"

namespace {

using qel::testing::TempDir;
using qor::qelui::RuntimeHost;
using ui_test::EnvGuard;
using ui_test::Psf2;
using ui_test::Ref;

// Differs from 0 and from 0xFF000000, the inside of a box, so the pixel checks below can tell the
// three apart.
constexpr uint32_t kInk = 0xFFEEDD11u;

struct Metrics {
    int32_t w, h, bytes, count;
    bool operator==(const Metrics& o) const {
        return w == o.w && h == o.h && bytes == o.bytes && count == o.count;
    }
};
Metrics metrics(const RuntimeHost& h) {
    return {h.glyphWidth(), h.glyphHeight(), h.glyphBytes(), h.glyphCount()};
}
// googletest prints a failed comparison through this, for example as 12x10 20B 300.
std::ostream& operator<<(std::ostream& o, const Metrics& m) {
    return o << m.w << "x" << m.h << " " << m.bytes << "B " << m.count;
}

Psf2 psf2(uint32_t w, uint32_t h, uint32_t count) {
    Psf2 p;
    p.width = w;
    p.height = h;
    p.count = count;
    return p;
}

TEST(Font, WhichFilesAreTaken) {
    struct Case {
        const char* name;
        std::string bytes;
        bool taken;
        Metrics m;  // when taken
    };
    // Rows are padded to whole bytes: 12 pixels take 2 bytes, and 10 rows make the 20 bytes per
    // glyph expected below.
    Psf2 wide = psf2(12, 10, 300);
    Psf2 padded = psf2(8, 8, 4);
    padded.headerSize = 48;
    padded.bytesPer = 10;  // two spare bytes per glyph are fine
    Psf2 w65 = psf2(65, 8, 4), h0 = psf2(8, 0, 4), h65 = psf2(8, 65, 4), count0 = psf2(8, 8, 0);
    Psf2 past = psf2(8, 8, 4);
    past.cut = 23;  // the 22-byte table and one glyph byte
    // Together with the case before, this pins the limit to one byte: a file may end right after
    // its last glyph, but no earlier.
    Psf2 last = psf2(8, 8, 4);
    last.cut = 22;  // exactly the glyphs
    Psf2 thin = psf2(16, 8, 4);
    thin.bytesPer = 8;  // rows of two bytes do not fit in eight
    Psf2 noHeader = psf2(8, 8, 4);
    noHeader.headerSize = 0;
    // The PSF1 lengths are a 4-byte header plus glyphs times height: 4 + 256 * 16 = 4100 and, with
    // mode 1, 4 + 512 * 16 = 8196. One byte less is rejected. Mode 0x07 still means 512 glyphs,
    // since its lowest bit is set and the other bits do not change the count.
    const std::vector<Case> cases = {
        {"psf2 8x8", psf2(8, 8, 128).bytes(), true, {8, 8, 8, 128}},
        {"psf2 12 wide", wide.bytes(), true, {12, 10, 20, 300}},
        {"psf2 64x64", psf2(64, 64, 2).bytes(), true, {64, 64, 512, 2}},
        {"psf2 header gap, spare bytes", padded.bytes(), true, {8, 8, 10, 4}},
        {"psf2 glyphs end the file", last.bytes(), true, {8, 8, 8, 4}},
        {"psf2 width 65", w65.bytes(), false, {}},
        {"psf2 height 0", h0.bytes(), false, {}},
        {"psf2 height 65", h65.bytes(), false, {}},
        {"psf2 no glyphs", count0.bytes(), false, {}},
        {"psf2 glyphs past the end", past.bytes(), false, {}},
        {"psf2 glyph smaller than its rows", thin.bytes(), false, {}},
        {"psf2 header size 0", noHeader.bytes(), false, {}},
        {"psf2 header cut short", psf2(8, 8, 1).bytes().substr(0, 31), false, {}},
        {"psf1 256 x 16", ui_test::psf1(0, 16), true, {8, 16, 16, 256}},
        {"psf1 512 x 14, other mode bits", ui_test::psf1(0x07, 14), true, {8, 14, 14, 512}},
        {"psf1 4100 bytes", ui_test::psf1(0, 16).substr(0, 4100), true, {8, 16, 16, 256}},
        {"psf1 4099 bytes", ui_test::psf1(0, 16, 1), false, {}},
        {"psf1 mode 1 8196 bytes", ui_test::psf1(1, 16), true, {8, 16, 16, 512}},
        {"psf1 mode 1 8195 bytes", ui_test::psf1(1, 16, 1), false, {}},
        {"psf1 size 0", ui_test::psf1(0, 0) + std::string(64, 'x'), false, {}},
        {"psf1 magic alone", std::string("\x36\x04\x00\x08", 4), false, {}},
        {"neither", std::string(5000, 'F'), false, {}},
        {"empty", std::string(), false, {}},
    };
    for (const Case& c : cases) {
        RuntimeHost h;
        const Metrics before = metrics(h);
        EXPECT_EQ(h.parsePsf(c.bytes), c.taken) << c.name;
        EXPECT_EQ(metrics(h), c.taken ? c.m : before) << c.name;
        if (!c.taken) {
            EXPECT_TRUE(h.glyphs().empty()) << c.name;
        }
    }

    // The glyph bytes are the glyph area, whatever surrounds it.
    RuntimeHost h;
    // The glyph area is 4 * 10 = 40 bytes: the spare bytes of each glyph stay in it, while the gap
    // between the 32-byte header and offset 48 does not.
    ASSERT_TRUE(h.parsePsf(padded.bytes()));
    EXPECT_EQ(h.glyphs(), ui_test::glyphArea(4, 10));
    // A rejected file leaves an installed font exactly as it was.
    EXPECT_FALSE(h.parsePsf(w65.bytes()));
    EXPECT_EQ(metrics(h), (Metrics{8, 8, 10, 4}));
    EXPECT_EQ(h.glyphs(), ui_test::glyphArea(4, 10));
}

TEST(Font, ReadsPlainAndCompressedFilesByName) {
    TempDir tmp;
    const std::string font = psf2(8, 8, 16).bytes();
    ui_test::writeFile(tmp.file("plain.psf"), font);
    ui_test::writeFile(tmp.file("packed.psf.gz"), ui_test::gzip(font));
    ui_test::writeFile(tmp.file("it's; $x.psf.gz"), ui_test::gzip(font));
    ui_test::writeFile(tmp.file("raw.psf.gz"), font);                 // named .gz, not gzip
    ui_test::writeFile(tmp.file("packed.psf"), ui_test::gzip(font));  // gzip, not named so
    ui_test::writeFile(tmp.file("broken.psf.gz"), ui_test::gzip(font).substr(0, 40));
    ui_test::writeFile(tmp.file("empty.psf"), "");
    ui_test::writeFile(tmp.file(".gz"), font);  // three characters: read as it is
    const std::vector<std::pair<std::string, bool>> cases = {
        {"plain.psf", true},   {"packed.psf.gz", true}, {"it's; $x.psf.gz", true},
        {"raw.psf.gz", false}, {"packed.psf", false},   {"broken.psf.gz", false},
        {"empty.psf", false},  {"missing.psf", false},  {"", false},
    };
    for (const auto& [name, ok] : cases) {
        RuntimeHost h;
        EXPECT_EQ(h.loadOne(tmp.file(name).c_str()), ok) << name;
        if (ok) {
            EXPECT_EQ(metrics(h), (Metrics{8, 8, 8, 16})) << name;
        }
    }
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // The rule for a name of three characters looks at the whole string passed, so the file is
    // opened by a relative name from inside its directory; the path from tmp.file would be longer.
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    RuntimeHost h;
    const bool dotGz = h.loadOne(".gz");
    // The old directory is restored before the result is checked, so that later tests start from
    // it whatever the result.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(dotGz);
}

// The first winOpen settles the font for the life of the host, found or not: neither a later
// window nor a changed QEL_UI_FONT starts another search. Each new choice therefore needs a new
// host.
TEST(Font, TheSearchRunsOnceAtTheFirstWindow) {
    TempDir tmp;
    ui_test::writeFile(tmp.file("a.psf"), psf2(8, 8, 16).bytes());
    ui_test::writeFile(tmp.file("b.psf.gz"), ui_test::gzip(psf2(16, 12, 20).bytes()));
    EnvGuard env{{"DISPLAY", std::nullopt}, {"QEL_UI_FONT", tmp.file("b.psf.gz")}};

    RuntimeHost h;
    EXPECT_EQ(metrics(h), (Metrics{8, 16, 16, 0}));  // nothing before a window
    ASSERT_TRUE(h.winOpen("t", 4, 4, 0));
    EXPECT_EQ(metrics(h), (Metrics{16, 12, 24, 20}));
    env.set("QEL_UI_FONT", tmp.file("a.psf"));
    ASSERT_TRUE(h.winOpen("t", 4, 4, 0));
    EXPECT_EQ(metrics(h), (Metrics{16, 12, 24, 20}));

    // A second host with an unreadable choice never retries it on a later window.
    env.set("QEL_UI_FONT", tmp.file("missing.psf"));
    // The outcome depends on the console fonts of the machine, so expected walks kFontFiles in
    // order and stops at the first that loads. Where none does, both hosts keep their defaults and
    // still compare equal.
    RuntimeHost fallback, expected;
    for (const char* path : qor::qelui::kFontFiles)
        if (expected.loadOne(path)) break;
    ASSERT_TRUE(fallback.winOpen("t", 4, 4, 0));
    EXPECT_EQ(metrics(fallback), metrics(expected));
    env.set("QEL_UI_FONT", tmp.file("a.psf"));
    ASSERT_TRUE(fallback.winOpen("t", 4, 4, 0));
    EXPECT_EQ(metrics(fallback), metrics(expected));

    // An empty QEL_UI_FONT counts as unset.
    env.set("QEL_UI_FONT", "");
    RuntimeHost empty;
    ASSERT_TRUE(empty.winOpen("t", 4, 4, 0));
    EXPECT_EQ(metrics(empty), metrics(expected));
}

// Draws `s` on a fresh w x h window of the host and on the reference.
struct Drawn {
    std::vector<uint32_t> got, want;
};
// The reference gets the host's own glyphs and metrics, so a difference points at the drawing and
// not at the parsing of the font.
Drawn draw(RuntimeHost& h, int32_t w, int32_t hgt, int32_t x, int32_t y, const std::string& s,
           int32_t scale) {
    // EXPECT and not ASSERT: a failed ASSERT returns without a value, which a function returning
    // Drawn cannot do.
    EXPECT_TRUE(h.winOpen("t", w, hgt, 0));
    h.text(x, y, s, kInk, scale);
    Ref r(w, hgt);
    r.text(x, y, s, kInk, scale, h.glyphs(), h.glyphWidth(), h.glyphHeight(), h.glyphBytes(),
           h.glyphCount());
    return {h.window()->canvas.pixels, r.px};
}

TEST(Font, TextMatchesOneSquarePerInkBit) {
    TempDir tmp;
    ui_test::writeFile(tmp.file("f8.psf"), psf2(8, 16, 128).bytes());
    ui_test::writeFile(tmp.file("f12.psf"), psf2(12, 7, 256).bytes());
    struct Case {
        const char* font;
        int32_t x, y;
        std::string text;
        int32_t scale;
    };
    // Scales below 1 and a start outside the window are included. At scale 3 an 8-pixel glyph is
    // 24 wide, so from x = -5 only 19 columns of the first can show.
    const std::vector<Case> cases = {
        {"f8.psf", 10, 20, "A\nB", 2},
        {"f8.psf", 3, 1, "Hi", 0},
        {"f8.psf", 3, 1, "Hi", -3},
        {"f8.psf", 0, 0, "\xC8z", 1},  // 200 has no glyph in a 128-glyph font: a box
        {"f8.psf", -5, -9, "edge\r\tcut", 3},
        {"f12.psf", 2, 2, "wide\n\xFF\x01", 2},
        {"missing", 2, 3, "H i", 2},  // no font: boxes
    };
    for (const Case& c : cases) {
        EnvGuard env{{"DISPLAY", std::nullopt}, {"QEL_UI_FONT", tmp.file(c.font)}};
        RuntimeHost h;
        const Drawn d = draw(h, 90, 70, c.x, c.y, c.text, c.scale);
        EXPECT_EQ(d.got, d.want) << c.font << " '" << c.text << "' scale " << c.scale;
    }
}

// UTF-8 text through the font's Unicode table: one glyph per code point, the U+FFFD glyph for
// what the table lacks (a box without one), and ASCII by number when the font has no table.
TEST(Font, UnicodeTableMapsCodePoints) {
    constexpr uint32_t LF = Ref::kLineFeed, BOX = RuntimeHost::kNoGlyph;
    Psf2 table = psf2(8, 8, 8);
    // Entry i lists the characters of glyph i in UTF-8: two letters share glyph 1, and 0xFE in
    // entry 5 starts a sequence of e and U+0301. A belongs to glyphs 0 and 6, and the cases expect
    // the first. The literal is split after 0xFE because the e that follows would be read as
    // another hex digit.
    table.unicode = {"A",
                     "\xC3\xA9\xC3\x89",
                     "\xEF\xBF\xBD",
                     "\xE2\x98\x83",
                     "\xF0\x9F\x98\x80",
                     "e\xFE"
                     "e\xCC\x81",
                     "A",
                     ""};
    // Without a U+FFFD glyph, a code point missing from the table has to come out as a box.
    Psf2 noReplacement = table;
    noReplacement.unicode[2] = "";
    // The PSF1 table holds 16-bit values, with 0xFFFE in the role that 0xFE has in PSF2. Glyph 4
    // has no characters, so e is glyph 5.
    const std::string psf1 = ui_test::psf1Unicode(
        8, {{'A'}, {0xE9, 0xC9}, {0xFFFD}, {0x2603}, {}, {'e', 0xFFFE, 'e', 0x301}});
    struct Case {
        const char* name;
        std::string font, text;
        std::vector<uint32_t> run;
    };
    // The ill-formed case traces as follows: the cut E2 98 gives 2, A gives 0, the bytes 80, C0
    // and AF give 2 each, A gives 0 and the cut F0 9F 98 at the end gives 2, seven glyphs in all.
    const std::vector<Case> cases = {
        {"psf2 letters", table.bytes(), "A\xC3\xA9\xC3\x89", {0, 1, 1}},
        {"psf2 missing letters", table.bytes(), "caf\xC3\xA9", {2, 2, 2, 1}},
        {"psf2 three and four bytes", table.bytes(), "\xE2\x98\x83\n\xF0\x9F\x98\x80", {3, LF, 4}},
        {"psf2 code point only in a sequence", table.bytes(), "e\xCC\x81", {5, 2}},
        // A cut sequence is one replacement; a stray or impossible byte is one each.
        {"psf2 ill-formed",
         table.bytes(),
         "\xE2\x98"
         "A\x80\xC0\xAF"
         "A\xF0\x9F\x98",
         {2, 0, 2, 2, 2, 0, 2}},
        {"psf2 without U+FFFD", noReplacement.bytes(), "cA", {BOX, 0}},
        {"psf1 table",
         psf1,
         "A\xC3\x89"
         "B\xE2\x98\x83"
         "e\xCC\x81",
         {0, 1, 2, 3, 5, 2}},
        {"no table",
         psf2(8, 8, 128).bytes(),
         "Hi\xC3\xA9\xE2\x98\x83\r",
         {'H', 'i', BOX, BOX, '\r'}},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        ui_test::writeFile(tmp.file("u.psf"), c.font);
        EnvGuard env{{"DISPLAY", std::nullopt}, {"QEL_UI_FONT", tmp.file("u.psf")}};
        RuntimeHost h;
        ASSERT_TRUE(h.winOpen("t", 64, 24, 0));
        h.text(1, 2, c.text, kInk, 1);
        Ref r(64, 24);
        // glyphRun takes glyph numbers, so the reference decodes no text and the expected run
        // alone decides what must appear.
        r.glyphRun(1, 2, c.run, kInk, 1, h.glyphs(), h.glyphWidth(), h.glyphHeight(),
                   h.glyphBytes(), h.glyphCount());
        EXPECT_EQ(h.window()->canvas.pixels, r.px) << c.name;
    }
}

TEST(Font, AByteWithoutAGlyphIsABox) {
    TempDir tmp;
    ui_test::writeFile(tmp.file("f8.psf"), psf2(8, 16, 128).bytes());
    EnvGuard env{{"DISPLAY", std::nullopt}, {"QEL_UI_FONT", tmp.file("f8.psf")}};
    RuntimeHost h;
    ASSERT_TRUE(h.winOpen("t", 40, 40, 0));
    // With the background at 0, the opaque black inside the box can be told from untouched pixels.
    h.window()->canvas.clear(0);
    h.text(1, 2, "\xC8", kInk, 2);  // a 16 x 32 box, outline 2 pixels, black inside
    const qor::ui::Canvas& c = h.window()->canvas;
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 40; ++x) {
            // At scale 2 the 8 x 16 cell covers x 1 to 16 and y 2 to 33; an outline of 2 pixels
            // leaves x 3 to 14 and y 4 to 31 black.
            const bool box = x >= 1 && x < 17 && y >= 2 && y < 34;
            const bool inside = x >= 3 && x < 15 && y >= 4 && y < 32;
            ASSERT_EQ(c.pixels[size_t(y) * 40 + x], box ? (inside ? 0xFF000000u : kInk) : 0u)
                << x << "," << y;
        }
}

// Scales and positions past the 32-bit range: only the visible part is drawn.
TEST(Font, HugeScalesAndPositionsStayInside) {
    TempDir tmp;
    Psf2 solid = psf2(8, 8, 1);
    std::string bytes = solid.bytes();
    for (size_t i = 32; i < 40; ++i) bytes[i] = char(0xFF);  // glyph 0: all ink
    ui_test::writeFile(tmp.file("solid.psf"), bytes);
    EnvGuard env{{"DISPLAY", std::nullopt}, {"QEL_UI_FONT", tmp.file("solid.psf")}};
    RuntimeHost h;
    ASSERT_TRUE(h.winOpen("t", 32, 24, 0));
    const std::string zeros(4096, '\0');
    h.text(0, 0, zeros, kInk, INT_MAX);  // the first glyph covers everything
    for (uint32_t p : h.window()->canvas.pixels) ASSERT_EQ(p, kInk);
    h.window()->canvas.clear(0);
    // At this scale a single glyph is 8 * INT_MAX pixels wide, already past 32 bits, and the line
    // feeds of the next call push the row position further still.
    h.text(INT_MAX, INT_MAX, zeros, kInk, INT_MAX);
    h.text(INT_MIN, INT_MIN, std::string(4096, '\n'), kInk, INT_MAX);
    // The font has one glyph, so character 1 is a box, 64 pixels wide at scale 8: the first covers
    // x -40 to 23, the next begins at 24, and the others lie right of the 32-pixel window.
    h.text(-40, 0, std::string(2048, '\x01'), kInk, 8);  // boxes moving across
    for (uint32_t p : h.window()->canvas.pixels)
        ASSERT_TRUE(p == 0 || p == kInk || p == 0xFF000000u);
}

}  // namespace
