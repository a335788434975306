// The safetensors weight source: empty states, name order, the records it hands out and the
// life of the mapping behind them.
#include <gtest/gtest.h>

#include <memory>

#include "qor/import/safetensors.h"
#include "qor/import/weight_source.h"
#include "st_file.h"
#include "temp_dir.h"

namespace {

using sttest::Bytes;

// A source without a file behaves like an empty one. A refused tensorAt must leave the caller's
// record as it was, which the preset name and size show.
TEST(StSource, NeverOpened) {
    qor::StSource s;
    EXPECT_EQ(s.count(), 0u);
    EXPECT_EQ(s.nameAt(0), nullptr);
    qor::WeightTensor t;
    t.name = "kept";
    t.size = 7;
    EXPECT_FALSE(s.tensorAt(0, t));
    EXPECT_EQ(t.name, "kept");
    EXPECT_EQ(t.size, 7u);
}

TEST(StSource, HandsOutTheTableInNameOrder) {
    qel::testing::TempDir dir;
    const std::string path = dir.file("m.safetensors");
    // The sizes follow from the shapes: 3 * 4 * 2 = 24 bytes for "b" and 1 * 2 * 2 * 2 = 8 for
    // "a".
    const Bytes b = sttest::seeded(24, 3), a = sttest::seeded(8, 4);
    ASSERT_TRUE(sttest::write(path, {{"b", "F16", {3, 4}, b}, {"a", "BF16", {1, 2, 2}, a}},
                              "\"__metadata__\":{\"k\":\"v\"}"));
    qor::StSource s;
    ASSERT_TRUE(s.open(path.c_str()).ok());
    ASSERT_EQ(s.count(), 2u);
    // Indices follow the sorted names, although "b" comes first in the file.
    EXPECT_EQ(*s.nameAt(0), "a");
    EXPECT_EQ(*s.nameAt(1), "b");
    EXPECT_EQ(s.nameAt(2), nullptr);

    // Borrowed from the source, and used here to work out where the data should lie.
    const qor::SafetensorsImporter* r = s.reader();
    ASSERT_NE(r, nullptr);
    qor::WeightTensor t;
    ASSERT_TRUE(s.tensorAt(1, t));
    EXPECT_EQ(t.name, "b");
    EXPECT_EQ(t.dtype, uint16_t(qor::DType::F16));
    EXPECT_EQ(t.ndim, 2);
    // The file's [3, 4] (outermost first) in the container's order.
    EXPECT_EQ(t.shape[0], 4u);
    EXPECT_EQ(t.shape[1], 3u);
    EXPECT_EQ(t.size, 24u);
    // The record points straight into the mapped file and owns no copy, so it is valid only while
    // the source keeps that file open.
    EXPECT_EQ(t.data, r->data() + r->findTensor("b")->dataBegin);
    EXPECT_EQ(Bytes(static_cast<const uint8_t*>(t.data), static_cast<const uint8_t*>(t.data) + 24),
              b);

    // Dims past ndim keep what the caller had in them.
    qor::WeightTensor u;
    // A marker in the one slot that a three-dimensional tensor does not use.
    u.shape[3] = 99;
    ASSERT_TRUE(s.tensorAt(0, u));
    EXPECT_EQ(u.ndim, 3);
    EXPECT_EQ(u.shape[0], 2u);
    EXPECT_EQ(u.shape[1], 2u);
    EXPECT_EQ(u.shape[2], 1u);
    EXPECT_EQ(u.shape[3], 99u);
    // "a" is first by name but second in the file, so its data begins after the 24 bytes of "b".
    EXPECT_EQ(u.data, r->data() + 24);

    EXPECT_FALSE(s.tensorAt(2, t));
}

TEST(StSource, MetadataOnlyHasNoTensors) {
    qel::testing::TempDir dir;
    const std::string path = dir.file("m.safetensors");
    ASSERT_TRUE(sttest::writeRaw(path, "{\"__metadata__\":{}}", {}));
    qor::StSource s;
    ASSERT_TRUE(s.open(path.c_str()).ok());
    EXPECT_EQ(s.count(), 0u);
}

// The old file is given up even when the new one is refused. After a failed open the source is
// empty and does not fall back to its earlier contents.
TEST(StSource, FailedReopenReleasesTheFirstFile) {
    qel::testing::TempDir dir;
    const std::string good = dir.file("good.safetensors"), bad = dir.file("bad.safetensors");
    ASSERT_TRUE(sttest::write(good, {{"x", "F32", {1}, Bytes(4, 1)}}));
    ASSERT_TRUE(sttest::writeRaw(bad, "{\"x\":1}", {}));
    qor::StSource s;
    ASSERT_TRUE(s.open(good.c_str()).ok());
    EXPECT_TRUE(sttest::isMapped(good));
    qor::Status st = s.open(bad.c_str());
    EXPECT_STREQ(st.message(), "safetensors: bad tensor entry 'x'");
    EXPECT_EQ(s.count(), 0u);
    EXPECT_EQ(s.nameAt(0), nullptr);
    EXPECT_FALSE(sttest::isMapped(good));
}

TEST(StSource, DestroyingTheSourceReleasesTheMapping) {
    qel::testing::TempDir dir;
    const std::string path = dir.file("m.safetensors");
    ASSERT_TRUE(sttest::write(path, {{"x", "F32", {1}, Bytes(4, 1)}}));
    // Held by pointer so that the test can destroy the source and still check the mapping
    // afterwards.
    auto s = std::make_unique<qor::StSource>();
    ASSERT_TRUE(s->open(path.c_str()).ok());
    EXPECT_TRUE(sttest::isMapped(path));
    s.reset();
    EXPECT_FALSE(sttest::isMapped(path));
}

}  // namespace
