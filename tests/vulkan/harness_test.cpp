// The test harness itself: validation is on and its reports reach the fixture.
#include <cstdlib>

#include "vk_test.h"

namespace qel::vktest {
namespace {

TEST_F(VulkanTest, ValidationReportsReachTheTest) {
    if (!std::getenv("VK_INSTANCE_LAYERS")) GTEST_SKIP() << "validation not requested";
    EXPECT_TRUE(takeValidationLog().empty());
    // A zero-byte buffer is invalid usage that the layer reports.
    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = 0;
    bci.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer b = VK_NULL_HANDLE;
    if (vkCreateBuffer(ctx.device(), &bci, nullptr, &b) == VK_SUCCESS)
        vkDestroyBuffer(ctx.device(), b, nullptr);
    const std::string log = takeValidationLog();
    EXPECT_NE(log.find("VUID-VkBufferCreateInfo-size"), std::string::npos) << log;
}

}  // namespace
}  // namespace qel::vktest
