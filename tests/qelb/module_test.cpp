// The binary module format: writer, reader and its messages, names.
#include <gtest/gtest.h>

#include <cstring>

#include "qor/qelb/module_io.h"

namespace {

using namespace qor::qelb;

// Every field starts at zero, so a header made here describes a module with no tables. Only the
// magic and version are filled in, and a test sets just the fields it is about.
Header emptyHeader() {
    Header h{};
    std::memcpy(h.magic, kMagic, 4);
    h.version = kVersion;
    return h;
}

// The struct's memory image is also the start of a module file, so these 64 bytes alone form a
// complete module when all counts are zero.
std::vector<uint8_t> headerBytes(const Header& h) {
    std::vector<uint8_t> b(sizeof h);
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

// The preset texts make one failing read show two rules: the module's names stay as they were, and
// the message replaces the old error text instead of being added to it.
std::string readErr(const std::vector<uint8_t>& b) {
    Module m;
    m.names = "untouched";
    std::string err = "old";
    EXPECT_FALSE(readModule(b.data(), b.size(), m, err));
    EXPECT_EQ(m.names, "untouched");
    return err;
}

// A module with every table filled, odd header bits and two overlapping segments.
Module fullModule() {
    Module m;
    m.h = emptyHeader();
    m.h.flags = 0xF1;
    m.h.entryFunc = 1;
    m.h.reserved = 0xABCD;
    m.h.pad = 0x1234;
    m.h.memInitPages = 3;
    m.h.memMaxPages = 9;
    m.names = "mainhelper";
    // The first two fields are offset and length in the name blob: 0, 4 gives "main" and 4, 6
    // gives "helper".
    m.funcs = {FuncMeta{0, 4, 0, 0, 8, 0, 0, 2}, FuncMeta{4, 6, 2, 1, 5, 3, 2, 1}};
    m.globals = {Global{T_I64, 0, 0x1122334455667788ull}, Global{T_F32, 0, 0x3F800000}};
    // These use blob bytes 0 to 15 and 8 to 39, so the blob must reach max(0 + 16, 8 + 32) = 40
    // bytes, the size set next.
    m.segs = {DataSeg{100, 16, 0}, DataSeg{200, 32, 8}};
    m.data.resize(40);
    // Multiplying by 7 gives 40 different byte values even after wrapping at 256, so a shifted
    // blob cannot compare equal.
    for (size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<uint8_t>(i * 7);
    m.code = {Insn{O_CONST | T_I64 << 8, 1, 2, 3}, Insn{O_RET, 0xFFFFFFFF, 0, 0},
              Insn{0xFFFFFFFF, 4, 5, 6}};
    // These must match the vector sizes, because the round trip compares this header byte for byte
    // with the one the writer filled in.
    m.h.funcCount = 2;
    m.h.globalCount = 2;
    m.h.dataSegCount = 2;
    m.h.nameBlobSize = 10;
    m.h.codeCount = 3;
    return m;
}

TEST(QelbModule, WriteReadRoundTripKeepsEveryField) {
    const Module m = fullModule();
    std::vector<uint8_t> b = writeModule(m);
    // 64 + 2*32 + 2*16 + 2*24 = 208; names 10 -> data at 224; 40 data bytes -> code at 264.
    ASSERT_EQ(b.size(), 264u + 3 * 16);
    Module r;
    // A successful read must leave the error text alone, hence the preset value.
    std::string err = "keep";
    ASSERT_TRUE(readModule(b.data(), b.size(), r, err));
    EXPECT_EQ(err, "keep");
    EXPECT_EQ(std::memcmp(&r.h, &m.h, sizeof(Header)), 0);
    EXPECT_EQ(r.names, m.names);
    EXPECT_EQ(r.data, m.data);
    ASSERT_EQ(r.funcs.size(), 2u);
    EXPECT_EQ(std::memcmp(r.funcs.data(), m.funcs.data(), 64), 0);
    ASSERT_EQ(r.globals.size(), 2u);
    EXPECT_EQ(r.globals[0].init, 0x1122334455667788ull);
    ASSERT_EQ(r.segs.size(), 2u);
    EXPECT_EQ(r.segs[1].dataOff, 8u);
    ASSERT_EQ(r.code.size(), 3u);
    EXPECT_EQ(std::memcmp(r.code.data(), m.code.data(), 48), 0);
    // The rounding gaps are zero.
    for (size_t i = 218; i < 224; ++i) EXPECT_EQ(b[i], 0) << i;
    // Writing the module just read must give the same file again, padding included.
    EXPECT_EQ(writeModule(r), b);
}

TEST(QelbModule, WriterSetsCountsFromTheVectors) {
    Module m = fullModule();
    Header h = m.h;
    // The wrong counts, magic and version must all be replaced by the writer; otherwise the bytes
    // would differ from those of the untouched module.
    h.funcCount = 77;
    h.codeCount = 1234;
    std::memcpy(h.magic, "XXXX", 4);
    h.version = 9;
    std::vector<uint8_t> b = writeModule(h, m.funcs, m.globals, m.segs, m.names, m.data, m.code);
    EXPECT_EQ(b, writeModule(m));
}

TEST(QelbModule, EmptyModuleIs64Bytes) {
    Module m;
    std::vector<uint8_t> b = writeModule(m);
    ASSERT_EQ(b.size(), 64u);
    EXPECT_EQ(std::memcmp(b.data(), "QELB", 4), 0);
    Module r;
    std::string err;
    ASSERT_TRUE(readModule(b.data(), b.size(), r, err));
    EXPECT_TRUE(r.funcs.empty());
    EXPECT_TRUE(r.code.empty());
}

TEST(QelbModule, ReaderMessages) {
    std::vector<uint8_t> b = headerBytes(emptyHeader());
    // One byte less than the header.
    std::vector<uint8_t> small(b.begin(), b.begin() + 63);
    EXPECT_EQ(readErr(small), "qelb: too small");
    small[0] = 'X';  // length is checked before the magic
    EXPECT_EQ(readErr(small), "qelb: too small");

    std::vector<uint8_t> bad = b;
    bad[3] = 'C';
    EXPECT_EQ(readErr(bad), "qelb: bad magic");

    Header h = emptyHeader();
    // This is above 2147483647, so printing the version as a signed 32-bit number would show a
    // negative value.
    h.version = 4000000000u;
    EXPECT_EQ(readErr(headerBytes(h)), "qelb: unsupported version 4000000000");

    struct Case {
        const char* what;
        uint32_t funcs, globals, segs, names;
        uint64_t code;
    } cases[] = {
        {"one function", 1, 0, 0, 0, 0},
        {"one global", 0, 1, 0, 0, 0},
        {"name blob", 0, 0, 0, 1, 0},
        {"one instruction", 0, 0, 0, 0, 1},
        {"code overflow", 0, 0, 0, 0, UINT64_MAX / 8},
        {"code count wraps", 0, 0, 0, 0, (UINT64_MAX >> 4) + 2},
        {"huge segment table", 0, 0, 0xFFFFFFFF, 0, 0},
    };
    // Each header promises more than its 64 bytes hold. A one-byte name blob already ends at 65.
    // With UINT64_MAX / 8 instructions, 16 bytes each, the size wraps to 2^64 - 16, and adding the
    // 64-byte header wraps again to 48, which would seem to fit.
    for (const Case& c : cases) {
        Header t = emptyHeader();
        t.funcCount = c.funcs;
        t.globalCount = c.globals;
        t.dataSegCount = c.segs;
        t.nameBlobSize = c.names;
        t.codeCount = c.code;
        EXPECT_EQ(readErr(headerBytes(t)), "qelb: truncated module") << c.what;
    }
}

TEST(QelbModule, SegmentRangesSizeTheDataBlob) {
    Module m;
    // No field gives the blob's length; the reader takes the furthest segment end, here 8 + 32 =
    // 40.
    m.segs = {DataSeg{0, 16, 0}, DataSeg{0, 32, 8}};
    m.data.assign(40, 0x5A);
    m.code = {Insn{O_NOP, 1, 2, 3}};
    std::vector<uint8_t> b = writeModule(m);
    // Data at 64 + 48 = 112, 40 bytes; code at 152.
    ASSERT_EQ(b.size(), 152u + 16);
    Module r;
    std::string err;
    ASSERT_TRUE(readModule(b.data(), b.size(), r, err)) << err;
    EXPECT_EQ(r.data.size(), 40u);
    EXPECT_EQ(r.code[0].a, 1u);

    // One byte short, then trailing bytes (ignored).
    std::vector<uint8_t> shorter(b.begin(), b.end() - 1);
    EXPECT_EQ(readErr(shorter), "qelb: truncated module");
    b.resize(b.size() + 5, 0xEE);
    // Reading into the already filled module replaces its tables, so the code size is still 1 and
    // not 2.
    ASSERT_TRUE(readModule(b.data(), b.size(), r, err));
    EXPECT_EQ(r.code.size(), 1u);

    // A segment whose data range overflows 64 bits.
    Module o;
    // 2 + UINT64_MAX wraps to 1, so the sum alone would look like a tiny blob.
    o.segs = {DataSeg{0, UINT64_MAX, 2}};
    std::vector<uint8_t> ob = writeModule(o);
    EXPECT_EQ(readErr(ob), "qelb: truncated module");
}

TEST(QelbModule, Names) {
    Module m;
    m.names = "abcdef";
    m.funcs = {FuncMeta{0, 3, 0, 0, 0, 0, 0, 0}, FuncMeta{2, 0, 0, 0, 0, 0, 0, 0},
               FuncMeta{4, 3, 0, 0, 0, 0, 0, 0}, FuncMeta{0xFFFFFFFF, 2, 0, 0, 0, 0, 0, 0},
               FuncMeta{3, 3, 0, 0, 0, 0, 0, 0}};
    // Ranges must end inside the six-byte blob: 3 + 3 = 6 is accepted, 4 + 3 = 7 is not, and
    // 0xFFFFFFFF + 2 must not pass by wrapping to 1. Index 5 is past the last function, which has
    // its own answer.
    EXPECT_EQ(m.name(0), "abc");
    EXPECT_EQ(m.name(1), "<anon>");
    EXPECT_EQ(m.name(2), "<anon>");
    EXPECT_EQ(m.name(3), "<anon>");
    EXPECT_EQ(m.name(4), "def");
    EXPECT_EQ(m.name(5), "<bad>");

    // Only the low byte picks the opcode name, so 0x301 is opcode 1 with type bits 3.
    EXPECT_STREQ(opName(0x301), "const");
    EXPECT_STREQ(opName(71), "trap");
    EXPECT_STREQ(opName(72), "?");
    EXPECT_STREQ(opName(0x1FF), "?");
    EXPECT_STREQ(typeName(3), "f64");
    EXPECT_STREQ(typeName(4), "?");
    EXPECT_STREQ(convName(25), "i64.extend32_s");
    EXPECT_STREQ(convName(26), "?");
    EXPECT_EQ(opOf(0x1234), 0x34u);
    EXPECT_EQ(typeOf(0x1234), 2u);
}

TEST(QelbModule, SummaryLine) {
    Header h = emptyHeader();
    h.funcCount = 1;
    h.codeCount = 12;
    h.memInitPages = 2;
    h.memMaxPages = 16;
    EXPECT_EQ(moduleSummary(h, 0),
              "QELB v1: funcs=1 globals=0 data=0B code=12 insn entry=0 mem=2..16 pages\n");
}

}  // namespace
