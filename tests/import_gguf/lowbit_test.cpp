// The five low-bit decoders against a value-by-value reference written from the block layouts,
// with its own half-float conversion and tables read from the data files at run time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "qor/gguf/lowbit.h"

namespace {

std::vector<uint64_t> loadTable(const char* name) {
    std::ifstream in(std::string(GGUF_TABLE_DIR) + "/" + name + ".txt");
    std::vector<uint64_t> v;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') v.push_back(std::stoull(line, nullptr, 16));
    return v;
}

const std::vector<uint64_t>& table(int which) {
    static const std::vector<uint64_t> t[5] = {loadTable("iq2xxs_grid"), loadTable("iq2s_grid"),
                                               loadTable("iq3xxs_grid"), loadTable("iq3s_grid"),
                                               loadTable("ksigns_iq2xs")};
    return t[which];
}
enum { kIq2xxs, kIq2s, kIq3xxs, kIq3s, kSigns };

float halfRef(const uint8_t* p) {
    const unsigned h = p[0] | (p[1] << 8);
    const unsigned sign = h >> 15, e = (h >> 10) & 31, m = h & 1023;
    float v;
    if (e == 31) {
        const uint32_t bits = (sign << 31) | 0x7F800000u | (m << 13);
        std::memcpy(&v, &bits, 4);
        return v;
    }
    v = e == 0 ? std::ldexp(float(m), -24) : std::ldexp(float(1024 + m), int(e) - 25);
    return sign ? -v : v;
}

uint32_t word(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

float signed_(float v, bool neg) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    if (neg) b ^= 0x80000000u;
    std::memcpy(&v, &b, 4);
    return v;
}

unsigned byteOf(uint64_t row, int j) {
    return unsigned(row >> (8 * j)) & 255;
}

// Value v (0..255) of one block.
float refQ2K(const uint8_t* b, int v) {
    const int h = v / 128, w = v % 128, s = w / 32, part = (w % 32) / 16, l = w % 16;
    const unsigned q = (b[16 + 32 * h + 16 * part + l] >> (2 * s)) & 3;
    const unsigned sc = b[8 * h + 2 * s + part];
    return halfRef(b + 80) * float(sc & 15) * float(q) - halfRef(b + 82) * float(sc >> 4);
}

float refIQ2XXS(const uint8_t* b, int v) {
    const int g = v / 32, l = (v % 32) / 8, j = v % 8;
    const uint32_t w0 = word(b + 2 + 8 * g), w1 = word(b + 6 + 8 * g);
    const float db = halfRef(b) * (0.5f + float(w1 >> 28)) * 0.25f;
    const unsigned mag = byteOf(table(kIq2xxs)[(w0 >> (8 * l)) & 255], j);
    const unsigned sign = unsigned(table(kSigns)[(w1 >> (7 * l)) & 127]);
    return signed_(float(mag) * db, (sign >> j) & 1);
}

float refIQ2S(const uint8_t* b, int v) {
    const int g = v / 32, l = (v % 32) / 8, j = v % 8;
    const unsigned sc = b[74 + g];
    const float db = halfRef(b) * (0.5f + float(l < 2 ? sc & 15 : sc >> 4)) * 0.25f;
    const unsigned idx = b[2 + 4 * g + l] | ((unsigned(b[66 + g]) << (8 - 2 * l)) & 0x300);
    const unsigned mag = byteOf(table(kIq2s)[idx], j);
    return signed_(float(mag) * db, (b[34 + 4 * g + l] >> j) & 1);
}

float refIQ3XXS(const uint8_t* b, int v) {
    const int g = v / 32, l = (v % 32) / 8, j = v % 8;
    const uint32_t w = word(b + 66 + 4 * g);
    const float db = halfRef(b) * (0.5f + float(w >> 28)) * 0.5f;
    const unsigned idx = b[2 + 8 * g + 2 * l + (j >= 4)];
    const unsigned mag = byteOf(table(kIq3xxs)[idx], j % 4);
    const unsigned sign = unsigned(table(kSigns)[(w >> (7 * l)) & 127]);
    return signed_(float(mag) * db, (sign >> j) & 1);
}

float refIQ3S(const uint8_t* b, int v) {
    const int g = v / 32, l = (v % 32) / 8, j = v % 8;
    const unsigned sc = b[106 + g / 2];
    const float db = halfRef(b) * float(1 + 2 * (g % 2 ? sc >> 4 : sc & 15));
    const unsigned qh = b[66 + g];
    const unsigned idx = j < 4 ? b[2 + 8 * g + 2 * l] | ((qh << (8 - 2 * l)) & 0x100)
                               : b[2 + 8 * g + 2 * l + 1] | ((qh << (7 - 2 * l)) & 0x100);
    const unsigned mag = byteOf(table(kIq3s)[idx], j % 4);
    return signed_(float(mag) * db, (b[74 + 4 * g + l] >> j) & 1);
}

struct Format {
    const char* name;
    void (*fn)(const void*, float*, int64_t);
    size_t blockBytes;
    float (*ref)(const uint8_t*, int);
};

const Format kFormats[] = {
    {"Q2_K", qor::lowbit::dequantQ2K, 84, refQ2K},
    {"IQ2_XXS", qor::lowbit::dequantIQ2XXS, 66, refIQ2XXS},
    {"IQ2_S", qor::lowbit::dequantIQ2S, 82, refIQ2S},
    {"IQ3_XXS", qor::lowbit::dequantIQ3XXS, 98, refIQ3XXS},
    {"IQ3_S", qor::lowbit::dequantIQ3S, 110, refIQ3S},
};

class LowBit : public ::testing::TestWithParam<Format> {};

TEST(LowBitTables, MatchTheDataFiles) {
    ASSERT_EQ(table(kIq2xxs).size(), 256u);
    ASSERT_EQ(table(kIq2s).size(), 1024u);
    ASSERT_EQ(table(kIq3xxs).size(), 256u);
    ASSERT_EQ(table(kIq3s).size(), 512u);
    ASSERT_EQ(table(kSigns).size(), 128u);
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(qor::lowbit::kKsignsIq2xs[i], table(kSigns)[i]);
        EXPECT_EQ(__builtin_popcount(unsigned(table(kSigns)[i])) % 2, 0) << i;
    }
}

