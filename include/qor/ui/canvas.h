// The software framebuffer that bytecode apps draw into: 32-bit pixels 0xAARRGGBB, row by row
// from the top. The primitives overwrite pixels (no blending, no anti-aliasing) and write only
// inside the canvas, whatever their arguments: every loop is clipped to the canvas before it
// runs, so a primitive never costs more than the canvas holds, however large its sizes.
#pragma once

#include <cstdint>
#include <vector>

namespace qor::ui {

struct Canvas {
    int32_t w = 0;
    int32_t h = 0;
    std::vector<uint32_t> pixels;  // w * h pixels; pixel (x, y) is element y * w + x

    // Every pixel becomes `colour`.
    void clear(uint32_t colour);
    // The rectangle [x, x + width) x [y, y + height), cut at the canvas border. The right and
    // bottom edges are 32-bit sums that wrap: a width that overflows draws nothing.
    void fillRect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t colour);
    // The outline as four filled bands of `thickness` (top, bottom, left, right).
    void strokeRect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t colour,
                    int32_t thickness);
    // A one-pixel line from (x0, y0) to (x1, y1), both ends included: point i of n =
    // max(|dx|, |dy|) is (x0 + i * dx / n, y0 + i * dy / n) with division towards zero.
    void line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour);
    // The disc of pixels with dx * dx + dy * dy <= r * r; a negative radius draws nothing.
    void circle(int32_t cx, int32_t cy, int32_t radius, uint32_t colour);
    // Copies a srcW x srcH block (rows srcW apart in `src`) to the top-left corner. Rows that
    // `src` does not hold in full are not read.
    void blit(const std::vector<uint32_t>& src, int32_t srcW, int32_t srcH);
};

}  // namespace qor::ui
