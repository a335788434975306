// Half-precision conversions: every binary16 pattern, round-to-nearest-even on random floats,
// and the documented edge values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "qor/kernels/quant/quant.h"

using qor::quant::f16ToF32;
using qor::quant::f32ToF16;

namespace {

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float fromBits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

TEST(Half, EveryPatternRoundTrips) {
    for (uint32_t h = 0; h < 65536; ++h) {
        const float f = f16ToF32(uint16_t(h));
        const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF);
        if (nan) {
            EXPECT_TRUE(std::isnan(f)) << h;
            EXPECT_EQ(uint16_t((h & 0x8000) | 0x7E00), f32ToF16(f)) << h;
            // The payload is kept on the way up.
            EXPECT_EQ((h & 0x3FFu) << 13, bits(f) & 0x7FFFFFu) << h;
        } else {
            EXPECT_EQ(h, f32ToF16(f)) << h;
        }
    }
}

// The nearest binary16 value, ties to the even pattern, from a double-precision comparison
// with the neighbouring patterns.
TEST(Half, RoundsRandomFloatsToNearestEven) {
    std::mt19937 rng(11);
    for (int i = 0; i < 200000; ++i) {
        // Exponents around the binary16 range, including subnormals and overflow.
        const uint32_t u = (rng() & 0x807FFFFFu) | ((96 + rng() % 50) << 23);
        const float x = fromBits(u);
        const uint16_t h = f32ToF16(x);
        const double ax = std::fabs(double(x));
        const uint16_t mag = h & 0x7FFF;
        ASSERT_EQ(x < 0, (h & 0x8000) != 0);
        if (mag == 0x7C00) {  // infinity: x is at least halfway past the largest finite value
            EXPECT_GE(ax, 65520.0) << x;
            continue;
        }
        const double here = f16ToF32(mag);
        const double below = mag ? f16ToF32(uint16_t(mag - 1)) : -1.0;
        const double above = f16ToF32(uint16_t(mag + 1));
        const double err = std::fabs(ax - here);
        EXPECT_LE(err, std::fabs(ax - above)) << x;
        if (mag) {
            EXPECT_LE(err, std::fabs(ax - below)) << x;
        }
        if (err == std::fabs(ax - above) || (mag && err == std::fabs(ax - below))) {
            EXPECT_EQ(0, mag & 1) << "tie not to even: " << x;
        }
    }
}

TEST(Half, EdgeValues) {
    EXPECT_EQ(0x7BFF, f32ToF16(65504.0f));
    EXPECT_EQ(0x7C00, f32ToF16(65520.0f));
    EXPECT_EQ(0x7BFF, f32ToF16(65519.996f));
    EXPECT_EQ(0x0001, f32ToF16(std::ldexp(1.0f, -24)));
    EXPECT_EQ(0x0000, f32ToF16(std::ldexp(1.0f, -25)));
    EXPECT_EQ(0x0001, f32ToF16(std::nextafter(std::ldexp(1.0f, -25), 1.0f)));
    EXPECT_EQ(0x8000, f32ToF16(-0.0f));
    EXPECT_EQ(0x7E00, f32ToF16(NAN));
    EXPECT_EQ(0xFE00, f32ToF16(-NAN));
    EXPECT_EQ(0x7C00, f32ToF16(INFINITY));
    EXPECT_EQ(0xFC00, f32ToF16(-1e10f));
    EXPECT_EQ(0x0400, f32ToF16(std::ldexp(1023.5f, -24)));  // rounds up into the smallest normal

    EXPECT_EQ(std::ldexp(1.0f, -24), f16ToF32(0x0001));
    EXPECT_NE(bits(f16ToF32(0x7E01)), bits(f16ToF32(0x7E00)));
    EXPECT_EQ(0x80000000u, bits(f16ToF32(0x8000)));
    EXPECT_EQ(1.0f, f16ToF32(0x3C00));
    EXPECT_EQ(-2.0f, f16ToF32(0xC000));
}

}  // namespace
