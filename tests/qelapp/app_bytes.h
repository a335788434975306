// App container bytes built and taken apart by hand, apart from the library: a builder for
// well-formed and hostile containers, and a reader of the fixed layout for checking the packer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qelapp_test {

// CRC-64 one bit at a time: the polynomial 0x42F0E1EBA9EA3693 shifted right, start 0, no final
// exclusive or.
inline uint64_t crcBitwise(const std::string& bytes) {
    uint64_t crc = 0;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0x42F0E1EBA9EA3693ull : 0);
    }
    return crc;
}

inline uint64_t le(const std::string& b, size_t off, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | uint8_t(b.at(off + size_t(i)));
    return v;
}

inline void putLe(std::string& b, size_t off, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.at(off + size_t(i)) = char((v >> (8 * i)) & 0xFF);
}

inline uint64_t align64(uint64_t x) {
    return (x + 63) / 64 * 64;
}

// One section table entry. `bytes` are placed at the next multiple of 64 after what came before,
// unless `offset` is set: then the table claims that offset (and `size`, when set) and nothing is
// placed, for entries that point where they should not.
struct Section {
    uint32_t type;
    std::string bytes;
    uint64_t offset = 0;
    uint64_t size = UINT64_MAX;
};

inline std::string container(const std::vector<Section>& secs, const char* magic = "QEL2") {
    const size_t n = secs.size();
    std::string out(64 + 24 * n, '\0');
    std::memcpy(&out[0], magic, 4);
    putLe(out, 4, 2, 4);
    putLe(out, 8, 0x01020304, 4);
    putLe(out, 12, n, 4);
    putLe(out, 44, 6, 4);
    for (size_t i = 0; i < n; ++i) {
        const Section& s = secs[i];
        uint64_t off = s.offset;
        if (off == 0) {
            out.resize(align64(out.size()), '\0');
            off = out.size();
            out += s.bytes;
        }
        const size_t e = 64 + 24 * i;
        putLe(out, e, s.type, 4);
        putLe(out, e + 8, off, 8);
        putLe(out, e + 16, s.size == UINT64_MAX ? s.bytes.size() : s.size, 8);
    }
    return out;
}

// A well-formed app container of a manifest, a payload and an index text.
inline std::string appContainer(const std::string& manifest, const std::string& payload,
                                const std::string& index) {
    return container({{13, manifest}, {14, payload}, {15, index}});
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parts of a packed container, after checking every fixed part of its layout: header
// fields, the three table entries in order, offsets, zero gaps, end of file and checksum.
struct Layout {
    std::string manifest, payload, index;
};

inline Layout checkLayout(const std::string& b) {
    Layout l;
    EXPECT_GE(b.size(), 192u);
    if (b.size() < 192) return l;
    EXPECT_EQ(b.substr(0, 4), "QEL2");
    EXPECT_EQ(le(b, 4, 4), 2u);
    EXPECT_EQ(b.substr(8, 4), std::string("\x04\x03\x02\x01", 4));
    EXPECT_EQ(le(b, 12, 4), 3u);
    for (size_t off : {16, 20, 24, 32, 36, 40, 48, 52})
        EXPECT_EQ(le(b, off, 4), 0u) << "header offset " << off;
    EXPECT_EQ(le(b, 44, 4), 6u);
    EXPECT_EQ(le(b, 56, 8), crcBitwise(b.substr(0, 56) + b.substr(64, 72)));
    const uint64_t m = le(b, 80, 8), p = le(b, 96, 8), s = le(b, 104, 8);
    const uint64_t i = le(b, 120, 8), x = le(b, 128, 8);
    EXPECT_EQ(le(b, 64, 4), 13u);
    EXPECT_EQ(le(b, 88, 4), 14u);
    EXPECT_EQ(le(b, 112, 4), 15u);
    for (size_t f : {68, 92, 116}) EXPECT_EQ(le(b, f, 4), 0u) << "flags at " << f;
    EXPECT_EQ(le(b, 72, 8), 192u);
    EXPECT_EQ(p, align64(192 + m));
    EXPECT_EQ(i, align64(p + s));
    EXPECT_EQ(b.size(), i + x);
    if (b.size() != i + x || p < 192 + m || i < p + s) return l;
    auto zeros = [&](uint64_t from, uint64_t to) {
        EXPECT_EQ(b.substr(from, to - from), std::string(to - from, '\0'))
            << "gap " << from << ".." << to;
    };
    zeros(136, 192);
    zeros(192 + m, p);
    zeros(p + s, i);
    l.manifest = b.substr(192, m);
    l.payload = b.substr(p, s);
    l.index = b.substr(i, x);
    return l;
}

}  // namespace qelapp_test
