// Known answers for the block formats: blocks laid out field by field with the values they decode
// to worked out by hand from the layouts, and inputs already on a format's grid whose exact bytes
// are known. An encoder and a decoder that share a layout mistake agree with each other; they do
// not agree with these.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "qor/kernels/quant/quant.h"
#include "qor/kernels/quant/quant_blocks.h"
#include "qor/kernels/quant/quant_k.h"

using namespace qor::quant;

namespace {

struct Byte {
    size_t at;
    uint8_t v;
};

struct At {
    size_t i;
    float v;
};

std::vector<uint8_t> bytes(size_t size, uint8_t fill, std::initializer_list<Byte> set) {
    std::vector<uint8_t> b(size, fill);
    for (const Byte& s : set) b.at(s.at) = s.v;
    return b;
}

void fill(std::vector<uint8_t>& b, size_t from, size_t count, uint8_t v) {
    for (size_t i = from; i < from + count; ++i) b.at(i) = v;
}

// Places the bytes `v` from offset `from` on.
void put(std::vector<uint8_t>& b, size_t from, std::initializer_list<uint8_t> v) {
    for (uint8_t x : v) b.at(from++) = x;
}
void put(std::vector<uint8_t>& b, size_t from, const uint8_t (&v)[12]) {
    for (uint8_t x : v) b.at(from++) = x;
}

// A half field, little-endian.
void half(std::vector<uint8_t>& b, size_t at, uint16_t h) {
    b.at(at) = uint8_t(h & 0xFF);
    b.at(at + 1) = uint8_t(h >> 8);
}

// background[g] for every element of group g (groups of `group` elements), then the exceptions.
std::vector<float> values(size_t group, std::initializer_list<float> background,
                          std::initializer_list<At> at) {
    std::vector<float> v;
    for (float x : background) v.insert(v.end(), group, x);
    for (const At& a : at) v.at(a.i) = a.v;
    return v;
}

void expectValues(const std::vector<float>& want, const std::vector<float>& got) {
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i], got[i]) << "element " << i;
}

void expectBytes(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got) {
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(int(want[i]), int(got[i])) << "byte " << i;
}

template <typename Dec>
std::vector<float> decode(Dec dec, const std::vector<uint8_t>& src, size_t n) {
    std::vector<float> y(n, -999.0f);
    dec(src.data(), y.data(), n);
    return y;
}

template <typename Enc>
std::vector<uint8_t> encode(Enc enc, const std::vector<float>& x, size_t size) {
    std::vector<uint8_t> b(size, 0xEE);
    enc(x.data(), b.data(), x.size());
    return b;
}

// ---- Q4_0 and Q8_0 ------------------------------------------------------------------------

// Two blocks; element j of a block is in byte j / 2, low nibble for even j.
TEST(KnownAnswer, Q40Decode) {
    std::vector<uint8_t> b = bytes(36, 0x88, {});  // code 8 everywhere: value 0
    half(b, 0, 0x3800);                            // d = 0.5
    b[2 + 0] = 0xF0;                               // element 0 code 0, element 1 code 15
    b[2 + 7] = 0x3C;                               // element 14 code 12, element 15 code 3
    b[2 + 15] = 0x1E;                              // element 30 code 14, element 31 code 1
    half(b, 18, 0xC000);                           // second block: d = -2.0
    b[18 + 2] = 0x0A;                              // element 32 code 10, element 33 code 0
    expectValues(values(64, {0.0f},
                        {{0, -4.0f},
                         {1, 3.5f},
                         {14, 2.0f},
                         {15, -2.5f},
                         {30, 3.0f},
                         {31, -3.5f},
                         {32, -4.0f},
                         {33, 16.0f}}),
                 decode(dequantQ40, b, 64));
}

