/*
 * Exercises the reader on files produced by QEL2Writer, by the fixtures, or by patching the bytes
 * of either. writeFull builds one container with something in each kind of section, and the round
 * trip reads it back through the lookups by name and by index. editSection then alters single
 * entries of the section table to produce files the writer would not make itself. The remaining
 * tests cover what the checksum leaves out, missing or empty sections, reopening, and the damage
 * cases, which are split between faults found by open() and faults found later in the tokenizer.
 */
#include "qor/container/qel2_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "fixtures.h"
#include "qor/container/qel2_writer.h"
#include "temp_dir.h"

namespace {

using namespace qor::qel2;
using qel::fixtures::readFile;
using qel::fixtures::writeFile;
using qor::QEL2Reader;
using qor::QEL2Writer;

// Gives each test its own directory and path. writeFull or another write to path has to come
// before editSection, which rereads the file from there.
class ReaderTest : public ::testing::Test {
  protected:
    qel::testing::TempDir dir;
    std::string path = dir.file("m.qel");

    // A container with metadata of every type, three tensors, a tokenizer and a graph.
    void writeFull() {
        QEL2Writer w;
        // A hidden size of 2^33 does not fit in 32 bits, so a narrowed header field would come
        // back as 0.
        w.setModelInfo(kModelGemma4, 1ull << 33, 22, 32000);
        w.addMetaU32("u32", 7);
        w.addMetaI32("i32", -7);
        w.addMetaF32("f32", 0.25f);
        w.addMetaU64("u64", 1ull << 50);
        // The explicit length keeps the NUL in the middle; the value must come back as three
        // bytes.
        w.addMetaStr("str", std::string("a\0b", 3));
        const uint32_t arr[4] = {1, 2, 3, 0xFFFFFFFF};
        w.addMetaU32Array("arr", arr, 4);
        // The same key twice with different types, so that a lookup has to check the type as well
        // as the key.
        w.addMetaU32("dual", 11);
        w.addMetaStr("dual", "second");
        qor::TokenizerData t;
        t.tokens = {"<s>", "a", "b", ""};
        t.scores = {0.f, -1.f, -2.f, -3.f};
        t.tokenTypes = {3, 1, 1, 1};
        t.merges = {"a b"};
        t.bosId = 0;
        t.eosId = 3;
        t.unkId = 2;
        t.padId = -1;
        // Differs from the default of true, so a reader that left the field untouched would be
        // noticed.
        t.addBos = false;
        t.chatTemplate = "{{ messages }}";
        w.setTokenizer(t);
        // Deliberately unlike the tokenizer's own template, so the two sections cannot be mistaken
        // for each other.
        w.setChatTemplate("section template");
        w.setGraphBytes("GRAPH", 5);
        std::vector<float> a(8, 1.5f);
        // One Q6_K block of 256 elements is 210 bytes. A Q8_0 block of 32 elements is 34 bytes,
        // and 32 x 2 elements need two of them.
        std::vector<uint8_t> b(210, 0xAB), c(34 * 2, 0xCD);
        const uint64_t sa[2] = {4, 2}, sb[1] = {256}, sc[2] = {32, 2};
        // Added as c, a, b, so the name order expected of the index has to come from the writer's
        // sorting.
        ASSERT_TRUE(w.addTensor("c", uint16_t(qor::DType::Q8_0), sc, 2, c.data(), c.size()).ok());
        ASSERT_TRUE(
            w.addTensor("a", uint16_t(qor::DType::F32), sa, 2, a.data(), a.size() * 4).ok());
        ASSERT_TRUE(w.addTensor("b", uint16_t(qor::DType::Q6_K), sb, 1, b.data(), b.size()).ok());
        ASSERT_TRUE(w.write(path.c_str()).ok());
    }

