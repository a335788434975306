// The device memory pool on the software device: set-up, first fit, statistics, and buffers
// bound into it as their requirements ask.
#include "qor/vulkan/gpu_memory.h"

#include <vector>

#include "vk_test.h"

namespace qel::vktest {
namespace {

using qor::VRAMAllocator;
using qor::vulkan::VulkanBuffer;

// Runs the pool against a real device, where the offsets it hands out must suit actual buffers.
// The first test follows offsets and statistics through init, allocation, release and a second
// init. The second binds raw buffers into the pool, writes through one of them and reads the
// pool's memory directly to see where the data landed. This helper makes a buffer with no memory
// bound, as binding needs, and the caller destroys it.
VkBuffer rawBuffer(VkDevice dev, VkDeviceSize size) {
    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = size;
    bci.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer b = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateBuffer(dev, &bci, nullptr, &b), VK_SUCCESS);
    return b;
}

TEST_F(VulkanTest, PoolSetUpAndFirstFit) {
    VRAMAllocator pool;
    VkDeviceSize off = 99;
    EXPECT_STREQ(pool.allocate(16, 256, off).message(), "VRAMAllocator: not initialized");
    ASSERT_TRUE(pool.init(ctx, 1 << 20).ok());
    EXPECT_NE(pool.memory(), nullptr);
    EXPECT_EQ(pool.poolSize(), 1u << 20);
    EXPECT_TRUE(pool.info().valid);
    EXPECT_EQ(pool.info().name, ctx.info().deviceName);
    // The total is that of the device's heap and not the pool's 1 MiB.
    EXPECT_EQ(pool.info().totalVRAM, 2ull << 30);
    EXPECT_EQ(pool.memoryType(), 0u);  // the one device-local host-visible type

    for (VkDeviceSize want : {0u, 256u, 512u}) {
        ASSERT_TRUE(pool.allocate(100, 256, off).ok());
        EXPECT_EQ(off, want);
    }
    VRAMAllocator::Stats s = pool.stats();
    // Only the requested bytes count as used: three times 100, without the gaps of 156 left by
    // alignment.
    EXPECT_EQ(s.usedVRAM, 300u);
    EXPECT_EQ(s.totalVRAM, 2ull << 30);
    EXPECT_EQ(s.freeVRAM, (2ull << 30) - 300);
    EXPECT_STREQ(pool.allocate((1 << 20) + 1, 1, off).message(), "VRAMAllocator: pool exhausted");
    pool.free(256, 100);
    pool.free(256, 100);  // given back twice: ignored
    EXPECT_EQ(pool.stats().usedVRAM, 200u);
    // Offset 0 is still in use, but a release of zero bytes must not give it back.
    pool.free(0, 0);
    EXPECT_EQ(pool.stats().usedVRAM, 200u);

    // A new init starts over.
    ASSERT_TRUE(pool.init(ctx, 4096).ok());
    EXPECT_EQ(pool.stats().usedVRAM, 0u);
    ASSERT_EQ(pool.freeBlocks().size(), 1u);
    pool.destroy();
    // A release after destroy has no pool to return to and must do nothing.
    pool.free(0, 16);
    EXPECT_FALSE(pool.info().valid);
}

TEST_F(VulkanTest, BuffersBoundIntoThePoolHonourTheirRequirements) {
    VRAMAllocator pool;
    ASSERT_TRUE(pool.init(ctx, 1 << 20).ok());
    VkDeviceSize first = 0, second = 0;
    ASSERT_TRUE(pool.allocate(10, 1, first).ok());  // leaves the next free byte unaligned
    VkBuffer a = rawBuffer(ctx.device(), 1000), b = rawBuffer(ctx.device(), 4096);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(ctx.device(), a, &req);
    // The offset has to meet both the 256 asked for here and the buffer's own alignment.
    ASSERT_TRUE(pool.bindBuffer(a, 256, first).ok());
    EXPECT_EQ(first % 256, 0u);
    EXPECT_EQ(first % req.alignment, 0u);
    EXPECT_GE(first, 10u);
    ASSERT_TRUE(pool.bindBuffer(b, 1, second).ok());
    // The space reserved for a is req.size, which may be more than the 1000 bytes it was created
    // with.
    EXPECT_GE(second, first + req.size);

    // Data written through one bound buffer lands in the pool where the other does not.
    VulkanBuffer src, viewA;
    std::vector<float> ones(250, 1.0f);
    makeBuffer(ctx, src, ones);
    // The view lets the copy go through a; the test still destroys a itself at the end.
    viewA.adopt(a, 1000);
    ASSERT_TRUE(viewA.copyFrom(ctx, src, 1000).ok());
    void* p = nullptr;
    // Mapping works because the pool took a host-visible type.
    ASSERT_EQ(vkMapMemory(ctx.device(), pool.memory(), 0, VK_WHOLE_SIZE, 0, &p), VK_SUCCESS);
    const float* f = static_cast<const float*>(p);
    // first is a byte offset, so it is divided by 4 to index floats. The 1000 bytes are 250
    // floats, the last at index 249.
    EXPECT_EQ(f[first / 4], 1.0f);
    EXPECT_EQ(f[first / 4 + 249], 1.0f);
    vkUnmapMemory(ctx.device(), pool.memory());

    // Places that do not suit a buffer are refused before anything is bound.
    VkBuffer c = rawBuffer(ctx.device(), 512);
    vkGetBufferMemoryRequirements(ctx.device(), c, &req);
    // Where the device asks for an alignment of 1, offset 1 would be valid, so the check is
    // skipped.
    if (req.alignment > 1) {
        EXPECT_FALSE(pool.bindBufferAt(c, 1).ok());
    }
    // The buffer needs at least 512 bytes and only 256 remain.
    EXPECT_FALSE(pool.bindBufferAt(c, (1 << 20) - 256).ok());
    // A Vulkan buffer can be bound once, so success here also shows that the refusals left c
    // unbound. The ten bytes allocated at 0 are no obstacle: bindBufferAt takes the place it is
    // given.
    EXPECT_TRUE(pool.bindBufferAt(c, 0).ok());

    VRAMAllocator tiny;
    ASSERT_TRUE(tiny.init(ctx, 256).ok());
    VkBuffer d = rawBuffer(ctx.device(), 4096);
    VkDeviceSize off = 0;
    // The buffer needs more than the whole pool, so bindBuffer passes on the allocation's failure
    // and d stays unbound.
    EXPECT_STREQ(tiny.bindBuffer(d, 256, off).message(), "VRAMAllocator: pool exhausted");

    for (VkBuffer x : {a, b, c, d}) vkDestroyBuffer(ctx.device(), x, nullptr);
}

}  // namespace
}  // namespace qel::vktest
