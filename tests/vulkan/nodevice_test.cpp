// Without any Vulkan driver: every set-up fails with a status and nothing else breaks.
#include <gtest/gtest.h>

#include "qor/vulkan/gpu_memory.h"
#include "qor/vulkan/vulkan_buffer.h"
#include "qor/vulkan/vulkan_context.h"
#include "qor/vulkan/vulkan_executor.h"
#include "qor/vulkan/vulkan_kernel.h"
#include "qor/vulkan/vulkan_shaders.h"

using namespace qor::vulkan;

namespace {

// Goes from the context to what is built on it: buffer, kernel, pool and executor. Each attempt
// must return a failed status and leave its handle null. Both tests assert first that init fails,
// so on a machine with a usable driver they stop there.
TEST(NoDevice, ContextFailsAndStaysUninitialised) {
    VulkanContext ctx;
    qor::Status st = ctx.init(VulkanContext::kAutoDevice);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.code(), qor::StatusCode::IOError) << st.message();
    EXPECT_EQ(ctx.instance(), nullptr);
    EXPECT_EQ(ctx.device(), nullptr);
    EXPECT_FALSE(ctx.init(0).ok());
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    EXPECT_FALSE(ctx.beginCommand(&cmd).ok());
    // The command handle is still null because beginCommand failed, so the context has to report
    // its own state first.
    EXPECT_STREQ(ctx.submitAndWait(cmd).message(), "submitAndWait: uninitialized");
    // Destroying after a failed init, and destroying twice, must both be harmless.
    ctx.destroy();
    ctx.destroy();
}

TEST(NoDevice, NothingIsMadeOnAFailedContext) {
    VulkanContext ctx;
    ASSERT_FALSE(ctx.init(VulkanContext::kAutoDevice).ok());
    VulkanBuffer b;
    EXPECT_FALSE(b.create(ctx, 64, true).ok());
    EXPECT_EQ(b.handle(), nullptr);
    EXPECT_FALSE(b.upload("abcd", 4).ok());
    VulkanKernel k;
    const EmbeddedShader& s = embeddedShader(ShaderId::Add);
    EXPECT_FALSE(k.create(ctx, s.code, s.wordCount, 3, 4).ok());
    EXPECT_EQ(k.allocSet(), nullptr);
    qor::VRAMAllocator pool;
    EXPECT_FALSE(pool.init(ctx, 1 << 20).ok());
    VkDeviceSize off = 0;
    // The failed init leaves the pool in the same state as one never initialised.
    EXPECT_STREQ(pool.allocate(16, 256, off).message(), "VRAMAllocator: not initialized");
    VulkanExecutor ex;
    EXPECT_FALSE(ex.getKernel(ctx, qor::Opcode::Add, nullptr).ok());
}

}  // namespace
