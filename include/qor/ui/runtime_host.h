// The UI host of a bytecode app's run: one window with a software canvas, the drawing
// primitives, console-font text, input events from the window or from a click script, a frame
// count with an optional automatic stop, and sleeping. The declarative-UI, download, image,
// per-app data, install and store operations of the interface do nothing here and answer 0,
// false or an empty text, so apps that use them run without effect.
//
// Whoever runs an app creates one host for that run, lends it to the machine as VmConfig::ui
// and destroys it afterwards, which closes the window (run_module.h does all of that). The
// host never reports an error to the app; it throws only std::bad_alloc, which the run turns
// into a failed run.
//
// Environment: QEL_UI_EXIT_AFTER (winPump answers false once that many frames are presented),
// QEL_UI_FONT (the console font to use), QEL_UI_SCRIPT (clicks: "x,y" entries and "waitN"
// entries that skip N polls, separated by ';'), QEL_UI_DEBUG (a status line per poll), and
// the window's QEL_UI_DUMP, QEL_UI_DUMP_MAX and QEL_RESIZE_DEBUG (window.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qor/qelb/ui_host.h"
#include "qor/ui/window.h"

namespace qor::qelui {

// The key code of a key name ("BackSpace", "Return", "Left", ...; exact, case-sensitive), 0
// for any other name.
int32_t editKeyByName(const std::string& name);

// The console fonts tried when QEL_UI_FONT names none that loads, in this order.
extern const char* const kFontFiles[5];

class RuntimeHost : public qelb::UiHost {
  public:
    // Windows larger than this on either side are refused with a message.
    static constexpr int32_t kMaxWindowSide = 16384;
    // Font files (after decompression) larger than this are not read.
    static constexpr size_t kMaxFontBytes = size_t(16) << 20;

    // Image records; nothing in this host adds any.
    struct ImgEntry {
        std::string key;
        int32_t state = 0;
        uint32_t id = 0;
    };
    // One scripted click: (x, y) after `wait` polls without a window event.
    struct Click {
        int32_t x = 0, y = 0, wait = 0;
    };

    // Reads QEL_UI_SCRIPT; opens no window and loads no font.
    RuntimeHost();
    ~RuntimeHost() override;
    RuntimeHost(const RuntimeHost&) = delete;
    RuntimeHost& operator=(const RuntimeHost&) = delete;

    bool winOpen(const std::string& title, int width, int height, int flags) override;
    bool winPump() override;
    void present() override;
    void clear(uint32_t colour) override;
    void fillRect(int x, int y, int w, int h, uint32_t colour) override;
    // One pixel wide whatever the width.
    void line(int x0, int y0, int x1, int y1, uint32_t colour, int width) override;
    void circle(int x, int y, int r, uint32_t colour) override;
    // UTF-8 text, one glyph per code point (line feed starts a new line at x): the glyph the
    // font's Unicode table names, else its replacement glyph (U+FFFD), else a box; a font
    // without a table maps only ASCII, to the glyph of the same number. An ill-formed sequence
    // (its longest well-formed start, else one byte) counts as one U+FFFD. Scales below 1 count
    // as 1.
    void text(int x, int y, const std::string& text, uint32_t colour, int scale) override;
    int pollEvent(int& x, int& y) override;
    int eventX() const override { return lastX_; }
    int eventY() const override { return lastY_; }
    void sleepMs(int milliseconds) override;
    void uiOpen(const std::string& title, int w, int h) override;
    void uiCmd(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const qelb::GuestMem&,
               int32_t) override {}
    uint32_t uiPresent(const qelb::GuestMem&, uint32_t) override { return 0; }
    void uiTheme(uint32_t) override {}
    uint32_t uiToken(uint32_t) const override { return 0; }
    int fetchStart(const std::string&, const std::string&) override { return 0; }
    void fetchPump() override {}
    int fetchState(int) const override { return 0; }
    uint64_t fetchGot(int) const override { return 0; }
    uint64_t fetchTotal(int) const override { return 0; }
    bool fetchCancel(int) override { return false; }
    std::string fetchFile(int) const override { return {}; }
    int scrollOffset(int) const override { return 0; }
    int imageLoad(const std::string&) override { return 0; }
    int imageState(int) override { return 0; }
    uint32_t imageId(int, bool) override { return 0; }
    bool dataWrite(const std::string&, const std::string&) override { return false; }
    int dataRead(const std::string&, std::string*) override { return 0; }
    int textWidth(const std::string&, uint32_t) override { return 0; }
    int fetchThreads(int) override { return 0; }
    int installStart(const std::string&) override { return 0; }
    bool appInstall(const std::string&) override { return false; }
    bool appInstalled(const std::string&) const override { return false; }
    bool appOpen(const std::string&) override { return false; }
    std::string installOutput(int) const override { return {}; }
    int storeLoad(const std::string&) override { return 0; }
    void storePump() override {}
    int storeState(int) const override { return 0; }
    int storeCount(int) const override { return 0; }
    std::string storeText(int, int, uint32_t) const override { return {}; }
    uint64_t storeNum(int, int, uint32_t) const override { return 0; }
    std::string storeReport(int) const override { return {}; }
    uint32_t uiResultWord(uint32_t) const override { return 0; }