TEST(KnownAnswer, Q80Decode) {
    std::vector<uint8_t> b = bytes(68, 0x00, {});
    half(b, 0, 0x3400);  // d = 0.25
    put(b, 2, {0x80, 0x7F, 0xFF});
    b[2 + 31] = 0x9C;     // -100
    half(b, 34, 0xBC00);  // second block: d = -1.0
    b[34 + 2] = 0x05;
    b[34 + 2 + 31] = 0xF9;  // -7
    expectValues(
        values(64, {0.0f},
               {{0, -32.0f}, {1, 31.75f}, {2, -0.25f}, {31, -25.0f}, {32, -5.0f}, {63, 7.0f}}),
        decode(dequantQ80, b, 64));
}

TEST(KnownAnswer, Q40Encode) {
    // The largest magnitude is -4 at element 1: d = -4 / -8 = 0.5, code = trunc(2x + 8.5).
    // 0.25 and -0.25 sit half a step off the grid: codes 9 and 8.
    std::vector<float> x(32, 0.0f);
    x[0] = 1.5f, x[1] = -4.0f, x[2] = 3.5f, x[3] = -0.5f, x[4] = 0.25f, x[5] = -0.25f;
    x[30] = 0.5f, x[31] = -3.0f;
    std::vector<uint8_t> want = bytes(18, 0x88, {{2, 0x0B}, {3, 0x7F}, {4, 0x89}, {17, 0x29}});
    half(want, 0, 0x3800);
    expectBytes(want, encode(quantQ40, x, 18));

    // Equal magnitudes: the first (+2) wins, so d = -0.25 and code = trunc(-4x + 8.5); the -2 at
    // element 5 would need code 16 and is clamped to 15.
    x.assign(32, 0.0f);
    x[0] = 2.0f, x[1] = 1.0f, x[2] = -0.25f, x[5] = -2.0f;
    want = bytes(18, 0x88, {{2, 0x40}, {3, 0x89}, {4, 0xF8}});
    half(want, 0, 0xB400);
    expectBytes(want, encode(quantQ40, x, 18));
}

TEST(KnownAnswer, Q80Encode) {
    // x[j] = (8j - 127) * 0.5: amax 63.5 gives d = 0.5 and the codes 8j - 127.
    std::vector<float> x(32);
    for (int j = 0; j < 32; ++j) x[size_t(j)] = float(8 * j - 127) * 0.5f;
    std::vector<uint8_t> want = bytes(34, 0, {});
    half(want, 0, 0x3800);
    put(want, 2, {0x81, 0x89, 0x91, 0x99, 0xA1, 0xA9, 0xB1, 0xB9, 0xC1, 0xC9, 0xD1,
                  0xD9, 0xE1, 0xE9, 0xF1, 0xF9, 0x01, 0x09, 0x11, 0x19, 0x21, 0x29,
                  0x31, 0x39, 0x41, 0x49, 0x51, 0x59, 0x61, 0x69, 0x71, 0x79});
    expectBytes(want, encode(quantQ80, x, 34));

    // amax 127 gives d = 1; halves round away from zero, -126.6 rounds to -127.
    x.assign(32, 0.0f);
    x[0] = 127.0f, x[1] = 2.5f, x[2] = -2.5f, x[3] = 0.49f, x[4] = -0.5f, x[5] = -126.6f;
    x[6] = 3.5f, x[31] = -0.49f;
    want = bytes(34, 0, {{2, 0x7F}, {3, 0x03}, {4, 0xFD}, {6, 0xFF}, {7, 0x81}, {8, 0x04}});
    half(want, 0, 0x3C00);
    expectBytes(want, encode(quantQ80, x, 34));
}

// ---- Q4_K and Q5_K ------------------------------------------------------------------------

