#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qor/container/qel2_format.h"
#include "temp_dir.h"

namespace {

using qor::qel2::crc64;
using qor::qel2::crc64Update;

TEST(Crc64, CheckValues) {
    EXPECT_EQ(crc64("abc", 3), 0x4E585630ADB2B002ull);
    EXPECT_EQ(crc64("123456789", 9), 0x4DB9A9F87EC10C59ull);
    EXPECT_EQ(crc64("", 0), 0ull);
}

TEST(Crc64, UpdateContinuesAStream) {
    EXPECT_EQ(crc64Update(crc64("1234", 4), "56789", 5), crc64("123456789", 9));
}

TEST(DTypeTable, ExpectedBytes) {
    using namespace qor::qel2;
    struct Row {
        uint16_t dtype;
        uint64_t shape[4];
        uint16_t ndim;
        bool ok;
        uint64_t bytes;
    } rows[] = {
        {uint16_t(qor::DType::F32), {4}, 1, true, 16},
        {uint16_t(qor::DType::F16), {3, 5}, 2, true, 30},
        {uint16_t(qor::DType::BF16), {2, 2, 2, 2}, 4, true, 32},
        {uint16_t(qor::DType::Q4_0), {64, 3}, 2, true, 2 * 3 * 18},
        {uint16_t(qor::DType::Q4_K), {512, 2}, 2, true, 2 * 2 * 144},
        {uint16_t(qor::DType::Q6_K), {256}, 1, true, 210},
        {uint16_t(qor::DType::Q8_K), {256, 1}, 2, true, 290},
        {uint16_t(qor::DType::Q5_1), {32}, 1, true, 24},
        {uint16_t(qor::DType::Q4_K), {100, 2}, 2, false, 0},  // row is not a whole number of blocks
        {uint16_t(qor::DType::F32), {1ull << 62, 8}, 2, false, 0},  // element count overflows
        {11, {4}, 1, false, 0},                                     // unknown type
        {uint16_t(qor::DType::F32), {4}, 0, false, 0},              // bad rank
    };
    for (const Row& r : rows) {
        uint64_t bytes = 0;
        EXPECT_EQ(qor::tensorBytes(r.dtype, r.shape, r.ndim, &bytes), r.ok) << r.dtype;
        if (r.ok) {
            EXPECT_EQ(bytes, r.bytes) << r.dtype;
        }
    }
}

}  // namespace

namespace {

TEST(ContainerKinds, StoredNamesAndLabelsFromOneTable) {
    using namespace qor::qel2;
    struct Row {
        uint32_t kind;
        const char* stored;
        const char* label;
    };
    const Row rows[] = {{0, "unknown", "model (legacy/unmarked)"},
                        {1, "model", "model"},
                        {2, "plugin", "plugin"},
                        {3, "dataset", "dataset"},
                        {4, "bundle", "bundle"},
                        {5, "unknown", "repo"},
                        {6, "unknown", "app"},
                        {7, "unknown", "unknown-kind"},
                        {0xFFFF, "unknown", "unknown-kind"}};
    for (const Row& r : rows) {
        EXPECT_STREQ(containerKindName(r.kind), r.stored) << r.kind;
        EXPECT_STREQ(containerKindLabel(r.kind), r.label) << r.kind;
    }
    EXPECT_STREQ(containerKindName(0x10002), "plugin");  // only the low 16 bits name the kind
}

TEST(PeekContainer, HeaderAndSectionTable) {
    using namespace qor::qel2;
    qel::testing::TempDir dir;
    auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
        const std::string p = dir.path() + "/" + name;
        FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return p;
    };
    Header h{};
    std::memcpy(h.magic, kMagic, 4);
    h.sectionCount = 2;
    h.reserved[0] = 0x30006;
    SectionEntry s[2] = {{1, 0, 256, 10}, {4, 0, 320, 128}};
    std::vector<uint8_t> bytes(sizeof h + sizeof s);
    std::memcpy(bytes.data(), &h, sizeof h);
    std::memcpy(bytes.data() + sizeof h, s, sizeof s);

    Header got{};
    std::vector<SectionEntry> table;
    ASSERT_EQ(peekContainer(write("ok.qel", bytes).c_str(), &got, &table), PeekStatus::Ok);
    EXPECT_EQ(headerKind(got), 6u);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1].type, 4u);
    EXPECT_EQ(table[1].size, 128u);

    // A table cut short is left out; the header still counts.
    bytes.resize(sizeof h + 30);
    EXPECT_EQ(peekContainer(write("cut.qel", bytes).c_str(), &got, &table), PeekStatus::Ok);
    EXPECT_TRUE(table.empty());
    bytes.resize(63);
    EXPECT_EQ(peekContainer(write("short.qel", bytes).c_str(), &got, &table), PeekStatus::Short);
    bytes.assign(64, 0);
    EXPECT_EQ(peekContainer(write("magic.qel", bytes).c_str(), &got, nullptr),
              PeekStatus::BadMagic);
    EXPECT_EQ(peekContainer((dir.path() + "/missing.qel").c_str(), &got, &table),
              PeekStatus::CannotOpen);
}

}  // namespace
