// The context on the software device: the device it describes, repeated set-up, one-shot
// submissions and use after destroy.
#include "qor/vulkan/vulkan_context.h"

#include <string>

#include "vk_test.h"

namespace qel::vktest {
namespace {

using qor::vulkan::VulkanContext;

// Takes a VulkanContext through its life: describing the device, a repeated init, choosing by
// index, submitting commands, and destroy followed by a new init. A command buffer comes from
// beginCommand and goes to submitAndWait, and both refuse to work on a context that is not
// initialised. The description checks pin the values of one software device, such as 2 GiB of
// memory and a 128 MiB storage buffer range, so another driver can fail them with the context code
// unchanged.
TEST_F(VulkanTest, DescribesTheSoftwareDevice) {
    const qor::vulkan::VulkanDeviceInfo& d = ctx.info();
    EXPECT_NE(d.deviceName.find("llvmpipe"), std::string::npos) << d.deviceName;
    EXPECT_EQ(d.deviceType, VK_PHYSICAL_DEVICE_TYPE_CPU);
    EXPECT_FALSE(d.discrete);
    EXPECT_GE(d.apiVersion, uint32_t(VK_API_VERSION_1_2));
    EXPECT_EQ(d.vramBytes, 2ull << 30);
    EXPECT_EQ(d.subgroupSize, 8u);
    EXPECT_EQ(d.maxStorageBufferRange, 128u << 20);
    EXPECT_EQ(d.maxComputeWorkGroupCount[0], 65535u);
    EXPECT_GE(d.maxWorkGroupInvocations, 256u);
    EXPECT_GE(d.maxPushConstants, 128u);
    EXPECT_FALSE(d.driverVersion.empty());
    EXPECT_TRUE(ctx.hasNativeStorage());
    EXPECT_NE(ctx.queue(), nullptr);
}

TEST_F(VulkanTest, SecondInitKeepsTheDevice) {
    const VkDevice dev = ctx.device();
    const VkPhysicalDevice phys = ctx.physicalDevice();
    ASSERT_TRUE(ctx.init(0).ok());
    EXPECT_EQ(ctx.device(), dev);
    EXPECT_EQ(ctx.physicalDevice(), phys);
}

TEST_F(VulkanTest, PositionsAndAutomaticChoiceReachTheOnlyDevice) {
    // Index 1 lies past the only device and must still succeed, just as the automatic choice does.
    for (size_t index : {size_t(0), size_t(1), VulkanContext::kAutoDevice}) {
        VulkanContext other;
        qor::Status st = other.init(index);
        ASSERT_TRUE(st.ok()) << index << ": " << st.message();
        EXPECT_EQ(other.info().deviceName, ctx.info().deviceName);
    }
}

TEST_F(VulkanTest, SubmissionsRoundTrip) {
    // Repeating the round shows that a finished submission leaves the context ready to record
    // again.
    for (int i = 0; i < 3; ++i) {
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        ASSERT_TRUE(ctx.beginCommand(&cmd).ok());
        ASSERT_NE(cmd, nullptr);
        qor::Status st = ctx.submitAndWait(cmd);
        ASSERT_TRUE(st.ok()) << st.message();
    }
    EXPECT_STREQ(ctx.beginCommand(nullptr).message(), "null outCmd");
    EXPECT_STREQ(ctx.submitAndWait(VK_NULL_HANDLE).message(), "submitAndWait: uninitialized");
}

TEST_F(VulkanTest, DestroyIsFinalUntilTheNextInit) {
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    ASSERT_TRUE(ctx.beginCommand(&cmd).ok());
    ASSERT_TRUE(ctx.submitAndWait(cmd).ok());
    ctx.destroy();
    // The second call finds everything already released and must do no harm.
    ctx.destroy();
    EXPECT_EQ(ctx.instance(), nullptr);
    EXPECT_EQ(ctx.device(), nullptr);
    // The old handle is not null, so the refusal has to come from the state of the context.
    EXPECT_STREQ(ctx.submitAndWait(cmd).message(), "submitAndWait: uninitialized");
    VkCommandBuffer none = VK_NULL_HANDLE;
    EXPECT_FALSE(ctx.beginCommand(&none).ok());
    EXPECT_EQ(none, nullptr);
    ASSERT_TRUE(ctx.init(VulkanContext::kAutoDevice).ok());
    ASSERT_TRUE(ctx.beginCommand(&cmd).ok());
    EXPECT_TRUE(ctx.submitAndWait(cmd).ok());
}

}  // namespace
}  // namespace qel::vktest