// Packed (scale, min) of groups 0..7: {1,2} {3,0} {10,63} {63,5} {17,33} {48,15} {2,50} {63,63}.
// Groups 0-3 keep their six bits in the low bits of bytes 0-3 (scales) and 4-7 (mins); groups
// 4-7 keep their low four bits in bytes 8-11 (scale low nibble, min high nibble) and their top
// two bits in bits 6-7 of bytes 0-3 (scales) and 4-7 (mins).
const uint8_t kScalesA[12] = {0x41, 0xC3, 0x0A, 0xFF, 0x82, 0x00,
                              0xFF, 0xC5, 0x11, 0xF0, 0x22, 0xFF};
// {63,63} {1,0} {10,20} {5,7} {17,33} {48,15} {2,50} {32,1}, packed the same way.
const uint8_t kScalesB[12] = {0x7F, 0xC1, 0x0A, 0x85, 0xBF, 0x00,
                              0xD4, 0x07, 0x11, 0xF0, 0x22, 0x10};

TEST(KnownAnswer, ScaleMinUnpacking) {
    struct Case {
        const uint8_t* packed;
        uint8_t want[8][2];
    };
    const Case cases[] = {
        {kScalesA, {{1, 2}, {3, 0}, {10, 63}, {63, 5}, {17, 33}, {48, 15}, {2, 50}, {63, 63}}},
        {kScalesB, {{63, 63}, {1, 0}, {10, 20}, {5, 7}, {17, 33}, {48, 15}, {2, 50}, {32, 1}}},
    };
    for (const Case& c : cases) {
        for (int j = 0; j < 8; ++j) {
            uint8_t s = 0xEE, m = 0xEE;
            getScaleMinK4(j, c.packed, s, m);
            EXPECT_EQ(c.want[j][0], s) << "group " << j;
            EXPECT_EQ(c.want[j][1], m) << "group " << j;
        }
    }
}

// d = 1, dmin = 0.5, scales kScalesA: value = code * scale - 0.5 * min. Byte 32k + l of qs holds
// element 64k + l (group 2k) low and element 64k + 32 + l (group 2k + 1) high.
TEST(KnownAnswer, Q4KDecode) {
    std::vector<uint8_t> b = bytes(144, 0x00, {});
    half(b, 0, 0x3C00);
    half(b, 2, 0x3800);
    put(b, 4, kScalesA);
    const size_t qs = 16;
    b[qs + 0] = 0x5F;    // e0 code 15, e32 code 5
    b[qs + 31] = 0xF7;   // e31 code 7, e63 code 15
    b[qs + 32] = 0x92;   // e64 code 2, e96 code 9
    b[qs + 64] = 0x13;   // e128 code 3, e160 code 1
    b[qs + 104] = 0x1E;  // e200 code 14, e232 code 1
    b[qs + 127] = 0xA0;  // e223 code 0, e255 code 10
    expectValues(values(32, {-1.0f, 0.0f, -31.5f, -2.5f, -16.5f, -7.5f, -25.0f, -31.5f},
                        {{0, 14.0f},
                         {31, 6.0f},
                         {32, 15.0f},
                         {63, 45.0f},
                         {64, -11.5f},
                         {96, 564.5f},
                         {128, 34.5f},
                         {160, 40.5f},
                         {200, 3.0f},
                         {232, 31.5f},
                         {255, 598.5f}}),
                 decode(dequantQ4K, b, 256));
}

