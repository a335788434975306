// K-quant super-blocks: scale unpacking, bounded round-trip error of Q4_K, Q5_K and Q6_K on
// seeded data (including groups whose values are all positive), sizes and partial blocks, and
// the Q8_K decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "qor/kernels/quant/quant.h"
#include "qor/kernels/quant/quant_k.h"

using namespace qor;
using namespace qor::quant;

namespace {

using Codec = void (*)(const float*, void*, size_t);
using Decoder = void (*)(const void*, float*, size_t);

struct Format {
    const char* name;
    DType type;
    Codec enc;
    Decoder dec;
    int levels;  // codes per group range
};
const Format kFormats[] = {{"Q4_K", DType::Q4_K, quantQ4K, dequantQ4K, 15},
                           {"Q5_K", DType::Q5_K, quantQ5K, dequantQ5K, 31},
                           {"Q6_K", DType::Q6_K, quantQ6K, dequantQ6K, 62}};

std::vector<float> roundTrip(const Format& f, const std::vector<float>& x) {
    std::vector<uint8_t> buf(quantizedBytes(f.type, x.size()));
    f.enc(x.data(), buf.data(), x.size());
    std::vector<float> y(x.size());
    f.dec(buf.data(), y.data(), y.size());
    return y;
}

// Largest error within each group of 32 against the group's own spread; the affine formats
// (Q4_K, Q5_K) cover the range [min(x, 0), max(x)], Q6_K the range [-amax, amax], each in
// `levels` steps, plus the rounding of the 6-bit group scales and the half super-scales.
void expectBoundedError(const Format& f, const std::vector<float>& x, const char* what) {
    const std::vector<float> y = roundTrip(f, x);
    for (size_t g = 0; g * 32 < x.size(); ++g) {
        float lo = 0, hi = 0, amax = 0;
        for (size_t i = 32 * g; i < x.size() && i < 32 * g + 32; ++i) {
            lo = std::fmin(lo, x[i]), hi = std::fmax(hi, x[i]),
            amax = std::fmax(amax, std::fabs(x[i]));
        }
        const float span = f.type == DType::Q6_K ? 2 * amax : hi - lo;
        float blockMax = 0;  // the super-block's largest magnitude sets the scale resolution
        for (size_t i = 256 * (g / 8); i < x.size() && i < 256 * (g / 8) + 256; ++i) {
            blockMax = std::fmax(blockMax, std::fabs(x[i]));
        }
        const float bound = 0.5f * span / float(f.levels) + blockMax / 40.0f + 1e-6f;
        for (size_t i = 32 * g; i < x.size() && i < 32 * g + 32; ++i) {
            ASSERT_LE(std::fabs(x[i] - y[i]), bound) << f.name << " " << what << " element " << i;
        }
    }
}

TEST(KQuant, ScaleUnpacking) {
    const uint8_t q[12] = {0xC1, 0x02, 0x03, 0x04, 0x45, 0x06, 0x07, 0x08, 0x9A, 0x0B, 0x0C, 0x0D};
    uint8_t s, m;
    getScaleMinK4(0, q, s, m);
    EXPECT_EQ(1, s);
    EXPECT_EQ(5, m);
    getScaleMinK4(4, q, s, m);
    EXPECT_EQ(58, s);
    EXPECT_EQ(25, m);
}

TEST(KQuant, RandomDataRoundTripsWithinTheFormatError) {
    std::mt19937 rng(9);
    for (const Format& f : kFormats) {
        for (float range : {0.01f, 1.0f, 50.0f}) {
            std::uniform_real_distribution<float> u(-range, range);
            std::vector<float> x(256 * 6 + 100);
            for (float& v : x) v = u(rng);
            expectBoundedError(f, x, "uniform");
        }
    }
}

// Groups whose values are all positive keep their offset (they used to decode near 0).
TEST(KQuant, PositiveGroupsKeepTheirOffset) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (const Format& f : kFormats) {
        std::vector<float> x(512);
        for (size_t i = 0; i < x.size(); ++i) {
            const size_t g = i / 32;
            x[i] = g % 3 == 0   ? 10.0f + u(rng)        // all positive, large offset
                   : g % 3 == 1 ? 2.0f * u(rng) - 1.0f  // mixed signs
                                : -5.0f - u(rng);       // all negative
        }
        expectBoundedError(f, x, "offset groups");

        std::vector<float> same(256, 3.0f);
        const std::vector<float> y = roundTrip(f, same);
        for (float v : y) EXPECT_NEAR(3.0f, v, 0.05f) << f.name;
    }
}

TEST(KQuant, ConstantNegativeBlockDecodesToItsValue) {
    const std::vector<float> x(256, -2.5f);
    for (const Format& f : kFormats) {
        for (float v : roundTrip(f, x)) EXPECT_NEAR(-2.5f, v, 0.03f) << f.name;
    }
}

TEST(KQuant, PartialSuperBlocks) {
    std::vector<float> x(300);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(float(i));
    EXPECT_EQ(288u, quantizedBytesK(DType::Q4_K, 300));
    std::vector<uint8_t> buf(288);
    quantQ4K(x.data(), buf.data(), 300);
    std::vector<float> y(301, 77.0f);
    dequantQ4K(buf.data(), y.data(), 300);
    EXPECT_EQ(77.0f, y[300]);  // exactly 300 written
    for (size_t i = 0; i < 300; ++i) EXPECT_NEAR(x[i], y[i], 0.1f);
    // Nothing is written for 0 elements.
    buf.assign(288, 0xAB);
    quantQ4K(x.data(), buf.data(), 0);
    EXPECT_EQ(0xAB, buf[0]);
}

TEST(KQuant, Q6ZeroBlock) {
    const std::vector<float> x(256, 0.0f);
    Q6KBlock b;
    quantQ6K(x.data(), &b, 256);
    EXPECT_EQ(0, b.d);
    for (int8_t s : b.scales) EXPECT_EQ(0, s);
    for (float v : roundTrip(kFormats[2], x)) EXPECT_EQ(0.0f, v);
}

TEST(KQuant, Q8KDecodesWholeSuperBlocksOnly) {
    std::vector<Q8KBlock> blocks(2);
    for (int b = 0; b < 2; ++b) {
        blocks[b].d = f32ToF16(b ? 0.5f : 0.25f);
        for (int i = 0; i < 256; ++i) blocks[b].qs[i] = int8_t(i - 128);
        for (int g = 0; g < 16; ++g) blocks[b].bsums[g] = f32ToF16(1.0f + g);
    }
    std::vector<float> y(512, 9.0f);
    dequantQ8K(blocks.data(), y.data(), 511);
    EXPECT_EQ(9.0f, y[256]);
    EXPECT_EQ(9.0f, y[510]);
    EXPECT_EQ((float(-128) * 0.25f) * 1.0f, y[0]);
    EXPECT_EQ((float(127) * 0.25f) * 16.0f, y[255]);
    dequantQ8K(blocks.data(), y.data(), 512);
    EXPECT_EQ((float(-128) * 0.5f) * 1.0f, y[256]);  // the second block's own scale
}

}  // namespace