    // pollEvent with the whole event (a scripted click carries kind and position only).
    bool pollInputEvent(ui::InputEvent& ev);

    // Font: draws one glyph (a box when the font has none of that number), runs the font search
    // (QEL_UI_FONT, then kFontFiles), reads one file (gzip-compressed when its name ends in
    // ".gz") and installs the bytes when they are a valid PSF2 or PSF1 font.
    void drawGlyph(int x, int y, uint32_t glyph, uint32_t colour, int scale);
    void loadFont();
    bool loadOne(const char* path);
    bool parsePsf(const std::string& bytes);

    // Members that do nothing in this host.
    void imgPump() {}
    std::string dataDir() const { return {}; }
    void registerImage(ImgEntry&) {}
    void resizeCanvas(int, int) {}
    void noteStaleFrame() const {}
    void loadSettings() {}
    void saveSettings() const {}

    ui::Window* window() const { return window_.get(); }
    int32_t frameCount() const { return frames_; }
    const std::vector<Click>& clicks() const { return clicks_; }
    int32_t glyphWidth() const { return glyphW_; }
    int32_t glyphHeight() const { return glyphH_; }
    int32_t glyphBytes() const { return glyphBytes_; }
    int32_t glyphCount() const { return glyphCount_; }
    const std::vector<uint8_t>& glyphs() const { return glyphs_; }
    // The glyph for a code point; kNoGlyph when the font has none (a box is drawn).
    static constexpr uint32_t kNoGlyph = 0xFFFFFFFFu;
    uint32_t glyphFor(uint32_t codePoint) const;

  private:
    bool nextClick(int32_t& x, int32_t& y);
    void debugLine() const;
    void drawGlyphAt(int64_t x, int64_t y, uint32_t glyph, uint32_t colour, int64_t s);
    void setUnicode(std::vector<std::pair<uint32_t, uint32_t>> table);

    std::vector<std::unique_ptr<ImgEntry>> imageCache_;
    std::map<std::string, int32_t> imageIndex_;
    std::vector<Click> clicks_;
    int32_t clickWait_ = 0;
    size_t scriptPos_ = 0;
    int32_t lastX_ = 0, lastY_ = 0;
    std::unique_ptr<ui::Window> window_;
    std::vector<uint8_t> glyphs_;
    // The font's Unicode table: (code point, glyph), sorted by code point; empty without one.
    std::vector<std::pair<uint32_t, uint32_t>> unicode_;
    uint32_t replacement_ = kNoGlyph;  // the glyph of U+FFFD
    bool fontTried_ = false;
    bool headlessNoted_ = false;  // the headless notice was written
    int32_t glyphW_ = 8, glyphH_ = 16, glyphBytes_ = 16, glyphCount_ = 0;
    int32_t frames_ = 0;
};

}  // namespace qor::qelui
