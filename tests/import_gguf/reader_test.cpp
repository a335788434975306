// GGUF reading: fields, strings, metadata values, type tables, sizes and the parse errors.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "gguf_builder.h"
#include "qor/gguf/gguf.h"

namespace {

using gguftest::Builder;
using gguftest::Bytes;
using namespace qor::gguf;

// A reader over bytes held in memory.
struct Mem {
    std::vector<uint8_t> bytes;
    FILE* f;
    FileReader r;
    explicit Mem(std::vector<uint8_t> b)
        : bytes(std::move(b)),
          f(fmemopen(bytes.empty() ? nullptr : bytes.data(), bytes.size() ? bytes.size() : 1,
                     "rb")),
          r(f, bytes.size()) {}
    ~Mem() { std::fclose(f); }
};

TEST(GgufTypes, TablesAndSizes) {
    struct Row {
        uint32_t code;
        const char* name;
        uint64_t bytes, block;
    };
    const Row rows[] = {
        {0, "F32", 4, 1},         {1, "F16", 2, 1},         {2, "Q4_0", 18, 32},
        {3, "Q4_1", 20, 32},      {4, "?", 0, 1},           {6, "Q5_0", 22, 32},
        {7, "Q5_1", 24, 32},      {8, "Q8_0", 34, 32},      {9, "Q8_1", 0, 1},
        {10, "Q2_K", 84, 256},    {11, "Q3_K", 110, 256},   {12, "Q4_K", 144, 256},
        {13, "Q5_K", 176, 256},   {14, "Q6_K", 210, 256},   {15, "Q8_K", 292, 256},
        {16, "IQ2_XXS", 66, 256}, {17, "IQ2_XS", 74, 256},  {18, "IQ3_XXS", 98, 256},
        {19, "IQ1_S", 50, 256},   {20, "IQ4_NL", 18, 32},   {21, "IQ3_S", 110, 256},
        {22, "IQ2_S", 82, 256},   {23, "IQ4_XS", 136, 256}, {28, "?", 0, 1},
        {29, "IQ1_M", 56, 256},   {30, "BF16", 2, 1},       {31, "?", 0, 1},
        {0xFFFFFFFF, "?", 0, 1}};
    for (const Row& r : rows) {
        EXPECT_STREQ(ggmlTypeName(r.code), r.name) << r.code;
        EXPECT_EQ(ggmlTypeInfo(r.code).blockBytes, r.bytes) << r.code;
        EXPECT_EQ(ggmlTypeInfo(r.code).blockSize, r.block) << r.code;
    }
    uint64_t n;
    const uint64_t a[] = {64}, b[] = {64, 3}, c[] = {5, 2, 3}, d[] = {33, 2};
    ASSERT_TRUE(tensorByteSize(2, a, 1, n));
    EXPECT_EQ(n, 36u);
    ASSERT_TRUE(tensorByteSize(2, b, 2, n));
    EXPECT_EQ(n, 108u);
    ASSERT_TRUE(tensorByteSize(0, c, 3, n));
    EXPECT_EQ(n, 120u);
    ASSERT_TRUE(tensorByteSize(2, d, 2, n));
    EXPECT_EQ(n, 72u) << "a partial block counts whole";
    ASSERT_TRUE(tensorByteSize(3, b, 2, n));
    EXPECT_EQ(n, 120u);
    ASSERT_TRUE(tensorByteSize(9, b, 2, n));
    EXPECT_EQ(n, 0u) << "a type without a known size";
    const uint64_t big[] = {1ull << 40, 1ull << 30}, big2[] = {~0ull, 1};
    EXPECT_FALSE(tensorByteSize(0, big, 2, n));
    EXPECT_FALSE(tensorByteSize(0, big2, 2, n));
}

TEST(GgufReader, FieldsAndStrings) {
    Mem m(Bytes().u32(0x46554747).u32(3).u64(0).u64(0).b);
    uint32_t magic, version;
    uint64_t t, p;
    EXPECT_TRUE(m.r.readU32(magic) && m.r.readU32(version) && m.r.readU64(t) && m.r.readU64(p));
    EXPECT_EQ(magic, kMagic);
    EXPECT_EQ(m.r.pos, 24u);
    uint8_t x;
    EXPECT_FALSE(m.r.readU8(x));
    EXPECT_FALSE(m.r.ok);

    Mem s(Bytes().u64(2).b);  // 23 bytes would fail on the last header field likewise
    EXPECT_FALSE(s.r.readU64(t) && s.r.readU64(t));

    for (uint64_t len : {kMaxStringLen, kMaxStringLen + 1}) {
        Bytes b;
        b.str(std::string(size_t(len), 'k'));
        Mem k(b.b);
        std::string out;
        EXPECT_EQ(k.r.readString(out, kMaxStringLen), len == kMaxStringLen);
        EXPECT_EQ(k.r.ok, len == kMaxStringLen);
        if (len == kMaxStringLen) {
            EXPECT_EQ(out.size(), len);
        }
    }
    for (size_t len : {size_t(512), size_t(513)}) {
        Mem k(Bytes().str(std::string(len, 'n')).b);
        std::string out;
        EXPECT_EQ(k.r.readString(out, kMaxNameLen), len == 512);
    }
    Mem longer(Bytes().u64(10).u8('a').b);  // length beyond the bytes left
    std::string out;
    EXPECT_FALSE(longer.r.readString(out, 100));
    EXPECT_FALSE(longer.r.ok);
}

TEST(GgufReader, ValuesConvertSafely) {
    struct Case {
        uint32_t type;
        Bytes value;
        int64_t expect;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {1, Bytes().u8(0xFF), 255},
        {3, Bytes().u16(0xFFFF), 65535},
        {5, Bytes().u32(0xFFFFFFFF), 4294967295ll},
        {11, Bytes().u64(~0ull), -1},
        {6, Bytes().f32(-1.7f), -1},
        {12, Bytes().f64(2.9), 2},
        {6, Bytes().f32(float(nan)), 0},
        {12, Bytes().f64(nan), 0},
        {12, Bytes().f64(1e300), std::numeric_limits<int64_t>::max()},
        {6, Bytes().f32(-INFINITY), std::numeric_limits<int64_t>::min()},
        {12, Bytes().f64(9223372036854775808.0), std::numeric_limits<int64_t>::max()},
        {7, Bytes().u8(1), 1},
    };
    for (const Case& c : cases) {
        Mem m(c.value.b);
        int64_t out = 12345;
        ASSERT_TRUE(readValue(m.r, c.type, &out, nullptr)) << c.type;
        EXPECT_EQ(out, c.expect) << c.type;
        EXPECT_EQ(m.r.pos, c.value.b.size());
    }
    EXPECT_EQ(toFloat(1e300), INFINITY);
    EXPECT_EQ(toFloat(-1e39), -INFINITY);
    EXPECT_EQ(toFloat(double(FLT_MAX) * (1 + 1e-9)), FLT_MAX);
    EXPECT_EQ(toFloat(0.1), 0.1f);

    Mem s(Bytes().str("hello").b);
    std::string str = "old";
    EXPECT_TRUE(readValue(s.r, 8, nullptr, &str));
    EXPECT_EQ(str, "hello");
}

TEST(GgufReader, ArraysAndRefusals) {
    {
        Mem m(Bytes().u32(0).u64(0).b);
        EXPECT_TRUE(readValue(m.r, 9, nullptr, nullptr));
    }
    {
        Mem m(Bytes().u32(0).u64(5).u8(1).b);  // count above the bytes left
        EXPECT_FALSE(readValue(m.r, 9, nullptr, nullptr));
        EXPECT_TRUE(m.r.ok);
        EXPECT_EQ(m.r.pos, 12u);
    }
    {
        Mem m(Bytes().u32(0).u64(kMaxArrayCount + 1).b);
        EXPECT_FALSE(readValue(m.r, 9, nullptr, nullptr));
        EXPECT_TRUE(m.r.ok);
    }
    {
        Mem m(Bytes().u8(0).b);
        EXPECT_FALSE(readValue(m.r, 13, nullptr, nullptr));
        EXPECT_TRUE(m.r.ok);
    }
    {
        // Array of two arrays of strings.
        Bytes b;
        b.u32(9).u64(2);
        b.u32(8).u64(1).str("a");
        b.u32(8).u64(2).str("bc").str("");
        Mem m(b.b);
        EXPECT_TRUE(readValue(m.r, 9, nullptr, nullptr));
        EXPECT_EQ(m.r.pos, b.b.size());
    }
    // Nesting: kMaxArrayDepth levels are read; one more is refused and stops the reader.
    for (int depth : {kMaxArrayDepth, kMaxArrayDepth + 1, 100000}) {
        Bytes b;
        for (int i = 0; i < depth - 1; ++i) b.u32(9).u64(1);
        b.u32(0).u64(0);
        Mem m(b.b);
        EXPECT_EQ(readValue(m.r, 9, nullptr, nullptr), depth <= kMaxArrayDepth) << depth;
        EXPECT_EQ(m.r.ok, depth <= kMaxArrayDepth);
    }
}

TEST(GgufReader, MetaValues) {
    Bytes b;
    b.u32(8).u64(3).str("x").str("yy").str("");
    Mem m(b.b);
    MetaItem it;
    ASSERT_TRUE(readMetaValue(m.r, 9, it));
    EXPECT_EQ(it.strs, (std::vector<std::string>{"x", "yy", ""}));
    Mem f(Bytes().f64(1e300).b);
    MetaItem it2;
    ASSERT_TRUE(readMetaValue(f.r, 12, it2));
    EXPECT_EQ(it2.floatValue, INFINITY);
    Mem bad(Bytes().u32(4).u64(3).u32(1).b);  // the count is not checked; the reads stop
    MetaItem it3;
    EXPECT_FALSE(readMetaValue(bad.r, 9, it3));
}

// Parsing damaged files: each gives its own message.
struct Damage {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
};

std::vector<Damage> damages() {
    auto header = [](uint32_t magic, uint32_t version, uint64_t t, uint64_t p) {
        return Bytes().u32(magic).u32(version).u64(t).u64(p);
    };
    std::vector<Damage> d;
    std::vector<uint8_t> shortHeader = header(0x46554747, 3, 0, 0).b;
    shortHeader.pop_back();
    d.push_back({"short header", shortHeader, "QEL: bad GGUF header"});
    d.push_back({"magic", header(0x46554748, 3, 0, 0).b, "QEL: bad GGUF header"});
    d.push_back({"version 0", header(0x46554747, 0, 0, 0).b, "QEL: bad GGUF header"});
    d.push_back({"version 4", header(0x46554747, 4, 0, 0).b, "QEL: bad GGUF header"});
    d.push_back({"tensor count", header(0x46554747, 3, 0x400001, 0).b, "QEL: bad GGUF header"});
    d.push_back({"pair count", header(0x46554747, 3, 0, 0x400001).b, "QEL: bad GGUF header"});
    d.push_back(
        {"key cut", header(0x46554747, 3, 0, 1).u64(5).u8('a').b, "QEL: bad GGUF metadata key"});
    d.push_back(
        {"type cut", header(0x46554747, 3, 0, 1).str("k").u16(0).b, "QEL: bad GGUF metadata key"});
    d.push_back({"type 13", header(0x46554747, 3, 0, 1).str("k").u32(13).u32(0).b,
                 "QEL: bad GGUF metadata value"});
    d.push_back({"value cut", header(0x46554747, 3, 0, 1).str("k").u32(4).u16(0).b,
                 "QEL: bad GGUF metadata value"});
    d.push_back(
        {"ndim 0", header(0x46554747, 3, 1, 0).str("t").u32(0).b, "QEL: bad GGUF tensor info"});
    d.push_back(
        {"ndim 5", header(0x46554747, 3, 1, 0).str("t").u32(5).b, "QEL: bad GGUF tensor info"});
    d.push_back({"name 513", header(0x46554747, 3, 1, 0).str(std::string(513, 'n')).u32(1).b,
                 "QEL: bad GGUF tensor info"});
    d.push_back({"dims cut", header(0x46554747, 3, 1, 0).str("t").u32(2).u64(4).b,
                 "QEL: bad GGUF tensor dims"});
    d.push_back({"tail cut", header(0x46554747, 3, 1, 0).str("t").u32(1).u64(4).u32(0).u32(0).b,
                 "QEL: bad GGUF tensor tail"});
    d.push_back({"size overflow",
                 header(0x46554747, 3, 1, 0)
                     .str("t")
                     .u32(2)
                     .u64(1ull << 40)
                     .u64(1ull << 30)
                     .u32(0)
                     .u64(0)
                     .b,
                 "QEL: GGUF tensor size overflows for t"});
    // 4 F32 values (16 bytes) claimed where only 8 data bytes exist.
    Builder past;
    past.tensor("w", 0, {2}, std::vector<uint8_t>(8, 0));
    std::vector<uint8_t> p = past.build();
    p[24 + 9 + 4] = 4;  // dimension 0 of the only record: 2 -> 4
    d.push_back({"bytes past the end", p, "QEL: GGUF tensor data out of range for w"});
    Builder off;
    off.tensor("w", 0, {2}, std::vector<uint8_t>(8, 0));
    std::vector<uint8_t> o = off.build();
    o[24 + 9 + 4 + 8 + 4] = 1;  // offset 0 -> 1
    d.push_back({"offset past the end", o, "QEL: GGUF tensor data out of range for w"});
    return d;
}

TEST(GgufReader, ParseErrors) {
    for (Damage& d : damages()) {
        Mem m(d.bytes);
        GgufFile g;
        qor::Status st = parseFile(m.f, m.bytes.size(), g);
        EXPECT_FALSE(st.ok()) << d.name;
        EXPECT_EQ(st.code(), qor::StatusCode::Corrupted) << d.name;
        EXPECT_STREQ(st.message(), d.message) << d.name;
    }
}

TEST(GgufReader, ParsesAlignedDataStart) {
    Builder b;
    b.u32("a", 7).str("general.architecture", "llama");
    b.tensor("w", 0, {3}, std::vector<uint8_t>(12, 1))
        .tensor("v", 1, {2, 2}, std::vector<uint8_t>(8, 2));
    Mem m(b.build());
    GgufFile g;
    ASSERT_TRUE(parseFile(m.f, m.bytes.size(), g).ok());
    EXPECT_EQ(g.dataStart % 32, 0u);
    ASSERT_EQ(g.items.size(), 2u);
    EXPECT_EQ(g.items[0].intValue, 7u);
    ASSERT_EQ(g.tensors.size(), 2u);
    EXPECT_EQ(g.tensors[1].offset, 32u);
    EXPECT_EQ(g.tensors[1].size, 8u);
    EXPECT_EQ(g.tensors[1].dims[1], 2u);
    EXPECT_EQ(g.tensors[1].dims[2], 0u);
    // Records ending exactly at a multiple of 32 start the data there.
    Mem empty(Bytes().u32(kMagic).u32(1).u64(0).u64(0).u64(0).u64(0).b);  // 24 + 16 bytes
    ASSERT_TRUE(parseFile(empty.f, 24, g).ok());
    EXPECT_EQ(g.dataStart, 24u) << "past the end: where the records end";
}

}  // namespace
