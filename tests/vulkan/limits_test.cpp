// Dispatches and descriptor ranges against the device's limits, and the split of row products
// that one dispatch cannot hold.
#include <gtest/gtest.h>

#include <vector>

#include "qor/vulkan/row_product.h"
#include "qor/vulkan/vulkan_kernel.h"

using namespace qor::vulkan;

namespace {

// Gives both checks and the planner hand-made limits, so nothing here opens a device.
// checkDispatch and checkStorageRange judge one dispatch or one range, while planRowChunks splits
// a row product into chunks that have to satisfy both kinds of limit. The plan test therefore
// checks each returned chunk against the same limits it was planned with. The helper sets one
// group limit for all three axes.
VulkanDeviceInfo limits(uint32_t groups, uint32_t range, uint64_t align) {
    VulkanDeviceInfo d;
    d.maxComputeWorkGroupCount[0] = groups;
    d.maxComputeWorkGroupCount[1] = groups;
    d.maxComputeWorkGroupCount[2] = groups;
    d.maxStorageBufferRange = range;
    d.minStorageBufferOffsetAlignment = align;
    return d;
}

// With the two rows per workgroup used below, 65535 groups hold 131070 rows.
const VulkanDeviceInfo kSoftware = limits(65535, 128u << 20, 16);

// The limit itself is accepted on all three axes at once, and a count of zero is a valid empty
// dispatch.
TEST(Limits, WorkgroupCounts) {
    EXPECT_TRUE(checkDispatch(kSoftware, 65535, 65535, 65535).ok());
    EXPECT_TRUE(checkDispatch(kSoftware, 0, 1, 1).ok());
    for (auto g : {std::vector<uint32_t>{65536, 1, 1}, {1, 65536, 1}, {1, 1, 70000}}) {
        qor::Status st = checkDispatch(kSoftware, g[0], g[1], g[2]);
        EXPECT_STREQ(st.message(), "dispatch: workgroup count exceeds maxComputeWorkGroupCount");
    }
}

// Both bounds are inclusive: a range may end exactly at the buffer's end or be exactly as long as
// the limit. In the last case offset + range wraps to 23, which would look as if it lay inside the
// 1024 bytes.
TEST(Limits, DescriptorRanges) {
    struct Case {
        uint64_t offset, range, size;
        bool ok;
    } cases[] = {
        {0, 1024, 1024, true},
        {16, 1008, 1024, true},
        {0, 1025, 1024, false},  // outside the buffer
        {1024, 1, 1024, false},
        {8, 16, 1024, false},                      // misaligned offset
        {0, 0, 1024, false},                       // empty
        {0, (128u << 20) + 4, 1ull << 30, false},  // past maxStorageBufferRange
        {0, 128u << 20, 1ull << 30, true},
        {~0ull - 8, 32, 1024, false},  // offset + range wraps
    };
    for (const Case& c : cases)
        EXPECT_EQ(checkStorageRange(kSoftware, c.offset, c.range, c.size).ok(), c.ok)
            << c.offset << " " << c.range;
}

// Chunk counts follow from the tightest limit. For 151936 rows of 3360 bytes, 128 MiB holds 39945
// rows; starting offsets aligned to 16 bytes cut that to 39944, and four such chunks cover the
// matrix.
TEST(Limits, RowProductsAreSplitWithinLimits) {
    struct Case {
        VulkanDeviceInfo dev;
        uint64_t rows, rowBytes;
        size_t chunks;
    } cases[] = {
        {kSoftware, 4096, 2304, 1},    // 4096 x 4096 Q4_K: one dispatch
        {kSoftware, 151936, 3360, 4},  // 151936 x 4096 Q6_K: 510 MB of weights
        {kSoftware, 200000, 144, 2},   // more rows than 65535 workgroups of two
        {limits(65535, 128u << 20, 256), 151936, 3360, 4},
        {limits(1000, 1u << 30, 64), 5000, 210, 3},
        {kSoftware, 1, 210, 1},
    };
    for (const Case& c : cases) {
        std::vector<RowChunk> chunks;
        qor::Status st = planRowChunks(c.dev, c.rows, c.rowBytes, 2, chunks);
        ASSERT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(chunks.size(), c.chunks) << c.rows << " x " << c.rowBytes;
        uint64_t next = 0;
        for (const RowChunk& ch : chunks) {
            EXPECT_EQ(ch.firstRow, next);
            EXPECT_GT(ch.rows, 0u);
            EXPECT_LE((ch.rows + 1) / 2, c.dev.maxComputeWorkGroupCount[0]);
            // The bound range is rounded up to whole 4-byte words, so a single row of 210 bytes
            // needs 212.
            EXPECT_LE((ch.rows * c.rowBytes + 3) / 4 * 4, c.dev.maxStorageBufferRange);
            EXPECT_EQ(ch.firstRow * c.rowBytes % c.dev.minStorageBufferOffsetAlignment, 0u);
            // A second range holds four bytes per row and starts at the same row, so 16-byte
            // alignment needs a first row divisible by 4.
            EXPECT_EQ(ch.firstRow * 4 % c.dev.minStorageBufferOffsetAlignment, 0u);
            next += ch.rows;
        }
        // Together with the firstRow check this proves the chunks cover the rows without gap or
        // overlap.
        EXPECT_EQ(next, c.rows);
    }
}

TEST(Limits, RowProductThatCannotBeSplitIsRefused) {
    std::vector<RowChunk> chunks;
    // One row larger than the largest descriptor range.
    EXPECT_FALSE(planRowChunks(limits(65535, 1024, 16), 10, 2048, 2, chunks).ok());
    // Alignment forces ranges of 64 rows, but only 32 rows fit in one dispatch.
    EXPECT_FALSE(planRowChunks(limits(16, 1u << 30, 256), 1000, 4, 2, chunks).ok());
    // A refusal leaves no partial plan behind. Zero rows, in contrast, succeed with an empty plan.
    EXPECT_TRUE(chunks.empty());
    EXPECT_TRUE(planRowChunks(kSoftware, 0, 144, 2, chunks).ok());
    EXPECT_TRUE(chunks.empty());
}

}  // namespace
