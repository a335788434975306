// A second, plain rendering of the drawing rules, written pixel by pixel from their
// definitions (32-bit sums that wrap, the line's running sums, the disc's test per pixel),
// for small canvases and arguments; and the frame-dump encoding.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ui_test {

struct Ref {
    int32_t w, h;
    std::vector<uint32_t> px;

    Ref(int32_t width, int32_t height, uint32_t fill = 0xFF000000u)
        : w(width), h(height), px(size_t(width) * size_t(height), fill) {}

    static int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

    void set(int64_t x, int64_t y, uint32_t c) {
        if (x >= 0 && x < w && y >= 0 && y < h) px[size_t(y) * size_t(w) + size_t(x)] = c;
    }
    uint32_t at(int32_t x, int32_t y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }

    void clear(uint32_t c) { px.assign(px.size(), c); }

    void fillRect(int32_t x, int32_t y, int32_t rw, int32_t rh, uint32_t c) {
        const int32_t right = wrap(int64_t(x) + rw), bottom = wrap(int64_t(y) + rh);
        for (int32_t py = 0; py < h; ++py)
            for (int32_t qx = 0; qx < w; ++qx)
                if (qx >= x && qx < right && py >= y && py < bottom) set(qx, py, c);
    }

    void strokeRect(int32_t x, int32_t y, int32_t rw, int32_t rh, uint32_t c, int32_t t) {
        if (t <= 0) return;
        fillRect(x, y, rw, t, c);
        fillRect(x, wrap(int64_t(y) + rh - t), rw, t, c);
        fillRect(x, y, t, rh, c);
        fillRect(wrap(int64_t(x) + rw - t), y, t, rh, c);
    }

    void line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t c) {
        const int32_t dx = x1 - x0, dy = y1 - y0;
        const int32_t n = std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy);
        if (n == 0) {
            set(x0, y0, c);
            return;
        }
        int32_t sx = 0, sy = 0;  // i * dx and i * dy, kept as running sums
        for (int32_t i = 0; i <= n; ++i, sx += dx, sy += dy) set(x0 + sx / n, y0 + sy / n, c);
    }

    void circle(int32_t cx, int32_t cy, int32_t r, uint32_t c) {
        for (int32_t dy = -r; dy <= r; ++dy)
            for (int32_t dx = -r; dx <= r; ++dx)
                if (dx * dx + dy * dy <= r * r) set(int64_t(cx) + dx, int64_t(cy) + dy, c);
    }

    // Glyphs of a font of `gw` x `gh` (rows of (gw + 7) / 8 bytes, MSB leftmost) side by side,
    // one square per ink bit; kLineFeed starts a new line at x, and a number without a glyph
    // is a box with a black inside.
    static constexpr uint32_t kLineFeed = 0xFFFFFFFEu;
    void glyphRun(int32_t x, int32_t y, const std::vector<uint32_t>& run, uint32_t c, int32_t scale,
                  const std::vector<uint8_t>& glyphs, int32_t gw, int32_t gh, int32_t bytesPer,
                  int32_t count) {
        const int32_t sc = scale < 1 ? 1 : scale;
        int32_t px0 = x, py0 = y;
        for (uint32_t b : run) {
            if (b == kLineFeed) {
                px0 = x;
                py0 += gh * sc;
                continue;
            }
            if (glyphs.empty() || b >= uint32_t(count)) {
                fillRect(px0, py0, gw * sc, gh * sc, c);
                fillRect(px0 + sc, py0 + sc, (gw - 2) * sc, (gh - 2) * sc, 0xFF000000u);
            } else {
                const int32_t rb = (gw + 7) / 8;
                const uint8_t* g = glyphs.data() + size_t(b) * size_t(bytesPer);
                for (int32_t i = 0; i < gh; ++i)
                    for (int32_t j = 0; j < gw; ++j)
                        if (g[i * rb + j / 8] & (0x80 >> (j % 8)))
                            fillRect(px0 + j * sc, py0 + i * sc, sc, sc, c);
            }
            px0 += gw * sc;
        }
    }

    // Text with a font without a Unicode table: an ASCII byte is the glyph of its number; the
    // texts given here hold no multi-byte sequence, so each byte from 0x80 on is one box.
    void text(int32_t x, int32_t y, const std::string& s, uint32_t c, int32_t scale,
              const std::vector<uint8_t>& glyphs, int32_t gw, int32_t gh, int32_t bytesPer,
              int32_t count) {
        std::vector<uint32_t> run;
        for (unsigned char b : s) run.push_back(b == '\n' ? kLineFeed : b < 0x80 ? b : ~0u);
        glyphRun(x, y, run, c, scale, glyphs, gw, gh, bytesPer, count);
    }

    // "P6\nW H\n255\n" and red, green, blue per pixel.
    std::string ppm() const {
        std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        for (uint32_t p : px) {
            out.push_back(char((p >> 16) & 0xFF));
            out.push_back(char((p >> 8) & 0xFF));
            out.push_back(char(p & 0xFF));
        }
        return out;
    }
};

}  // namespace ui_test