TEST_P(LowBit, MatchesReferenceOnRandomBlocks) {
    const Format& f = GetParam();
    qel::fixtures::Rng rng(77);
    const int blocks = 64;
    std::vector<uint8_t> src(f.blockBytes * blocks);
    for (int round = 0; round < 8; ++round) {
        for (uint8_t& x : src) x = uint8_t(rng.next());
        // Keep most scales finite and moderate so the values exercise every field.
        for (int b = 0; b < blocks && round < 6; ++b) {
            uint8_t* blk = src.data() + b * f.blockBytes;
            uint8_t* d = f.blockBytes == 84 ? blk + 80 : blk;
            d[1] = uint8_t((d[1] & 0x83) | 0x30);
            if (f.blockBytes == 84) blk[83] = uint8_t((blk[83] & 0x83) | 0x2C);
        }
        std::vector<float> out(256 * blocks);
        f.fn(src.data(), out.data(), int64_t(out.size()));
        for (int b = 0; b < blocks; ++b)
            for (int v = 0; v < 256; ++v) {
                const float r = f.ref(src.data() + b * f.blockBytes, v);
                ASSERT_EQ(std::memcmp(&r, &out[size_t(b * 256 + v)], 4), 0)
                    << f.name << " round " << round << " block " << b << " value " << v << ": "
                    << out[size_t(b * 256 + v)] << " vs " << r;
            }
    }
}

TEST_P(LowBit, CountsAndScales) {
    const Format& f = GetParam();
    std::vector<uint8_t> src(f.blockBytes * 2, 0x5A);
    std::vector<float> out(300, -7.0f);
    f.fn(src.data(), out.data(), 255);
    for (float v : out) ASSERT_EQ(v, -7.0f) << "n below 256 writes nothing";
    f.fn(src.data(), out.data(), 300);
    for (int i = 256; i < 300; ++i) ASSERT_EQ(out[size_t(i)], -7.0f) << "the tail stays";
    // A subnormal scale (2^-24) decodes exactly; an infinite one gives infinities or NaN.
    uint8_t* d = f.blockBytes == 84 ? src.data() + 80 : src.data();
    for (uint16_t h : {uint16_t(0x0001), uint16_t(0x7C00)}) {
        d[0] = uint8_t(h);
        d[1] = uint8_t(h >> 8);
        f.fn(src.data(), out.data(), 256);
        for (int v = 0; v < 256; ++v) {
            const float r = f.ref(src.data(), v);
            ASSERT_EQ(std::memcmp(&r, &out[size_t(v)], 4), 0) << h << " value " << v;
        }
        if (h == 0x7C00 && f.blockBytes != 84) {
            bool inf = false;
            for (int v = 0; v < 256; ++v) inf = inf || std::isinf(out[size_t(v)]);
            EXPECT_TRUE(inf);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, LowBit, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LowBitEdges, ZeroQ2KAndUnsignedIQ2XXSGroup) {
    std::vector<uint8_t> q2(84, 0xA7);
    q2[80] = q2[81] = q2[82] = q2[83] = 0;
    std::vector<float> out(256, 1.0f);
    qor::lowbit::dequantQ2K(q2.data(), out.data(), 256);
    for (float v : out) {
        ASSERT_EQ(v, 0.0f);
        ASSERT_FALSE(std::signbit(v));
    }
    std::vector<uint8_t> iq(66, 0);
    iq[1] = 0x3C;  // d = 1.0
    for (int g = 0; g < 8; ++g)
        for (int l = 0; l < 4; ++l) iq[size_t(2 + 8 * g + l)] = uint8_t(31 * g + l);
    qor::lowbit::dequantIQ2XXS(iq.data(), out.data(), 256);
    for (int v = 0; v < 256; ++v) {
        const int g = v / 32, l = (v % 32) / 8;
        const float mag = float(byteOf(qor::lowbit::kIq2xxsGrid[31 * g + l], v % 8));
        ASSERT_EQ(out[size_t(v)], 0.125f * mag) << v;
    }
}

}  // namespace
