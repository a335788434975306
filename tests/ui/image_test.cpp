// Image kinds by their leading bytes, the decode messages and the circular mask.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "qor/ui/image.h"
#include "temp_dir.h"

namespace {

namespace img = qor::img;

int32_t sniffText(const std::string& s) {
    return img::sniff(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Image, Sniff) {
    // Binary cases pass their length because a string built from a bare literal would end at the
    // zero byte in the JFIF case. For RIFF data the four bytes after the tag are ignored, and WEBP
    // must follow in full.
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {std::string("\x89PNG\r\n\x1A\n", 8), 1},
        {std::string("\x89PNGxxxx", 8), 1},  // only the first four bytes count
        {std::string("\x89PNG", 4), 0},      // too short
        {std::string("\xFF\xD8\xFF", 3), 2},
        {std::string("\xFF\xD8\xFE", 3), 0},
        {std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), 2},
        {std::string("\xFF\xD8", 2), 0},
        {"RIFF\x01\x02\x03\x04WEBP", 3},
        {"RIFF\x01\x02\x03\x04WEB", 0},
        {"RIFF\x01\x02\x03\x04WAVE", 0},
        {"GIF89a..", 0},
        {"", 0},
    };
    for (const auto& [bytes, kind] : cases) EXPECT_EQ(sniffText(bytes), kind) << bytes.size();
    EXPECT_EQ(img::sniff(nullptr, 20), 0);
}

TEST(Image, EveryDecodeFailsNamingTheFormat) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("\x89PNG\r\n\x1A\n", 8), "png: support not built in"},
        {std::string("\xFF\xD8\xFF", 3), "jpeg: support not built in"},
        {"RIFF....WEBPVP8 ", "webp: support not built in"},
        {"hello", "not a png, jpeg or webp image"},
    };
    qel::testing::TempDir tmp;
    for (const auto& [bytes, msg] : cases) {
        img::Image out;
        // A marker value, to show that a failed decode leaves the caller's image alone.
        out.w = 3;
        std::string err;
        EXPECT_FALSE(img::decodeMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                       out, err));
        EXPECT_EQ(err, msg);
        EXPECT_EQ(out.w, 3);  // untouched
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before decodeFile opens it.
        std::ofstream(tmp.file("f"), std::ios::binary) << bytes;
        err.clear();
        EXPECT_FALSE(img::decodeFile(tmp.file("f"), out, err));
        EXPECT_EQ(err, msg);
    }
    std::ofstream(tmp.file("empty"), std::ios::binary).flush();
    // A missing file, an empty one and a directory share one message; an empty file is not
    // reported as an unknown format.
    for (const std::string& path : {tmp.file("missing"), tmp.file("empty"), tmp.path()}) {
        img::Image out;
        std::string err;
        EXPECT_FALSE(img::decodeFile(path, out, err));
        EXPECT_EQ(err, "cannot read " + path);
    }
}

img::Image opaque(int32_t w, int32_t h) {
    img::Image i;
    i.w = w;
    i.h = h;
    i.pixels.assign(size_t(w) * size_t(h), 0xFF123456u);
    return i;
}

uint32_t alphaAt(const img::Image& i, int32_t x, int32_t y) {
    return i.pixels[size_t(y) * size_t(i.w) + size_t(x)] >> 24;
}

// The expected alphas follow from coverage = radius - distance of the pixel's centre from the
// image's centre, held between 0 and 1. For pixel 1, 0 of a 4 x 4 image that is 2 - 1.5811 =
// 0.4189, and times 255, rounded, 107. The corners lie 2.1213 away and become 0.
TEST(Image, CircleMask) {
    const img::Image m4 = img::circleMask(opaque(4, 4));
    for (auto [x, y] : std::initializer_list<std::pair<int, int>>{{0, 0}, {3, 0}, {0, 3}, {3, 3}})
        EXPECT_EQ(alphaAt(m4, x, y), 0u);
    EXPECT_EQ(alphaAt(m4, 1, 0), 107u);
    EXPECT_EQ(alphaAt(m4, 1, 1), 255u);
    for (uint32_t p : m4.pixels) EXPECT_EQ(p & 0xFFFFFFu, 0x123456u);  // colour kept

    const img::Image m3 = img::circleMask(opaque(3, 3));
    EXPECT_EQ(alphaAt(m3, 1, 1), 255u);
    // Here the radius is 1.5 and the distance 1, so half of 255 is rounded up to 128.
    EXPECT_EQ(alphaAt(m3, 0, 1), 128u);
    EXPECT_EQ(alphaAt(m3, 0, 0), 22u);

    const img::Image m2 = img::circleMask(opaque(2, 2));
    for (uint32_t p : m2.pixels) EXPECT_EQ(p >> 24, 75u);

    img::Image half = opaque(2, 2);
    half.pixels[0] = 0x80FFFFFFu;  // alpha scales with the coverage
    // The existing alpha is multiplied by the coverage, not replaced: 128 * 0.2929 + 0.5 truncates
    // to 37.
    EXPECT_EQ(img::circleMask(half).pixels[0] >> 24, uint32_t(128 * (1 - 0.70710678) + 0.5));

    // An image without area, or whose pixel array is shorter than width times height, comes back
    // unchanged, so the mask never indexes past the array.
    img::Image empty = opaque(0, 5);
    EXPECT_EQ(img::circleMask(empty).pixels, empty.pixels);
    img::Image shortArray = opaque(3, 3);
    shortArray.pixels.pop_back();
    EXPECT_EQ(img::circleMask(shortArray).pixels, shortArray.pixels);
}

}  // namespace