    // Rewrites a section table entry of the file and fixes the checksum.
    void editSection(SectionType t, uint32_t newType, uint64_t newSize) {
        std::vector<uint8_t> f = readFile(path);
        // The table follows the 64-byte header and lists sections by type from 1, so type t sits
        // at entry t - 1. This holds for files as the writer lays them out.
        SectionEntry* e = reinterpret_cast<SectionEntry*>(f.data() + 64) + (uint32_t(t) - 1);
        e->type = newType;
        e->size = newSize;
        // The checksum covers the table, so without this the reader would refuse the file for its
        // checksum instead of showing how it treats the edited entry.
        qel::fixtures::fixCrc(f);
        ASSERT_TRUE(writeFile(path, f));
    }
};

TEST_F(ReaderTest, RoundTrip) {
    writeFull();
    QEL2Reader r;
    ASSERT_TRUE(r.open(path.c_str()).ok());
    EXPECT_TRUE(r.valid());
    EXPECT_TRUE(r.aligned64());
    EXPECT_EQ(r.header().modelType, kModelGemma4);
    EXPECT_EQ(r.header().hiddenSize, 1ull << 33);
    EXPECT_EQ(r.header().layerCount, 22u);
    EXPECT_EQ(r.header().vocabSize, 32000u);
    EXPECT_EQ(r.sectionCount(), 7u);
    ASSERT_EQ(r.tensorCount(), 3u);

    uint32_t u32 = 0;
    int32_t i32 = 0;
    float f32 = 0;
    uint64_t u64 = 0;
    std::string s;
    const uint32_t* arr = nullptr;
    uint32_t n = 0;
    EXPECT_TRUE(r.getMetaU32("u32", u32));
    EXPECT_EQ(u32, 7u);
    EXPECT_TRUE(r.getMetaI32("i32", i32));
    EXPECT_EQ(i32, -7);
    EXPECT_TRUE(r.getMetaF32("f32", f32));
    EXPECT_EQ(f32, 0.25f);
    EXPECT_TRUE(r.getMetaU64("u64", u64));
    EXPECT_EQ(u64, 1ull << 50);
    EXPECT_TRUE(r.getMetaStr("str", s));
    EXPECT_EQ(s, std::string("a\0b", 3));
    ASSERT_TRUE(r.getMetaU32Array("arr", arr, n));
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(arr[3], 0xFFFFFFFFu);
    // First entry whose key and type both match.
    EXPECT_TRUE(r.getMetaStr("dual", s));
    EXPECT_EQ(s, "second");
    EXPECT_TRUE(r.getMetaU32("dual", u32));
    EXPECT_EQ(u32, 11u);
    // A value no entry holds, to show whether a failed lookup writes to its output.
    u32 = 99;
    // The key exists but holds a string, while "u3" below is merely the start of a stored key.
    // Both count as not found.
    EXPECT_FALSE(r.getMetaU32("str", u32));
    EXPECT_FALSE(r.getMetaU32("u3", u32));
    EXPECT_EQ(u32, 99u) << "a failed lookup leaves the output alone";
    EXPECT_TRUE(r.getMetaStr("container.kind", s));
    EXPECT_EQ(s, "model");

    // Eight entries from writeFull, counting "dual" twice, plus container.kind and
    // container.version, which write() appends. Indexes follow the order of adding, so "arr" is 5,
    // and 10 is one past the end.
    ASSERT_EQ(r.metaCount(), 10u);
    QEL2Reader::MetaEntryView v;
    ASSERT_TRUE(r.metaAt(5, v));
    EXPECT_EQ(v.key, "arr");
    EXPECT_EQ(v.type, kMetaU32Array);
    EXPECT_EQ(v.arr.size(), 4u);
    EXPECT_FALSE(r.metaAt(10, v));

    for (const char* name : {"a", "b", "c"}) EXPECT_NE(r.findTensor(name), nullptr) << name;
    EXPECT_EQ(r.findTensor("bb"), nullptr);
    EXPECT_EQ(r.findTensor(""), nullptr);
    EXPECT_EQ(r.findTensor(nullptr), nullptr);

    // Two dimensions of 4 and 2 give 8 floats, 32 bytes. Dimensions beyond ndim read as 0.
    TensorView a = r.tensorView("a");
    ASSERT_NE(a.ptr, nullptr);
    EXPECT_EQ(a.size, 32u);
    EXPECT_EQ(a.ndim, 2);
    EXPECT_EQ(a.shape[0], 4u);
    EXPECT_EQ(a.shape[1], 2u);
    EXPECT_EQ(a.shape[2], 0u);
    EXPECT_EQ(a.numElements(), 8u);
    EXPECT_EQ(static_cast<const float*>(a.ptr)[7], 1.5f);
    // The size_t picks the overload that takes an index. Index 1 is "b" because the index is
    // sorted by name.
    TensorView b = r.tensorView(size_t(1));
    EXPECT_EQ(b.dtype, uint16_t(qor::DType::Q6_K));
    EXPECT_EQ(b.quantType, uint16_t(qor::DType::Q6_K));
    EXPECT_EQ(b.blockSize, 256);
    EXPECT_EQ(b.bytesPerBlock, 210u);
    EXPECT_EQ(static_cast<const uint8_t*>(b.ptr)[209], 0xAB);
    // The 64-byte alignment has to hold for the address in memory, not just for the offset in the
    // file.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.ptr) % 64, 0u);
    // An unknown name and an index one past the end both give an empty view instead of failing.
    EXPECT_EQ(r.tensorView("zz").ptr, nullptr);
    EXPECT_EQ(r.tensorView(size_t(3)).size, 0u);
    EXPECT_EQ(r.quantInfoCount(), 3u);
    // Quant records run parallel to the sorted index, so record 2 belongs to "c".
    EXPECT_EQ(r.quantEntry(2).quantType, uint16_t(qor::DType::Q8_0));

    qor::TokenizerData t;
    ASSERT_TRUE(r.readTokenizer(t));
    EXPECT_EQ(t.tokens, (std::vector<std::string>{"<s>", "a", "b", ""}));
    EXPECT_EQ(t.scores, (std::vector<float>{0.f, -1.f, -2.f, -3.f}));
    EXPECT_EQ(t.tokenTypes, (std::vector<int32_t>{3, 1, 1, 1}));
    EXPECT_EQ(t.merges, (std::vector<std::string>{"a b"}));
    EXPECT_EQ(t.bosId, 0);
    EXPECT_EQ(t.eosId, 3);
    EXPECT_EQ(t.unkId, 2);
    EXPECT_EQ(t.padId, -1);
    EXPECT_FALSE(t.addBos);
    EXPECT_EQ(t.chatTemplate, "{{ messages }}");
    EXPECT_EQ(r.sectionSize(SectionType::Graph), 5u);
    EXPECT_EQ(std::memcmp(r.sectionData(SectionType::Graph), "GRAPH", 5), 0);

    // After close() the lookups answer as if nothing had been found, with null pointers and zero
    // counts.
    r.close();
    EXPECT_FALSE(r.valid());
    EXPECT_EQ(r.findTensor("a"), nullptr);
    EXPECT_EQ(r.tensorView("a").ptr, nullptr);
    EXPECT_EQ(r.metaCount(), 0u);
    EXPECT_EQ(r.section(SectionType::Meta), nullptr);
}

// The checksum spans the header and the section table. Flipped bits in section contents therefore
// do not stop open().
TEST_F(ReaderTest, SectionContentsAreNotUnderTheChecksum) {
    writeFull();
    std::vector<uint8_t> f = readFile(path);
    f.back() ^= 0xFF;     // inside the weight data padding
    f[256 + 20] ^= 0x01;  // inside the metadata
    ASSERT_TRUE(writeFile(path, f));
    QEL2Reader r;
    EXPECT_TRUE(r.open(path.c_str()).ok());
}

TEST_F(ReaderTest, WithoutQuantInfo) {
    writeFull();
    editSection(SectionType::QuantInfo, uint32_t(SectionType::Asset), 96);
    QEL2Reader r;
    ASSERT_TRUE(r.open(path.c_str()).ok());
    TensorView b = r.tensorView("b");
    EXPECT_NE(b.ptr, nullptr);
    // The reader leaves quantType at 0 when there is no record, whereas the loader fills it in
    // from the dtype.
    EXPECT_EQ(b.quantType, 0);
    EXPECT_EQ(b.blockSize, 0);
    EXPECT_EQ(b.bytesPerBlock, 0u);
}

TEST_F(ReaderTest, EmptyMetaSectionOpens) {
    ASSERT_TRUE(qel::fixtures::writeMinimal(path).ok());
    std::vector<uint8_t> f = readFile(path);
    // Metadata is the first section and begins at byte 256 with its entry count.
    std::memset(f.data() + 256, 0, 4);  // entry count 0
    ASSERT_TRUE(writeFile(path, f));
    // Cut down to 4 bytes, the section is the count and nothing else. This must follow writeFile,
    // since editSection reads the file again.
    editSection(SectionType::Meta, uint32_t(SectionType::Meta), 4);
    QEL2Reader r;
    ASSERT_TRUE(r.open(path.c_str()).ok());
    EXPECT_EQ(r.metaCount(), 0u);
}

TEST_F(ReaderTest, MissingFileAndReopen) {
    QEL2Reader r;
    EXPECT_STREQ(r.open(nullptr).message(), "QEL2: null path");
    EXPECT_STREQ(r.open(dir.file("absent.qel").c_str()).message(), "QEL2: cannot open file");
    ASSERT_TRUE(writeFile(path, {}));
    // The file exists but is empty, and it is refused with the same message as a failed stat.
    EXPECT_STREQ(r.open(path.c_str()).message(), "QEL2: cannot stat file");
    ASSERT_TRUE(qel::fixtures::writeMinimal(path).ok());
    ASSERT_TRUE(r.open(path.c_str()).ok());
    ASSERT_TRUE(r.open(path.c_str()).ok()) << "a reader can be reopened";
    EXPECT_EQ(r.tensorCount(), 1u);
    // The reader is open at this point. The failed attempt must drop the earlier container too,
    // not fall back to it.
    EXPECT_FALSE(r.open(dir.file("absent.qel").c_str()).ok());
    EXPECT_FALSE(r.valid()) << "a failed open leaves the reader closed";
}

// Every damaged fixture is refused with its exact message, by the reader where the fault is
// the reader's and by the loader otherwise.
class DamagedContainer : public ::testing::TestWithParam<qel::fixtures::DamageCase> {};

TEST_P(DamagedContainer, RefusedWithItsMessage) {
    qel::testing::TempDir dir;
    std::string path = dir.file("bad.qel");
    ASSERT_TRUE(qel::fixtures::writeDamaged(GetParam().name, path).ok());
    QEL2Reader r;
    qor::Status st = r.open(path.c_str());
    // The prefix is exactly 10 characters long. It marks the messages that belong to the loader.
    const bool loaderFault = std::strncmp(GetParam().message, "QELLoader:", 10) == 0;
    if (!loaderFault) {
        EXPECT_STREQ(st.message(), GetParam().message);
        EXPECT_EQ(st.code(), qor::StatusCode::InvalidFormat);
        EXPECT_FALSE(r.valid());
    } else {
        // For these cases the container itself is well formed enough for open(); the fault appears
        // when the tokenizer section is decoded.
        ASSERT_TRUE(st.ok()) << st.message();
        qor::TokenizerData t;
        EXPECT_FALSE(r.readTokenizer(t));
    }
}

INSTANTIATE_TEST_SUITE_P(AllCases, DamagedContainer,
                         ::testing::ValuesIn(qel::fixtures::damageCases()), [](const auto& info) {
                             // The case name with dashes turned into underscores, since gtest does
                             // not accept dashes in test names.
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

}  // namespace