// d = 0.5, dmin = 1, scales kScalesA: value = code * 0.5 * scale - min, code = low nibble + 16
// when bit 2k (element 64k + l) or bit 2k + 1 (element 64k + 32 + l) of qh[l] is set.
TEST(KnownAnswer, Q5KDecode) {
    std::vector<uint8_t> b = bytes(176, 0x00, {});
    half(b, 0, 0x3800);
    half(b, 2, 0x3C00);
    put(b, 4, kScalesA);
    const size_t qh = 16, qs = 48;
    b[qh + 0] = 0x57;    // bits 0, 1, 2, 4, 6: e0, e32, e64, e128, e192
    b[qh + 5] = 0x01;    // e5
    b[qh + 31] = 0xA2;   // bits 1, 5, 7: e63, e191, e255
    b[qs + 0] = 0x0F;    // e0 31, e32 16
    b[qs + 31] = 0x10;   // e31 0, e63 17
    b[qs + 32] = 0x41;   // e64 17, e96 4 (bit 3 clear)
    b[qs + 95] = 0x40;   // e159 0, e191 20
    b[qs + 96] = 0x02;   // e192 18, e224 0 (bit 7 clear)
    b[qs + 127] = 0xF0;  // e223 0, e255 31
    expectValues(values(32, {-2.0f, 0.0f, -63.0f, -5.0f, -33.0f, -15.0f, -50.0f, -63.0f},
                        {{0, 13.5f},
                         {5, 6.0f},
                         {32, 24.0f},
                         {63, 25.5f},
                         {64, 22.0f},
                         {96, 121.0f},
                         {128, 103.0f},
                         {191, 465.0f},
                         {192, -32.0f},
                         {255, 913.5f}}),
                 decode(dequantQ5K, b, 256));
}

// Every group holds codes 0 and 15 (31 for Q5_K), so its range is exactly 15 (31) steps of
// scale * d and its minimum is min * dmin, with d = 0.25, dmin = 0.5 and kScalesB. Each group's
// lowest value is <= 0. The listed elements carry the codes of the comments, the rest code 0.
TEST(KnownAnswer, Q4KEncode) {
    const std::vector<float> x =
        values(32, {-31.5f, 0.0f, -10.0f, -3.5f, -16.5f, -7.5f, -25.0f, -0.5f},
               {{0, 204.75f},    // g0 code 15
                {31, 78.75f},    // g0 7
                {32, 0.75f},     // g1 3
                {63, 3.75f},     // g1 15
                {64, -7.5f},     // g2 1
                {70, 27.5f},     // g2 15
                {100, 7.75f},    // g3 9
                {127, 15.25f},   // g3 15
                {128, 47.25f},   // g4 15
                {140, -8.0f},    // g4 2
                {160, 88.5f},    // g5 8
                {191, 172.5f},   // g5 15
                {200, -17.5f},   // g6 15
                {223, -23.0f},   // g6 4
                {224, 119.5f},   // g7 15
                {255, 87.5f}});  // g7 11
    std::vector<uint8_t> want = bytes(144, 0x00, {});
    half(want, 0, 0x3400);
    half(want, 2, 0x3800);
    put(want, 4, kScalesB);
    const size_t qs = 16;
    for (const Byte& q : {Byte{0, 0x3F}, Byte{31, 0xF7}, Byte{32, 0x01}, Byte{36, 0x90},
                          Byte{38, 0x0F}, Byte{63, 0xF0}, Byte{64, 0x8F}, Byte{76, 0x02},
                          Byte{95, 0xF0}, Byte{96, 0xF0}, Byte{104, 0x0F}, Byte{127, 0xB4}})
        want[qs + q.at] = q.v;
    const std::vector<uint8_t> got = encode(quantQ4K, x, 144);
    expectBytes(want, got);
    expectValues(x, decode(dequantQ4K, got, 256));  // on the grid: decodes exactly
}

