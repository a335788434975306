// Known answers for the low-bit decoders: one block per format with its fields laid out by hand
// and the values it decodes to worked out from the block layout. The grid rows and sign bytes
// used are copied below from src/qor/gguf/data (row n is the n-th entry, counting from 0; byte j
// of a row is its j-th lowest byte).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "qor/gguf/lowbit.h"

namespace {

using Decoder = void (*)(const void*, float*, int64_t);

// iq2xxs_grid rows: 0 = 0808080808080808 (8 x8), 1 = 080808080808082b (43 8 8 8 8 8 8 8),
// 100 = 08192b0808081908 (8 25 8 8 8 43 25 8), 254 = 2b2b2b0819190808 (8 8 25 25 8 43 43 43),
// 255 = 2b2b2b1908081908 (8 25 8 8 25 43 43 43).
// iq2s_grid rows: 0 (8 x8), 1 (43 8 8 8 8 8 8 8), 300 = 08191908192b1908 (8 25 43 25 8 25 25 8),
// 600 = 1908192b08190819 (25 8 25 8 43 25 8 25), 1000 = 2b2b082b2b082b08
// (8 43 8 43 43 8 43 43), 1023 = 2b2b2b2b2b2b2b2b (43 x8).
// iq3xxs_grid rows: 0 = 04040404 (4 4 4 4), 1 = 04040414 (20 4 4 4), 50 = 042c2c14
// (20 44 44 4), 200 = 2c043e04 (4 62 4 44), 255 = 3e341c04 (4 28 52 62).
// iq3s_grid rows: 0 = 01010101 (1 1 1 1), 1 = 01010103 (3 1 1 1), 100 = 010f0101 (1 1 15 1),
// 256 = 05090507 (7 5 9 5), 257 = 05090705 (5 7 9 5), 400 = 090f0907 (7 9 15 9),
// 511 = 0f0f0101 (1 1 15 15).
// ksigns_iq2xs: 0 -> 00, 1 -> 81, 2 -> 82, 3 -> 03, 64 -> c0, 127 -> ff.
TEST(LowBitKnownAnswer, TableRowsUsedBelow) {
    using namespace qor::lowbit;
    EXPECT_EQ(0x0808080808080808ull, kIq2xxsGrid[0]);
    EXPECT_EQ(0x080808080808082bull, kIq2xxsGrid[1]);
    EXPECT_EQ(0x08192b0808081908ull, kIq2xxsGrid[100]);
    EXPECT_EQ(0x2b2b2b0819190808ull, kIq2xxsGrid[254]);
    EXPECT_EQ(0x2b2b2b1908081908ull, kIq2xxsGrid[255]);
    EXPECT_EQ(0x0808080808080808ull, kIq2sGrid[0]);
    EXPECT_EQ(0x080808080808082bull, kIq2sGrid[1]);
    EXPECT_EQ(0x08191908192b1908ull, kIq2sGrid[300]);
    EXPECT_EQ(0x1908192b08190819ull, kIq2sGrid[600]);
    EXPECT_EQ(0x2b2b082b2b082b08ull, kIq2sGrid[1000]);
    EXPECT_EQ(0x2b2b2b2b2b2b2b2bull, kIq2sGrid[1023]);
    EXPECT_EQ(0x04040404u, kIq3xxsGrid[0]);
    EXPECT_EQ(0x04040414u, kIq3xxsGrid[1]);
    EXPECT_EQ(0x042c2c14u, kIq3xxsGrid[50]);
    EXPECT_EQ(0x2c043e04u, kIq3xxsGrid[200]);
    EXPECT_EQ(0x3e341c04u, kIq3xxsGrid[255]);
    EXPECT_EQ(0x01010101u, kIq3sGrid[0]);
    EXPECT_EQ(0x01010103u, kIq3sGrid[1]);
    EXPECT_EQ(0x010f0101u, kIq3sGrid[100]);
    EXPECT_EQ(0x05090507u, kIq3sGrid[256]);
    EXPECT_EQ(0x05090705u, kIq3sGrid[257]);
    EXPECT_EQ(0x090f0907u, kIq3sGrid[400]);
    EXPECT_EQ(0x0f0f0101u, kIq3sGrid[511]);
    const std::pair<int, uint8_t> signs[] = {{0, 0x00}, {1, 0x81},  {2, 0x82},
                                             {3, 0x03}, {64, 0xC0}, {127, 0xFF}};
    for (const auto& [i, s] : signs) EXPECT_EQ(s, kKsignsIq2xs[i]) << i;
}

// Places the bytes `v` from offset `from` on.
void put(std::vector<uint8_t>& b, size_t from, std::initializer_list<uint8_t> v) {
    for (uint8_t x : v) b.at(from++) = x;
}

void half(std::vector<uint8_t>& b, size_t at, uint16_t h) {
    b.at(at) = uint8_t(h & 0xFF);
    b.at(at + 1) = uint8_t(h >> 8);
}

// The values `v` from position `from` on.
void set(std::vector<float>& y, size_t from, std::initializer_list<float> v) {
    for (float x : v) y.at(from++) = x;
}

void setRun(std::vector<float>& y, size_t from, size_t count, float v) {
    for (size_t i = from; i < from + count; ++i) y.at(i) = v;
}

void expectDecodes(Decoder dec, const std::vector<uint8_t>& block, const std::vector<float>& want) {
    std::vector<float> got(256, -999.0f);
    dec(block.data(), got.data(), 256);
    for (size_t i = 0; i < 256; ++i) EXPECT_EQ(want[i], got[i]) << "value " << i;
}

// Value e: half h = e / 128, shift 2j with j = (e % 128) / 32, qs byte 32h + e % 32, scale byte
// e / 16 (low nibble scale, high nibble min). d = 1, dmin = 0.5.
TEST(LowBitKnownAnswer, Q2K) {
    std::vector<uint8_t> b(84, 0);
    put(b, 0,
        {0x21, 0x03, 0xF5, 0x1F, 0x37, 0x00, 0x9A, 0x4C, 0x12, 0x88, 0xE6, 0x0B, 0x5D, 0x71, 0xFF,
         0x29});
    const size_t qs = 16;
    b[qs + 0] = 0xDB;   // shifts 0, 2, 4, 6: e0 3, e32 2, e64 1, e96 3
    b[qs + 15] = 0x02;  // e15 2
    b[qs + 16] = 0x01;  // e16 1
    b[qs + 31] = 0x4C;  // e63 3 (shift 2), e127 1 (shift 6)
    b[qs + 32] = 0x02;  // e128 2
    b[qs + 40] = 0x30;  // e200 3 (shift 4)
    b[qs + 47] = 0x80;  // e239 2 (shift 6)
    b[qs + 48] = 0x04;  // e176 1 (shift 2)
    b[qs + 63] = 0xC0;  // e255 3 (shift 6)
    half(b, 80, 0x3C00);
    half(b, 82, 0x3800);
    // Code 0 gives -0.5 * min of the group of 16.
    const float background[16] = {-1.0f, 0.0f,  -7.5f, -0.5f, -1.5f, 0.0f,  -4.5f, -2.0f,
                                  -0.5f, -4.0f, -7.0f, 0.0f,  -2.5f, -3.5f, -7.5f, -1.0f};
    std::vector<float> want(256);
    for (size_t g = 0; g < 16; ++g) setRun(want, 16 * g, 16, background[g]);
    const std::pair<size_t, float> at[] = {{0, 2.0f},   {15, 1.0f},   {16, 3.0f},   {32, 2.5f},
                                           {63, 44.5f}, {64, 5.5f},   {96, 25.5f},  {127, 10.0f},
                                           {128, 3.5f}, {176, 11.0f}, {200, 36.5f}, {239, 22.5f},
                                           {255, 26.0f}};
    for (const auto& [i, v] : at) want[i] = v;
    expectDecodes(qor::lowbit::dequantQ2K, b, want);
}

// d = 0.5; group scale s gives db = 0.5 * (0.5 + s) * 0.25. Groups 1, 2, 4, 5, 6 are all zero
// bytes: row 0 with scale 0, 0.5 everywhere.
TEST(LowBitKnownAnswer, IQ2XXS) {
    std::vector<uint8_t> b(66, 0);
    half(b, 0, 0x3800);
    // Group 0: rows 1, 100, 0, 255; sign indexes 1, 3, 0, 127 and scale 1: 0x1FE00181.
    put(b, 2, {1, 100, 0, 255, 0x81, 0x01, 0xE0, 0x1F});
    // Group 3: scale 3 only (db = 0.4375).
    b[2 + 24 + 7] = 0x30;
    // Group 7: rows 254, 0, 0, 1; sign indexes 64, 0, 0, 2 and scale 15: 0xF0400040.
    put(b, 2 + 56, {254, 0, 0, 1, 0x40, 0x00, 0x40, 0xF0});
    std::vector<float> want(256, 0.5f);
    // Group 0, db = 0.1875.
    set(want, 0, {-8.0625f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, -1.5f});        // row 1, signs 81
    set(want, 8, {-1.5f, -4.6875f, 1.5f, 1.5f, 1.5f, 8.0625f, 4.6875f, 1.5f});  // 100, 03
    setRun(want, 16, 8, 1.5f);                                                  // 0, 00
    set(want, 24,
        {-1.5f, -4.6875f, -1.5f, -1.5f, -4.6875f, -8.0625f, -8.0625f, -8.0625f});  // 255, ff
    setRun(want, 96, 32, 3.5f);
    // Group 7, db = 1.9375.
    set(want, 224,
        {15.5f, 15.5f, 48.4375f, 48.4375f, 15.5f, 83.3125f, -83.3125f, -83.3125f});  // 254, c0
    setRun(want, 232, 16, 15.5f);                                                    // 0, 00
    set(want, 248, {83.3125f, -15.5f, 15.5f, 15.5f, 15.5f, 15.5f, 15.5f, -15.5f});   // 1, 82
    expectDecodes(qor::lowbit::dequantIQ2XXS, b, want);
}

// d = 1; index = low byte | two bits of qh[g] (bits 2l, 2l + 1) as bits 8-9; scale nibble
// s gives 0.25 * (0.5 + s), low nibble for the group's first 16 values. Other groups: 1.0.
TEST(LowBitKnownAnswer, IQ2S) {
    std::vector<uint8_t> b(82, 0);
    half(b, 0, 0x3C00);
    const size_t qs = 2, signs = 34, qh = 66, scales = 74;
    // Group 0: rows 1, 300 (0x12C), 600 (0x258), 1000 (0x3E8); high bits 0, 1, 2, 3.
    put(b, qs, {0x01, 0x2C, 0x58, 0xE8});
    put(b, signs, {0x01, 0x80, 0x5A, 0xFF});
    b[qh + 0] = 0xE4;
    b[scales + 0] = 0x31;  // 0.375, 0.875
    b[scales + 4] = 0x20;  // group 4: 0.125, 0.625
    // Group 7: rows 1023 (0x3FF), 0, 1, 300; high bits 3, 0, 0, 1.
    put(b, qs + 28, {0xFF, 0x00, 0x01, 0x2C});
    put(b, signs + 28, {0x00, 0x02, 0x00, 0x81});
    b[qh + 7] = 0x43;
    b[scales + 7] = 0xF0;  // 0.125, 3.875
    std::vector<float> want(256, 1.0f);
    set(want, 0, {-16.125f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f});          // row 1, signs 01
    set(want, 8, {3.0f, 9.375f, 16.125f, 9.375f, 3.0f, 9.375f, 9.375f, -3.0f});  // 300, 80
    set(want, 16, {21.875f, -7.0f, 21.875f, -7.0f, -37.625f, 21.875f, -7.0f, 21.875f});  // 600, 5a
    set(want, 24,
        {-7.0f, -37.625f, -7.0f, -37.625f, -37.625f, -7.0f, -37.625f, -37.625f});  // 1000, ff
    setRun(want, 128 + 16, 16, 5.0f);
    setRun(want, 224, 8, 5.375f);                                                 // 1023, 00
    set(want, 232, {1.0f, -1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f});            // 0, 02
    set(want, 240, {166.625f, 31.0f, 31.0f, 31.0f, 31.0f, 31.0f, 31.0f, 31.0f});  // 1, 00
    set(want, 248,
        {-31.0f, 96.875f, 166.625f, 96.875f, 31.0f, 96.875f, 96.875f, -31.0f});  // 300, 81
    expectDecodes(qor::lowbit::dequantIQ2S, b, want);
}

// d = 1; group word: four 7-bit sign indexes, scale s in bits 28-31 gives db = 0.5 * (0.5 + s).
// Two 4-byte rows per 8 values. Groups with zero bytes: row 0 at db 0.25, 1.0 everywhere.
TEST(LowBitKnownAnswer, IQ3XXS) {
    std::vector<uint8_t> b(98, 0);
    half(b, 0, 0x3C00);
    const size_t qs = 2, words = 66;
    put(b, qs, {1, 50, 200, 255, 0, 0, 1, 0});
    put(b, words, {0x81, 0x01, 0xE0, 0x1F});  // sign indexes 1, 3, 0, 127; scale 1
    b[words + 12 + 3] = 0x30;                 // group 3: scale 3
    put(b, qs + 56, {0, 255, 0, 0, 0, 0, 50, 1});
    put(b, words + 28, {0x40, 0x00, 0x40, 0xF0});  // sign indexes 64, 0, 0, 2; scale 15
    std::vector<float> want(256, 1.0f);
    // Group 0, db = 0.75.
    set(want, 0, {-15.0f, 3.0f, 3.0f, 3.0f, 15.0f, 33.0f, 33.0f, -3.0f});      // rows 1, 50; 81
    set(want, 8, {-3.0f, -46.5f, 3.0f, 33.0f, 3.0f, 21.0f, 39.0f, 46.5f});     // 200, 255; 03
    setRun(want, 16, 8, 3.0f);                                                 // 0, 0; 00
    set(want, 24, {-15.0f, -3.0f, -3.0f, -3.0f, -3.0f, -3.0f, -3.0f, -3.0f});  // 1, 0; ff
    setRun(want, 96, 32, 7.0f);
    // Group 7, db = 7.75.
    set(want, 224, {31.0f, 31.0f, 31.0f, 31.0f, 31.0f, 217.0f, -403.0f, -480.5f});   // 0, 255; c0
    setRun(want, 232, 16, 31.0f);                                                    // 0, 0; 00
    set(want, 248, {155.0f, -341.0f, 341.0f, 31.0f, 155.0f, 31.0f, 31.0f, -31.0f});  // 50, 1; 82
    expectDecodes(qor::lowbit::dequantIQ3XXS, b, want);
}

// d = 0.5; scale nibble s gives d * (1 + 2s), low nibble of byte p for group 2p, high for
// 2p + 1. Bit 2l of qh[g] is bit 8 of the first index of values 8l..8l + 7, bit 2l + 1 of the
// second. Groups 2-5 are zero bytes: row 0 at 0.5.
TEST(LowBitKnownAnswer, IQ3S) {
    std::vector<uint8_t> b(110, 0);
    half(b, 0, 0x3800);
    const size_t qs = 2, qh = 66, signs = 74, scales = 106;
    // Group 0: rows 1, 257 | 100, 400 | 511, 0 | 256, 1.
    put(b, qs, {0x01, 0x01, 0x64, 0x90, 0xFF, 0x00, 0x00, 0x01});
    b[qh + 0] = 0x5A;  // bits 1, 3, 4, 6
    put(b, signs, {0x01, 0x80, 0x00, 0xF0});
    // Group 7: rows 511, 1 | 0, 0 | 0, 0 | 0, 257.
    put(b, qs + 56, {0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
    b[qh + 7] = 0x81;  // bits 0, 7
    put(b, signs + 28, {0x00, 0x00, 0x00, 0x81});
    b[scales + 0] = 0x21;  // group 0: 1.5, group 1: 2.5
    b[scales + 3] = 0x7F;  // group 6: 15.5, group 7: 7.5
    std::vector<float> want(256, 0.5f);
    set(want, 0, {-4.5f, 1.5f, 1.5f, 1.5f, 7.5f, 10.5f, 13.5f, 7.5f});      // rows 1, 257; 01
    set(want, 8, {1.5f, 1.5f, 22.5f, 1.5f, 10.5f, 13.5f, 22.5f, -13.5f});   // 100, 400; 80
    set(want, 16, {1.5f, 1.5f, 22.5f, 22.5f, 1.5f, 1.5f, 1.5f, 1.5f});      // 511, 0; 00
    set(want, 24, {10.5f, 7.5f, 13.5f, 7.5f, -4.5f, -1.5f, -1.5f, -1.5f});  // 256, 1; f0
    setRun(want, 32, 32, 2.5f);
    setRun(want, 192, 32, 15.5f);
    set(want, 224, {7.5f, 7.5f, 112.5f, 112.5f, 22.5f, 7.5f, 7.5f, 7.5f});   // 511, 1; 00
    setRun(want, 232, 16, 7.5f);                                             // 0, 0; 00
    set(want, 248, {-7.5f, 7.5f, 7.5f, 7.5f, 37.5f, 52.5f, 67.5f, -37.5f});  // 0, 257; 81
    expectDecodes(qor::lowbit::dequantIQ3S, b, want);
}

}  // namespace
