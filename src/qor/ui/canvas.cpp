// Canvas primitives. Each one works out the part of its figure that lies on the canvas first
// and loops over that part only: the cost is bounded by the canvas, never by the arguments.
// Coordinates that the figure's formulas would carry past the 32-bit range are computed in
// wider integers; where no sum leaves that range the pixels are exactly those of the
// 32-bit formulas.
#include "qor/ui/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace qor::ui {

namespace {

// x + y in 32-bit two's complement, without the undefined behaviour of a signed overflow.
int32_t wrapAdd(int32_t x, int32_t y) {
    return static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
}

// The usable size: none when the pixel array does not hold w * h pixels.
bool usable(const Canvas& c) {
    return c.w > 0 && c.h > 0 && c.pixels.size() >= size_t(c.w) * size_t(c.h);
}

// Fills [left, right) x [top, bottom), already inside the canvas.
void fillClipped(Canvas& c, int64_t left, int64_t top, int64_t right, int64_t bottom,
                 uint32_t colour) {
    const size_t width = size_t(right - left);
    uint32_t* row = c.pixels.data() + size_t(top) * size_t(c.w) + size_t(left);
    for (int64_t y = top; y < bottom; ++y, row += c.w) std::fill_n(row, width, colour);
}

uint64_t isqrt(uint64_t v) {
    uint64_t s = static_cast<uint64_t>(std::sqrt(static_cast<double>(v)));
    while (s > 0 && s * s > v) --s;
    while ((s + 1) * (s + 1) <= v) ++s;
    return s;
}

// One coordinate of a line: a + trunc(i * d / n) for i in [0, n].
struct Axis {
    int64_t a, d, n;
    int64_t at(int64_t i) const {
        const __int128 p = static_cast<__int128>(i) * d;
        return a + static_cast<int64_t>(p / n);  // division truncates towards zero
    }
};

// The smallest i in [lo, hi] with pred(i), hi + 1 when there is none; pred must be false up to
// some point and true from there on.
template <typename Pred>
int64_t firstTrue(int64_t lo, int64_t hi, Pred pred) {
    int64_t l = lo, r = hi + 1;
    while (l < r) {
        const int64_t m = l + (r - l) / 2;
        if (pred(m))
            r = m;
        else
            l = m + 1;
    }
    return l;
}

// The steps i in [0, n] at which the axis lies in [0, limit); empty when first > last.
void insideRange(const Axis& ax, int64_t limit, int64_t& first, int64_t& last) {
    if (ax.d >= 0) {
        first = firstTrue(0, ax.n, [&](int64_t i) { return ax.at(i) >= 0; });
        last = firstTrue(0, ax.n, [&](int64_t i) { return ax.at(i) >= limit; }) - 1;
    } else {
        first = firstTrue(0, ax.n, [&](int64_t i) { return ax.at(i) < limit; });
        last = firstTrue(0, ax.n, [&](int64_t i) { return ax.at(i) < 0; }) - 1;
    }
}

}  // namespace

void Canvas::clear(uint32_t colour) {
    std::fill(pixels.begin(), pixels.end(), colour);
}

void Canvas::fillRect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t colour) {
    if (!usable(*this)) return;
    const int64_t left = std::max(x, 0), top = std::max(y, 0);
    const int64_t right = std::min(wrapAdd(x, width), w);
    const int64_t bottom = std::min(wrapAdd(y, height), h);
    if (left >= right || top >= bottom) return;
    fillClipped(*this, left, top, right, bottom, colour);
}

void Canvas::strokeRect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t colour,
                        int32_t t) {
    if (t <= 0) return;
    fillRect(x, y, width, t, colour);
    fillRect(x, wrapAdd(y, wrapAdd(height, static_cast<int32_t>(0u - uint32_t(t)))), width, t,
             colour);
    fillRect(x, y, t, height, colour);
    fillRect(wrapAdd(x, wrapAdd(width, static_cast<int32_t>(0u - uint32_t(t)))), y, t, height,
             colour);
}

void Canvas::line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour) {
    if (!usable(*this)) return;
    const int64_t dx = int64_t(x1) - x0, dy = int64_t(y1) - y0;
    const int64_t n = std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy);
    if (n == 0) {
        if (x0 >= 0 && x0 < w && y0 >= 0 && y0 < h) pixels[size_t(y0) * size_t(w) + x0] = colour;
        return;
    }
    const Axis ax{x0, dx, n}, ay{y0, dy, n};
    int64_t fx, lx, fy, ly;
    insideRange(ax, w, fx, lx);
    insideRange(ay, h, fy, ly);
    const int64_t first = std::max(fx, fy), last = std::min(lx, ly);
    // Both coordinates are monotonic in i, so every step of [first, last] is on the canvas;
    // one axis moves by one pixel per step, so there are at most max(w, h) of them.
    for (int64_t i = first; i <= last; ++i)
        pixels[size_t(ay.at(i)) * size_t(w) + size_t(ax.at(i))] = colour;
}

void Canvas::circle(int32_t cx, int32_t cy, int32_t r, uint32_t colour) {
    if (r < 0 || !usable(*this)) return;
    const int64_t rr = int64_t(r) * r;
    const int64_t top = std::max<int64_t>(-int64_t(r), -int64_t(cy));
    const int64_t bottom = std::min<int64_t>(r, int64_t(h) - 1 - cy);
    for (int64_t dy = top; dy <= bottom; ++dy) {
        const int64_t half = static_cast<int64_t>(isqrt(static_cast<uint64_t>(rr - dy * dy)));
        const int64_t left = std::max<int64_t>(int64_t(cx) - half, 0);
        const int64_t right = std::min<int64_t>(int64_t(cx) + half + 1, w);
        if (left >= right) continue;
        const int64_t y = cy + dy;
        fillClipped(*this, left, y, right, y + 1, colour);
    }
}

void Canvas::blit(const std::vector<uint32_t>& src, int32_t srcW, int32_t srcH) {
    if (!usable(*this)) return;
    const int32_t cols = std::min(w, srcW), rows = std::min(h, srcH);
    if (cols < 1 || rows < 1) return;
    for (int32_t r = 0; r < rows; ++r) {
        const size_t from = size_t(r) * size_t(srcW);
        if (from + size_t(cols) > src.size()) return;
        std::copy_n(src.data() + from, cols, pixels.data() + size_t(r) * size_t(w));
    }
}

}  // namespace qor::ui