// d = 0.5, dmin = 0.25, kScalesB; codes 16..31 put their fifth bit in qh.
TEST(KnownAnswer, Q5KEncode) {
    const std::vector<float> x =
        values(32, {-15.75f, 0.0f, -5.0f, -1.75f, -8.25f, -3.75f, -12.5f, -0.25f},
               {{0, 960.75f},      // g0 code 31
                {5, 488.25f},      // g0 16
                {31, 456.75f},     // g0 15
                {32, 8.5f},        // g1 17
                {63, 15.5f},       // g1 31
                {64, 150.0f},      // g2 31
                {65, 5.0f},        // g2 2
                {96, 48.25f},      // g3 20
                {127, 75.75f},     // g3 31
                {128, 255.25f},    // g4 31
                {159, 127.75f},    // g4 16
                {160, 20.25f},     // g5 1
                {191, 740.25f},    // g5 31
                {192, 18.5f},      // g6 31
                {200, 11.5f},      // g6 24
                {224, 495.75f},    // g7 31
                {255, 303.75f}});  // g7 19
    std::vector<uint8_t> want = bytes(176, 0x00, {});
    half(want, 0, 0x3800);
    half(want, 2, 0x3400);
    put(want, 4, kScalesB);
    const size_t qh = 16, qs = 48;
    want[qh + 0] = 0xDF;   // e0, e32, e64, e96, e128, e192, e224 (not e160: code 1)
    want[qh + 5] = 0x01;   // e5
    want[qh + 8] = 0x40;   // e200
    want[qh + 31] = 0xBA;  // e63, e127, e159, e191, e255 (not e31: code 15)
    for (const Byte& q :
         {Byte{0, 0x1F}, Byte{31, 0xFF}, Byte{32, 0x4F}, Byte{33, 0x02}, Byte{63, 0xF0},
          Byte{64, 0x1F}, Byte{95, 0xF0}, Byte{96, 0xFF}, Byte{104, 0x08}, Byte{127, 0x30}})
        want[qs + q.at] = q.v;
    const std::vector<uint8_t> got = encode(quantQ5K, x, 176);
    expectBytes(want, got);
    expectValues(x, decode(dequantQ5K, got, 256));
}

// ---- Q6_K ---------------------------------------------------------------------------------

// Element 128h + 32q + l: low four bits in ql[64h + l] (q = 0 low nibble, q = 2 high) or
// ql[64h + 32 + l] (q = 1 low, q = 3 high); high two bits at bits 2q, 2q + 1 of qh[32h + l].
// d = 0.5, signed scales; value = (code - 32) * scale * d. Background code 32: ql 0, qh 0xAA.
TEST(KnownAnswer, Q6KDecode) {
    std::vector<uint8_t> b = bytes(210, 0x00, {});
    fill(b, 128, 64, 0xAA);
    put(b, 192,
        {0x01, 0xFE, 0x03, 0xFC, 0x05, 0x06, 0x07, 0x08,    // 1 -2 3 -4 5 6 7 8
         0xF7, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x7F, 0x80});  // -9 10 .. 14 127 -128
    half(b, 208, 0x3800);
    for (const Byte& q :
         {Byte{0, 0x10}, Byte{15, 0x0F}, Byte{16, 0x01}, Byte{32, 0xF0}, Byte{63, 0x10},
          Byte{64, 0x08}, Byte{72, 0xE0}, Byte{111, 0xF0}, Byte{112, 0xF0}})
        b[q.at] = q.v;
    const size_t qh = 128;
    b[qh + 0] = 0x9C;   // e0 00, e32 11, e64 01, e96 10
    b[qh + 15] = 0xAB;  // e15 11
    b[qh + 31] = 0x2A;  // e127 00
    b[qh + 40] = 0xBA;  // e200 11
    b[qh + 47] = 0xEA;  // e239 11
    b[qh + 48] = 0xEA;  // e240 11
    b[qh + 63] = 0x2A;  // e255 00
    expectValues(values(256, {0.0f},
                        {{0, -16.0f},       // code 0, scale 1
                         {15, 15.5f},       // 63, 1
                         {16, -1.0f},       // 33, -2
                         {32, 24.0f},       // 48, 3
                         {64, -37.5f},      // 17, 5
                         {96, 52.5f},       // 47, 7
                         {127, -124.0f},    // 1, 8
                         {128, -36.0f},     // 40, -9
                         {200, 195.0f},     // 62, 13
                         {239, 1968.5f},    // 63, 127
                         {240, -1984.0f},   // 63, -128
                         {255, 2048.0f}}),  // 0, -128
                 decode(dequantQ6K, b, 256));
}

