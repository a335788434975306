// libFuzzer target for what reaches the UI host from outside: console font files and the
// sizes and coordinates that apps draw with.
//
// The first byte picks the mode. Font mode: the rest is a font file; an accepted font has
// metrics inside their limits and glyph bytes that every row of every glyph fits in, a
// rejected one leaves the font as it was, and text in every glyph at the scales the input
// names stays on the canvas. Drawing mode: the rest is a list of primitives with 32-bit
// arguments, drawn on a small canvas that must keep its size (any write outside it is an
// AddressSanitizer report; a loop over a figure instead of its visible part, a timeout).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qor/ui/canvas.h"
#include "qor/ui/runtime_host.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "ui_draw_fuzz: invariant broken: %s\n", what);
        std::abort();
    }
}

int32_t i32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<int32_t>(v);
}

qor::qelui::RuntimeHost& host() {
    static qor::qelui::RuntimeHost* h = [] {
        unsetenv("DISPLAY");
        unsetenv("QEL_UI_DUMP");
        setenv("QEL_UI_FONT", "/nonexistent", 1);
        auto* made = new qor::qelui::RuntimeHost;
        made->winOpen("fuzz", 48, 32, 0);
        return made;
    }();
    return *h;
}

void fontMode(const uint8_t* data, size_t size) {
    qor::qelui::RuntimeHost& h = host();
    const int32_t w = h.glyphWidth(), ht = h.glyphHeight(), bytes = h.glyphBytes();
    const int32_t count = h.glyphCount();
    const size_t stored = h.glyphs().size();
    const std::string file(reinterpret_cast<const char*>(data), size);
    if (h.parsePsf(file)) {
        check(h.glyphWidth() >= 1 && h.glyphWidth() <= 64, "width");
        check(h.glyphHeight() >= 1 && h.glyphHeight() <= 64, "height");
        check(h.glyphCount() >= 1 && h.glyphBytes() >= 1, "count");
        check(size_t(h.glyphBytes()) >= size_t(h.glyphHeight()) * ((h.glyphWidth() + 7) / 8),
              "rows fit a glyph");
        check(h.glyphs().size() == size_t(h.glyphCount()) * size_t(h.glyphBytes()), "glyph area");
    } else {
        check(h.glyphWidth() == w && h.glyphHeight() == ht && h.glyphBytes() == bytes &&
                  h.glyphCount() == count && h.glyphs().size() == stored,
              "a rejected font changes nothing");
    }
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i) all[size_t(i)] = char(i);
    const int32_t x = size >= 12 ? i32(data + size - 12) : -3;
    const int32_t y = size >= 8 ? i32(data + size - 8) : 2;
    const int32_t scale = size >= 4 ? i32(data + size - 4) : 1;
    h.text(x, y, all, 0xFFFFFFFFu, scale);
    h.text(x, y, all, 0xFFFFFFFFu, scale & 7);
    check(h.window()->canvas.pixels.size() == 48 * 32, "canvas size");
}

void drawMode(const uint8_t* data, size_t size) {
    static qor::ui::Canvas c = [] {
        qor::ui::Canvas k;
        k.w = 37;
        k.h = 23;
        k.pixels.assign(37 * 23, 0);
        return k;
    }();
    constexpr size_t kOp = 1 + 6 * 4;
    for (size_t at = 0; at + kOp <= size; at += kOp) {
        const uint8_t* p = data + at + 1;
        const int32_t a = i32(p), b = i32(p + 4), cc = i32(p + 8), d = i32(p + 12);
        const int32_t e = i32(p + 16);
        const uint32_t colour = uint32_t(i32(p + 20));
        switch (data[at] % 5) {
            case 0:
                c.fillRect(a, b, cc, d, colour);
                break;
            case 1:
                c.strokeRect(a, b, cc, d, colour, e);
                break;
            case 2:
                c.line(a, b, cc, d, colour);
                break;
            case 3:
                c.circle(a, b, cc, colour);
                break;
            default:
                c.blit(c.pixels, a % 64, b % 64);
                break;
        }
    }
    check(c.pixels.size() == 37 * 23 && c.w == 37 && c.h == 23, "canvas size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        fontMode(data + 1, size - 1);
    else
        drawMode(data + 1, size - 1);
    return 0;
}
