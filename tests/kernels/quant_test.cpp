// Storage sizes and the 32-element block formats Q4_0 and Q8_0.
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

TEST(QuantTypes, Sizes) {
    EXPECT_EQ(36u, quantizedBytes(DType::Q4_0, 33));
    EXPECT_EQ(34u, quantizedBytes(DType::Q8_0, 32));
    EXPECT_EQ(6u, quantizedBytes(DType::F16, 3));
    EXPECT_EQ(12u, quantizedBytes(DType::F32, 3));
    EXPECT_EQ(136u, quantizedBytes(DType::IQ4_XS, 1));
    EXPECT_EQ(290u, quantizedBytes(DType::Q8_K, 1));
    EXPECT_EQ(420u, quantizedBytes(DType::Q6_K, 257));
    EXPECT_EQ(144u, quantizedBytes(DType::Q4_K, 256));
    EXPECT_EQ(352u, quantizedBytes(DType::Q5_K, 300));
    EXPECT_EQ(0u, quantizedBytes(DType(kDTypeCount), 100));
    EXPECT_EQ(0u, quantizedBytesK(DType::Q8_0, 256));
    EXPECT_EQ(136u, quantizedBytesK(DType::IQ4_XS, 200));
    EXPECT_EQ(0u, quantizedBytes(DType::Q4_0, 0));
}

TEST(Q40, EncodesTheDocumentedBlock) {
    float x[32] = {-8.0f, 1.0f};
    Q40Block b;
    quantQ40(x, &b, 32);
    EXPECT_EQ(0x3C00, b.d);
    EXPECT_EQ(0x90, b.qs[0]);  // codes 0 and 9
    for (int i = 1; i < 16; ++i) EXPECT_EQ(0x88, b.qs[i]);

    // A positive extreme gives a negative scale; that element gets code 0 and its own value.
    float y[32] = {0.5f, 4.0f, -1.0f};
    quantQ40(y, &b, 32);
    EXPECT_LT(f16ToF32(b.d), 0.0f);
    EXPECT_EQ(0, b.qs[0] >> 4);
    float out[32];
    dequantQ40(&b, out, 32);
    EXPECT_EQ(4.0f, out[1]);
}

TEST(Q40, PartialBlockAndZeros) {
    std::vector<float> x(33, 0.25f);
    std::vector<uint8_t> buf(quantizedBytes(DType::Q4_0, 33), 0xEE);
    quantQ40(x.data(), buf.data(), 33);
    // The second block holds one value and 31 zeros (code 8).
    const uint8_t* second = buf.data() + 18;
    EXPECT_EQ(0x8, second[2 + 0] >> 4);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(0x88, second[2 + i]);
    float zeros[32] = {};
    Q40Block b;
    quantQ40(zeros, &b, 32);
    EXPECT_EQ(0, b.d);
    for (uint8_t q : b.qs) EXPECT_EQ(0x88, q);
}

TEST(Q80, ZeroBlock) {
    float x[32] = {};
    Q80Block b;
    std::memset(&b, 0x55, sizeof b);
    quantQ80(x, &b, 32);
    EXPECT_EQ(0, b.d);
    for (int8_t q : b.qs) EXPECT_EQ(0, q);
}

// Seeded data of several magnitudes decodes within the step of each format.
TEST(BlockFormats, RoundTripErrorIsBounded) {
    std::mt19937 rng(5);
    for (float range : {0.05f, 1.0f, 300.0f}) {
        std::uniform_real_distribution<float> u(-range, range);
        const size_t n = 32 * 40 + 7;
        std::vector<float> x(n), y(n);
        for (float& v : x) v = u(rng);
        std::vector<uint8_t> q4(quantizedBytes(DType::Q4_0, n)), q8(quantizedBytes(DType::Q8_0, n));
        quantQ40(x.data(), q4.data(), n);
        quantQ80(x.data(), q8.data(), n);
        for (int fmt = 0; fmt < 2; ++fmt) {
            if (fmt == 0) dequantQ40(q4.data(), y.data(), n);
            if (fmt == 1) dequantQ80(q8.data(), y.data(), n);
            for (size_t b = 0; b * 32 < n; ++b) {
                float amax = 0;
                for (size_t i = 32 * b; i < n && i < 32 * b + 32; ++i)
                    amax = std::fmax(amax, std::fabs(x[i]));
                // Q4_0: one step (amax / 8) at the clamped end; Q8_0: half a step plus the
                // rounding of the half-precision scale.
                const float bound = fmt == 0 ? amax / 8 * 1.01f : amax / 127 * 0.5f + amax * 1e-3f;
                for (size_t i = 32 * b; i < n && i < 32 * b + 32; ++i) {
                    EXPECT_LE(std::fabs(x[i] - y[i]), bound) << "format " << fmt << " i " << i;
                }
            }
        }
    }
}

}  // namespace