// Group g's largest magnitude is 31 * scale[g] * 0.25 with the largest scale 127, so d = 0.25
// and every listed value is (code - 32) * scale * 0.25; the rest are 0 (code 32).
TEST(KnownAnswer, Q6KEncode) {
    const std::vector<float> x = values(256, {0.0f},
                                        {{0, 984.25f},      // g0 scale 127, code 63
                                         {3, 254.0f},       // g0 40
                                         {15, -984.25f},    // g0 1
                                         {16, -7.75f},      // g1 scale 1, 1
                                         {17, 4.0f},        // g1 48
                                         {32, 15.5f},       // g2 scale 2, 63
                                         {47, -8.0f},       // g2 16
                                         {63, -23.25f},     // g3 scale 3, 1
                                         {64, 496.0f},      // g4 scale 64, 63
                                         {70, -16.0f},      // g4 31
                                         {80, -38.75f},     // g5 scale 5, 1
                                         {96, 775.0f},      // g6 scale 100, 63
                                         {111, 25.0f},      // g6 33
                                         {127, 54.25f},     // g7 scale 7, 63
                                         {128, -62.0f},     // g8 scale 8, 1
                                         {159, 69.75f},     // g9 scale 9, 63
                                         {160, 77.5f},      // g10 scale 10, 63
                                         {191, -85.25f},    // g11 scale 11, 1
                                         {192, 93.0f},      // g12 scale 12, 63
                                         {200, 90.0f},      // g12 62
                                         {223, -100.75f},   // g13 scale 13, 1
                                         {224, 108.5f},     // g14 scale 14, 63
                                         {239, 108.5f},     // g14 63
                                         {240, -116.25f},   // g15 scale 15, 1
                                         {255, 116.25f}});  // g15 63
    std::vector<uint8_t> want = bytes(210, 0x00, {});
    fill(want, 128, 64, 0xAA);
    for (const Byte& q :
         {Byte{0, 0xFF}, Byte{3, 0x08}, Byte{6, 0xF0}, Byte{15, 0x01}, Byte{16, 0x11},
          Byte{32, 0xFF}, Byte{47, 0x10}, Byte{63, 0xF1}, Byte{64, 0xF1}, Byte{72, 0xE0},
          Byte{95, 0x1F}, Byte{96, 0xFF}, Byte{111, 0xF0}, Byte{112, 0x10}, Byte{127, 0xF1}})
        want[q.at] = q.v;
    const size_t qh = 128;
    for (const Byte& q : {Byte{0, 0xFF}, Byte{6, 0x9A}, Byte{15, 0xA4}, Byte{16, 0x88},
                          Byte{17, 0xAB}, Byte{31, 0xE2}, Byte{32, 0xFC}, Byte{40, 0xBA},
                          Byte{47, 0xEA}, Byte{48, 0x2A}, Byte{63, 0xC3}})
        want[qh + q.at] = q.v;
    put(want, 192, {127, 1, 2, 3, 64, 5, 100, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    half(want, 208, 0x3400);
    const std::vector<uint8_t> got = encode(quantQ6K, x, 210);
    expectBytes(want, got);
    expectValues(x, decode(dequantQ6K, got, 256));
}

// ---- Q8_K (290 bytes: d, 256 codes, sixteen half group scales) ----------------------------

TEST(KnownAnswer, Q8KDecode) {
    std::vector<uint8_t> b = bytes(580, 0x00, {});
    half(b, 0, 0x3800);  // d = 0.5
    fill(b, 2, 256, 0x02);
    for (const Byte& q : {Byte{0, 0x80}, Byte{15, 0x7F}, Byte{16, 0xFF}, Byte{63, 0x03},
                          Byte{200, 0x09}, Byte{224, 0x01}, Byte{240, 0x80}, Byte{255, 0x7F}})
        b[2 + q.at] = q.v;
    // 1, 2, 0.5, -1, 4, 1.5, 0, 3, -2, 0.25, 10, 0.75, 100, -0.5, 1 + 2^-10, 65504
    const uint16_t scales[16] = {0x3C00, 0x4000, 0x3800, 0xBC00, 0x4400, 0x3E00, 0x0000, 0x4200,
                                 0xC000, 0x3400, 0x4900, 0x3A00, 0x5640, 0xB800, 0x3C01, 0x7BFF};
    for (int g = 0; g < 16; ++g) half(b, size_t(258 + 2 * g), scales[g]);
    // Second super-block at byte 290: d = -2, codes 0 but the first (3) and last (-1).
    half(b, 290, 0xC000);
    b[292] = 0x03;
    b[292 + 255] = 0xFF;
    for (int g = 0; g < 16; ++g) half(b, size_t(548 + 2 * g), 0x3C00);
    half(b, 548, 0x3800);
    half(b, 548 + 30, 0x4400);

    std::vector<float> want =
        values(16,
               {1.0f, 2.0f, 0.5f, -1.0f, 4.0f, 1.5f, 0.0f, 3.0f, -2.0f, 0.25f, 10.0f, 0.75f, 100.0f,
                -0.5f, 1.0009765625f, 65504.0f},  // code 2 * d 0.5 * group scale
               {{0, -64.0f},
                {15, 63.5f},
                {16, -1.0f},
                {63, -1.5f},
                {200, 450.0f},
                {224, 0.50048828125f},
                {240, -4192256.0f},
                {255, 4159504.0f}});
    want.resize(512, 0.0f);
    want[256] = -3.0f;
    want[511] = 8.0f;
    expectValues(want, decode(dequantQ8K, b, 512));
}

// ---- Q4_1, Q5_0, Q5_1, IQ4_NL: split-half nibbles, byte j holds elements j and j + 16 ---------

// d = 0.5, m = -1: value = code / 2 - 1.
TEST(KnownAnswer, Q41Decode) {
    std::vector<uint8_t> b = bytes(20, 0x00, {{4 + 0, 0xF3}, {4 + 15, 0x1A}});
    half(b, 0, 0x3800);
    half(b, 2, 0xBC00);
    expectValues(values(32, {-1.0f}, {{0, 0.5f}, {16, 6.5f}, {15, 4.0f}, {31, -0.5f}}),
                 decode(dequantQ41, b, 32));
}

// d = 0.25: value = (code - 16) / 4; bit j of the word at byte 2 is element j's fifth bit.
TEST(KnownAnswer, Q50Decode) {
    std::vector<uint8_t> b =
        bytes(22, 0x00, {{2, 0x01}, {4, 0x80}, {5, 0x80}, {6 + 0, 0x5F}, {6 + 7, 0x30}});
    half(b, 0, 0x3400);
    expectValues(values(32, {-4.0f}, {{0, 3.75f}, {16, -2.75f}, {23, 0.75f}, {31, 0.0f}}),
                 decode(dequantQ50, b, 32));
}

// d = 1, m = 0.5, the fifth bits at byte 4: value = code + 0.5.
TEST(KnownAnswer, Q51Decode) {
    std::vector<uint8_t> b = bytes(24, 0x00, {{5, 0x02}, {6, 0x01}, {8 + 0, 0x70}, {8 + 9, 0x2C}});
    half(b, 0, 0x3C00);
    half(b, 2, 0x3800);
    expectValues(values(32, {0.5f}, {{9, 28.5f}, {25, 2.5f}, {0, 0.5f}, {16, 23.5f}}),
                 decode(dequantQ51, b, 32));
}

// d = 0.5, code 8 (level 1) everywhere but the corners: levels 113, -127, -10, -49.
TEST(KnownAnswer, IQ4NLDecode) {
    std::vector<uint8_t> b = bytes(18, 0x88, {{2 + 0, 0x0F}, {2 + 15, 0x47}});
    half(b, 0, 0x3800);
    expectValues(values(32, {0.5f}, {{0, 56.5f}, {16, -63.5f}, {15, -5.0f}, {31, -24.5f}}),
                 decode(dequantIQ4NL, b, 32));
}

// ---- Q2_K, Q3_K, IQ4_XS ----------------------------------------------------------------------

// d = 1, dmin = 0.5, every group scale 1 and minimum 2 (value code - 1) but group 5 (scale 15,
// minimum 3). Group 8h + 2s + p reads bits 2s of code byte 32h + 16p + l.
TEST(KnownAnswer, Q2KDecode) {
    std::vector<uint8_t> b = bytes(84, 0x00, {});
    fill(b, 0, 16, 0x21);
    b[5] = 0x3F;
    b[16 + 0] = 0x02;       // group 0, element 0: code 2
    b[16 + 16 + 3] = 0x30;  // group 5 (h 0, s 2, p 1), element 83: code 3
    b[16 + 32 + 9] = 0xC0;  // group 14 (h 1, s 3, p 0), element 233: code 3
    half(b, 80, 0x3C00);
    half(b, 82, 0x3800);
    expectValues(values(16, {-1, -1, -1, -1, -1, -1.5f, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
                        {{0, 1.0f}, {83, 43.5f}, {233, 2.0f}}),
                 decode(dequantQ2K, b, 256));
}

// d = 0.5; group scales 33 (factor 1) but group 4 (63: factor 31) and group 15 (0: factor -32);
// no high bits, so codes 0..3 read as -4..-1 unless their hmask bit (4h + s) is set.
TEST(KnownAnswer, Q3KDecode) {
    std::vector<uint8_t> b = bytes(110, 0x00, {});
    fill(b, 96, 8, 0x11);    // low four bits of every scale: 1
    fill(b, 104, 4, 0xAA);   // top two bits of every scale: 2
    b[96 + 4] = 0x1F;        // group 4 low bits 15
    b[104 + 0] = 0xAE;       // group 4 top bits 3
    b[96 + 7] = 0x01;        // group 15 low bits 0
    b[104 + 3] = 0x2A;       // group 15 top bits 0
    b[0] = 0x01;             // element 0: hmask bit 0 ...
    b[32 + 0] = 0x03;        // ... and code 3: 7 - 4 = 3
    b[16 + 2] = 0x10;        // element 146 (group 9: h 1, s 0, p 1): hmask bit 4, code 4 - 4 = 0
    b[32 + 48 + 10] = 0x40;  // element 250 (group 15: h 1, s 3, p 1): code 1 - 4 = -3
    half(b, 108, 0x3800);
    expectValues(values(16, {-2, -2, -2, -2, -62, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, 64},
                        {{0, 1.5f}, {146, 0.0f}, {250, 48.0f}}),
                 decode(dequantQ3K, b, 256));
}

// d = 0.25; group scales 33 (factor 1) but group 3 (0: factor -32) and group 7 (63: factor 31);
// code 8 (level 1) everywhere but elements 96 (level 113) and 255 (level -127).
TEST(KnownAnswer, IQ4XSDecode) {
    std::vector<uint8_t> b = bytes(136, 0x88, {});
    half(b, 0, 0x3400);
    put(b, 2, {0x2A, 0xEA});              // top bits: 2 each, group 3 0, group 7 3
    put(b, 4, {0x11, 0x01, 0x11, 0xF1});  // low bits: 1 each, group 3 0, group 7 15
    b[8 + 48] = 0x8F;                     // group 3, element 96
    b[8 + 127] = 0x08;                    // group 7, element 255
    expectValues(values(32, {0.25f, 0.25f, 0.25f, -8, 0.25f, 0.25f, 0.25f, 7.75f},
                        {{96, -904.0f}, {255, -984.25f}}),
                 decode(dequantIQ4XS, b, 256));
}

}  // namespace
