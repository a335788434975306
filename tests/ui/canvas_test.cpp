// The canvas primitives against the plain rendering of reference.h, and the primitives with
// arguments far outside the canvas: they stay inside it and cost no more than it holds.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "qor/ui/canvas.h"
#include "reference.h"

namespace {

using qor::ui::Canvas;
using ui_test::Ref;

constexpr uint32_t kInk = 0xFF336699u;

// A canvas and its reference, both filled with a pattern so that every write shows.
struct Pair {
    Canvas c;
    Ref r;
    Pair(int32_t w, int32_t h) : r(w, h) {
        c.w = w;
        c.h = h;
        for (size_t i = 0; i < r.px.size(); ++i) r.px[i] = 0xFF000000u | uint32_t(i * 2654435761u);
        c.pixels = r.px;
    }
};

size_t inked(const Canvas& c) {
    size_t n = 0;
    for (uint32_t p : c.pixels) n += p == kInk;
    return n;
}

struct Case {
    const char* name;
    std::function<void(Canvas&)> onCanvas;
    std::function<void(Ref&)> onRef;
};

#define CASE(name, call)                                        \
    Case {                                                      \
        name, [](Canvas& c) { c.call; }, [](Ref& r) { r.call; } \
    }

TEST(Canvas, PrimitivesMatchTheirDefinitions) {
    const std::vector<Case> cases = {
        CASE("rect inside", fillRect(2, 3, 4, 2, kInk)),
        CASE("rect over the left and top edges", fillRect(-3, -2, 6, 5, kInk)),
        CASE("rect over the right and bottom edges", fillRect(9, 7, 10, 10, kInk)),
        CASE("rect wholly outside", fillRect(20, 2, 3, 3, kInk)),
        CASE("rect of zero width", fillRect(2, 2, 0, 3, kInk)),
        CASE("rect of negative height", fillRect(2, 2, 3, -3, kInk)),
        CASE("rect whose right edge wraps", fillRect(2, 2, INT_MAX, 3, kInk)),
        CASE("rect covering everything",
             fillRect(INT_MIN / 2, INT_MIN / 2, INT_MAX, INT_MAX, kInk)),
        CASE("stroke 1 on 1x1", strokeRect(4, 4, 1, 1, kInk, 1)),
        CASE("stroke 1 on 3x3", strokeRect(1, 1, 3, 3, kInk, 1)),
        CASE("stroke 2 on 7x6", strokeRect(2, 1, 7, 6, kInk, 2)),
        CASE("stroke thick enough to fill", strokeRect(1, 1, 6, 5, kInk, 3)),
        CASE("stroke 0", strokeRect(1, 1, 6, 5, kInk, 0)),
        CASE("stroke over an edge", strokeRect(-2, 5, 8, 8, kInk, 1)),
        CASE("line point", line(3, 4, 3, 4, kInk)),
        CASE("line (0,0)-(3,1)", line(0, 0, 3, 1, kInk)),
        CASE("line (3,1)-(0,0)", line(3, 1, 0, 0, kInk)),
        CASE("line slope 1", line(1, 1, 7, 7, kInk)),
        CASE("line steep", line(2, 0, 5, 8, kInk)),
        CASE("line steep back", line(5, 8, 2, 0, kInk)),
        CASE("line shallow negative", line(11, 2, 0, 6, kInk)),
        CASE("line through the canvas", line(-5, -3, 20, 12, kInk)),
        CASE("line off the canvas", line(-5, 20, 30, 15, kInk)),
        CASE("line leaving at the right", line(6, 6, 40, -1, kInk)),
        CASE("circle 0", circle(5, 4, 0, kInk)),
        CASE("circle 1", circle(5, 4, 1, kInk)),
        CASE("circle 3", circle(5, 4, 3, kInk)),
        CASE("circle negative", circle(5, 4, -1, kInk)),
        CASE("circle off the corner", circle(-2, -1, 4, kInk)),
        CASE("circle larger than the canvas", circle(6, 4, 9, kInk)),
        CASE("circle wholly outside", circle(30, 4, 3, kInk)),
    };
    for (const Case& k : cases) {
        Pair p(12, 9);
        k.onCanvas(p.c);
        k.onRef(p.r);
        ASSERT_EQ(p.c.pixels.size(), p.r.px.size()) << k.name;
        EXPECT_EQ(p.c.pixels, p.r.px) << k.name;
    }
}

TEST(Canvas, TheCountsThatTheRulesName) {
    struct Count {
        const char* name;
        std::function<void(Canvas&)> draw;
        size_t pixels;
    };
    const std::vector<Count> counts = {
        {"circle 0", [](Canvas& c) { c.circle(5, 5, 0, kInk); }, 1},
        {"circle 1", [](Canvas& c) { c.circle(5, 5, 1, kInk); }, 5},
        {"circle -1", [](Canvas& c) { c.circle(5, 5, -1, kInk); }, 0},
        {"slope 1 line", [](Canvas& c) { c.line(0, 0, 6, 6, kInk); }, 7},
        {"3x3 outline", [](Canvas& c) { c.strokeRect(2, 2, 3, 3, kInk, 1); }, 8},
    };
    for (const Count& k : counts) {
        Canvas c;
        c.w = c.h = 11;
        c.pixels.assign(121, 0);
        k.draw(c);
        EXPECT_EQ(inked(c), k.pixels) << k.name;
    }
    Canvas c;
    c.w = 4;
    c.h = 2;
    c.pixels.assign(8, 0);
    c.line(0, 0, 3, 1, kInk);
    EXPECT_EQ(c.pixels, (std::vector<uint32_t>{kInk, kInk, kInk, 0, 0, 0, 0, kInk}));
    c.pixels.assign(8, 0);
    c.line(3, 1, 0, 0, kInk);
    EXPECT_EQ(c.pixels, (std::vector<uint32_t>{kInk, 0, 0, 0, 0, kInk, kInk, kInk}));
}

TEST(Canvas, ClearAndBlit) {
    Canvas c;
    c.w = 3;
    c.h = 2;
    c.pixels.assign(6, 0);
    c.clear(7);
    EXPECT_EQ(c.pixels, std::vector<uint32_t>(6, 7));

    // Wider than the canvas: each source row is read at its own stride.
    const std::vector<uint32_t> src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    c.blit(src, 5, 2);
    EXPECT_EQ(c.pixels, (std::vector<uint32_t>{1, 2, 3, 6, 7, 8}));
    // Smaller: the rest stays.
    c.clear(0);
    c.blit({9, 8}, 1, 2);
    EXPECT_EQ(c.pixels, (std::vector<uint32_t>{9, 0, 0, 8, 0, 0}));
    // A source that does not hold the rows its size promises is read only as far as it goes.
    c.clear(0);
    c.blit({1, 2, 3, 4}, 3, 2);
    EXPECT_EQ(c.pixels, (std::vector<uint32_t>{1, 2, 3, 0, 0, 0}));
    c.blit({5}, 0, 2);
    c.blit({5}, 2, -1);
    EXPECT_EQ(c.pixels, (std::vector<uint32_t>{1, 2, 3, 0, 0, 0}));
}

// Sizes and coordinates that no 32-bit formula survives: each call must stay inside the canvas
// and end quickly (a loop over the figure instead of its visible part would not end within
// the test's time limit).
TEST(Canvas, HugeArgumentsStayInsideAndCostOnlyTheCanvas) {
    Canvas c;
    c.w = 64;
    c.h = 48;
    c.pixels.assign(size_t(c.w) * c.h, 0);

    c.circle(10, 10, INT_MAX, kInk);
    EXPECT_EQ(inked(c), c.pixels.size());
    c.clear(0);
    c.circle(INT_MIN, INT_MAX, INT_MAX, kInk);  // far off: nothing of it is visible
    EXPECT_EQ(inked(c), 0u);
    c.circle(-1000000, 24, 1000032, kInk);  // only its rim's bulge reaches in
    EXPECT_GT(inked(c), 0u);
    EXPECT_LT(inked(c), c.pixels.size());

    c.clear(0);
    c.line(INT_MIN, 5, INT_MAX, 5, kInk);  // the whole row, in exact arithmetic
    EXPECT_EQ(inked(c), size_t(c.w));
    for (int32_t x = 0; x < c.w; ++x) EXPECT_EQ(c.pixels[5 * size_t(c.w) + x], kInk);
    c.clear(0);
    c.line(INT_MIN, INT_MIN, INT_MAX, INT_MAX, kInk);  // the diagonal through the origin
    EXPECT_EQ(inked(c), size_t(c.h));
    for (int32_t i = 0; i < c.h; ++i) EXPECT_EQ(c.pixels[size_t(i) * c.w + i], kInk);
    c.clear(0);
    c.line(INT_MAX, INT_MIN, INT_MAX - 5, INT_MAX, kInk);
    EXPECT_EQ(inked(c), 0u);

    c.clear(0);
    c.fillRect(INT_MIN, INT_MIN, INT_MAX, INT_MAX, kInk);  // ends at -2, -2
    EXPECT_EQ(inked(c), 0u);
    c.strokeRect(INT_MIN, INT_MIN, -1, -1, kInk, INT_MAX);
    c.strokeRect(0, 0, INT_MAX, INT_MAX, kInk, INT_MAX);
    for (uint32_t p : c.pixels) ASSERT_TRUE(p == 0 || p == kInk);
}

TEST(Canvas, NothingIsWrittenWithoutPixels) {
    Canvas c;  // 0 x 0
    c.clear(1);
    c.fillRect(0, 0, 5, 5, 1);
    c.line(0, 0, 5, 5, 1);
    c.circle(0, 0, 5, 1);
    c.blit({1, 2, 3, 4}, 2, 2);
    EXPECT_TRUE(c.pixels.empty());
    c.w = 4;  // a size the array does not hold is not trusted
    c.h = 4;
    c.pixels.assign(3, 0);
    c.fillRect(0, 0, 4, 4, 1);
    c.circle(1, 1, 3, 1);
    EXPECT_EQ(c.pixels, std::vector<uint32_t>(3, 0));
}

}  // namespace
