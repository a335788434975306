// The device memory pool's pure parts: sizing, memory type, first fit with coalescing, and the
// placement check for buffers bound into it.
#include <gtest/gtest.h>

#include <vector>

#include "qor/vulkan/gpu_memory.h"

using qor::VRAMAllocator;
using Blocks = std::vector<VRAMAllocator::FreeBlock>;

namespace qor {
// Exercises the pool's bookkeeping through static functions on plain values, so no device is
// needed. The free list is a vector of offset and size ranges in rising order: firstFit carves a
// piece out of it, and release puts one back and joins it to its neighbours. The tests compare
// whole lists, which also catches a stray or unmerged range. This comparison has to live in
// namespace qor, where the vector's own == finds it by argument-dependent lookup.
bool operator==(const VRAMAllocator::FreeBlock& a, const VRAMAllocator::FreeBlock& b) {
    return a.offset == b.offset && a.size == b.size;
}
}  // namespace qor

namespace {

constexpr uint64_t GiB = 1ull << 30;

// Takes a piece out of b itself and returns its offset. The start value of all ones is an offset
// no test expects, so a failed call cannot pass for a real one.
uint64_t take(Blocks& b, uint64_t size, uint64_t align) {
    uint64_t off = ~0ull;
    qor::Status st = VRAMAllocator::firstFit(b, size, align, off);
    EXPECT_TRUE(st.ok()) << st.message();
    return off;
}

TEST(PoolSizing, AutomaticSizeAndMemoryType) {
    // A 24 GiB heap gives a pool of 8 GiB, while heaps of 6 and 2 GiB are taken whole.
    EXPECT_EQ(VRAMAllocator::autoPoolBytes(24 * GiB), 8 * GiB);
    EXPECT_EQ(VRAMAllocator::autoPoolBytes(6 * GiB), 6 * GiB);
    EXPECT_EQ(VRAMAllocator::autoPoolBytes(2 * GiB), 2 * GiB);

    VkPhysicalDeviceMemoryProperties m{};
    const VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    const VkMemoryPropertyFlags types[] = {DL, DL | HV, HV, DL};
    m.memoryTypeCount = 4;
    // All four types sit on heap 0, so the choices below differ only by property flags and pool
    // size.
    for (int i = 0; i < 4; ++i) m.memoryTypes[i] = {types[i], 0};
    m.memoryHeapCount = 2;
    m.memoryHeaps[0] = {24 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    m.memoryHeaps[1] = {2 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    EXPECT_EQ(VRAMAllocator::largestDeviceLocalHeap(m), 24 * GiB);
    struct Case {
        uint64_t pool;
        int type;
    } cases[] = {{GiB, 1}, {2 * GiB, 1}, {2 * GiB + 1, 3}, {3 * GiB, 3}};
    // Up to and including 2 GiB the type that is also host-visible wins. One byte more and the
    // choice moves to a type that is device-local only, and of the two such types, 0 and 3, it is
    // the later one.
    for (const Case& c : cases) EXPECT_EQ(VRAMAllocator::choosePoolMemoryType(m, c.pool), c.type);

    // With no device-local type left there is nothing to choose, and the answer is -1.
    m.memoryTypes[0].propertyFlags = HV;
    m.memoryTypes[1].propertyFlags = HV;
    m.memoryTypes[3].propertyFlags = HV;
    EXPECT_EQ(VRAMAllocator::choosePoolMemoryType(m, GiB), -1);
    // The array still holds entries, but a count of zero means none of them may be read.
    m.memoryTypeCount = 0;
    EXPECT_EQ(VRAMAllocator::choosePoolMemoryType(m, GiB), -1);
}

TEST(PoolFreeList, AlignedFirstFitKeepsGapsFree) {
    Blocks b{{0, 4096}};
    EXPECT_EQ(take(b, 100, 256), 0u);
    EXPECT_EQ(take(b, 100, 256), 256u);
    EXPECT_EQ(take(b, 100, 256), 512u);
    // The second piece starts at 256 although 100 was free, so bytes 100 to 255 stay listed as a
    // gap of 156. The third leaves the same gap from 356 to 511.
    EXPECT_EQ(b, (Blocks{{100, 156}, {356, 156}, {612, 3484}}));
    // A smaller alignment reuses a gap.
    EXPECT_EQ(take(b, 50, 4), 100u);
    EXPECT_EQ(b, (Blocks{{150, 106}, {356, 156}, {612, 3484}}));
    // Zero bytes take one.
    EXPECT_EQ(take(b, 0, 1), 150u);
    EXPECT_EQ(b.front(), (VRAMAllocator::FreeBlock{151, 105}));
}

TEST(PoolFreeList, RefusesWhatDoesNotFit) {
    Blocks b{{0, 1024}};
    uint64_t off = 7;
    qor::Status st = VRAMAllocator::firstFit(b, 1025, 1, off);
    EXPECT_STREQ(st.message(), "VRAMAllocator: pool exhausted");
    // A refused request leaves the caller's offset untouched.
    EXPECT_EQ(off, 7u);
    // Fits in size but not once aligned.
    Blocks c{{1, 600}};
    // The range ends before 601 and its first multiple of 512 is 512, which leaves 89 bytes.
    EXPECT_FALSE(VRAMAllocator::firstFit(c, 600, 512, off).ok());
    // An alignment must be a non-zero power of two; 384 is even but still not one.
    for (uint64_t bad : {0ull, 3ull, 384ull}) {
        st = VRAMAllocator::firstFit(b, 8, bad, off);
        EXPECT_EQ(st.code(), qor::StatusCode::InvalidFormat) << bad;
    }
    EXPECT_EQ(b, (Blocks{{0, 1024}}));
}

// The orders cover joining with the range before, with the range after, and with both at once. In
// {0, 2, 1} the list holds 0 to 999 and 2000 to 2999 until the middle piece turns them into one
// range of 3000.
TEST(PoolFreeList, FreeingCoalescesInAnyOrder) {
    const uint64_t pool = 3000;
    const int orders[][3] = {{1, 0, 2}, {1, 2, 0}, {0, 2, 1}, {2, 1, 0}};
    for (const auto& order : orders) {
        Blocks b{{0, pool}};
        const uint64_t offs[3] = {take(b, 1000, 1), take(b, 1000, 1), take(b, 1000, 1)};
        EXPECT_TRUE(b.empty());
        for (int i : order) EXPECT_TRUE(VRAMAllocator::release(b, pool, offs[i], 1000));
        EXPECT_EQ(b, (Blocks{{0, pool}})) << order[0] << order[1] << order[2];
    }
}

TEST(PoolFreeList, IgnoresRangesThatAreNotHandedOut) {
    Blocks b{{0, 1000}};
    const uint64_t a = take(b, 400, 1);
    EXPECT_TRUE(VRAMAllocator::release(b, 1000, a, 400));
    const Blocks whole{{0, 1000}};
    EXPECT_FALSE(VRAMAllocator::release(b, 1000, a, 400));    // twice
    EXPECT_FALSE(VRAMAllocator::release(b, 1000, 900, 200));  // past the pool
    EXPECT_FALSE(VRAMAllocator::release(b, 1000, 10, 0));
    // Refused releases must not alter the list, or the same bytes could later be handed out twice.
    EXPECT_EQ(b, whole);
    Blocks c{{0, 100}, {300, 100}};
    EXPECT_FALSE(VRAMAllocator::release(c, 1000, 50, 100));   // overlaps the first free range
    EXPECT_FALSE(VRAMAllocator::release(c, 1000, 250, 100));  // overlaps the second
    EXPECT_TRUE(VRAMAllocator::release(c, 1000, 150, 100));   // free space in between
    // Bytes 150 to 249 touch neither neighbour, so they become a range of their own, inserted in
    // offset order.
    EXPECT_EQ(c, (Blocks{{0, 100}, {150, 100}, {300, 100}}));
    EXPECT_TRUE(VRAMAllocator::release(c, 1000, 100, 50));  // touches both neighbours
    EXPECT_EQ(c, (Blocks{{0, 250}, {300, 100}}));
}

// The pool is described by memory type 0 and 4096 bytes. Bit 0 of typeBits must therefore be set,
// and offset plus size may reach 4096 but not pass it.
TEST(PoolPlacement, HonoursTheBufferRequirements) {
    struct Case {
        VkDeviceSize size, alignment;
        uint32_t typeBits;
        uint64_t offset;
        bool ok;
    } cases[] = {
        {1024, 256, 0x1, 0, true},    {1024, 256, 0x1, 512, true},
        {1024, 256, 0x1, 100, false},  // misaligned
        {1024, 256, 0x2, 0, false},    // the pool's type (0) is not allowed
        {4096, 16, 0x1, 0, true},     {4096, 16, 0x1, 16, false},  // past the end
        {8192, 1, 0x1, 0, false},
    };
    for (const Case& c : cases) {
        const VkMemoryRequirements req{c.size, c.alignment, c.typeBits};
        qor::Status st = VRAMAllocator::checkPlacement(req, 0, 4096, c.offset);
        EXPECT_EQ(st.ok(), c.ok) << c.size << " " << c.alignment << " " << c.offset;
        if (!c.ok) {
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            EXPECT_EQ(std::string(st.message()).rfind("VRAMAllocator: ", 0), 0u);
        }
    }
}

}  // namespace
