// The executor: kernels made once on first use from the registry, refusals, and one recorded
// operation computed end to end.
#include "qor/vulkan/vulkan_executor.h"

#include <vector>

#include "vk_test.h"

namespace qel::vktest {
namespace {

using namespace qor::vulkan;
using qor::Opcode;

// Uses a VulkanExecutor the way a caller does: getKernel makes a kernel on first request and
// returns the same one afterwards, while execute records an operation into a command buffer that
// the caller has begun. The caller also submits that buffer, and reads results only after
// submitAndWait has returned. getKernel accepts a null result pointer.
TEST_F(VulkanTest, ExecutorMakesEachKernelOnce) {
    VulkanExecutor ex;
    // The registry's description wins over one stored beforehand.
    ex.registerKernel(Opcode::Add, {ShaderId::Softmax, 2, 4});
    VulkanKernel* a = nullptr;
    VulkanKernel* b = nullptr;
    ASSERT_TRUE(ex.getKernel(ctx, Opcode::Add, &a).ok());
    ASSERT_TRUE(ex.getKernel(ctx, Opcode::Add, &b).ok());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->bindingCount(), 3u);
    EXPECT_TRUE(ex.getKernel(ctx, Opcode::Attention, nullptr).ok());
}

TEST_F(VulkanTest, ExecutorRefusals) {
    VulkanExecutor ex;
    VulkanBuffer buf;
    makeBuffer(ctx, buf, std::vector<float>(16, 0.0f));
    const VulkanBuffer* three[3] = {&buf, &buf, &buf};
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    ASSERT_TRUE(ctx.beginCommand(&cmd).ok());
    const uint32_t n = 16;
    EXPECT_STREQ(ex.execute(ctx, cmd, Opcode::MatMulQ8_0, three, 3, 1, 1, 1, &n, 4).message(),
                 "no GPU kernel registered for opcode");
    // Three buffers are more than the Softmax layout has bindings, so binding fails before
    // anything is dispatched.
    EXPECT_STREQ(ex.execute(ctx, cmd, Opcode::Softmax, three, 3, 1, 1, 1, &n, 4).message(),
                 "bindBuffers: count exceeds layout");
    VulkanKernel* k = nullptr;
    EXPECT_TRUE(ex.getKernel(ctx, Opcode::Softmax, &k).ok());  // made before the refusal
    // The software device allows 65535 groups in each dimension, so 70000 is refused.
    EXPECT_FALSE(ex.execute(ctx, cmd, Opcode::Add, three, 3, 70000, 1, 1, &n, 4).ok());
    // The refusals must leave the command buffer in a state that can still be submitted.
    EXPECT_TRUE(ctx.submitAndWait(cmd).ok());
}

TEST_F(VulkanTest, ExecutorRunsAnOperation) {
    VulkanExecutor ex;
    const std::vector<float> gate = randomFloats(300, 1), up = randomFloats(300, 2);
    VulkanBuffer a, b, out;
    makeBuffer(ctx, a, gate);
    makeBuffer(ctx, b, up);
    makeBuffer(ctx, out, std::vector<float>(300, 0.0f));
    const VulkanBuffer* bufs[3] = {&a, &b, &out};
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    ASSERT_TRUE(ctx.beginCommand(&cmd).ok());
    const uint32_t n = 300;
    ASSERT_TRUE(ex.execute(ctx, cmd, Opcode::SwiGLU, bufs, 3, 2, 1, 1, &n, 4).ok());
    ASSERT_TRUE(ctx.submitAndWait(cmd).ok());
    const std::vector<float> got = readFloats(out, 300);
    // The expected value is gate times sigmoid(gate) times up; a gate of 1 gives about 0.731 times
    // up. The tolerance is absolute and leaves room for rounding differences between the shader
    // and the CPU.
    for (size_t i = 0; i < 300; ++i)
        EXPECT_NEAR(got[i], gate[i] / (1.0f + std::exp(-gate[i])) * up[i], 1e-6) << i;
}

}  // namespace
}  // namespace qel::vktest
