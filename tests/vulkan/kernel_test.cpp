// Kernels: every embedded program builds with its interface, set pools, binding and dispatch
// checks, and an adopted buffer bound and dispatched.
#include "qor/vulkan/vulkan_kernel.h"

#include "qor/vulkan/vulkan_shader.h"
#include "qor/vulkan/vulkan_shaders.h"
#include "vk_test.h"

namespace qel::vktest {
namespace {

using namespace qor::vulkan;

// Builds kernels from the embedded shaders and drives them through binding, dispatch and
// submission. A kernel must be created first, then have its buffers bound, and only then be
// dispatched into a begun command buffer; the results are there once submitAndWait returns. The
// make helper looks up the code and the interface by the same id, so the binding count and push
// constant size belong to the program being built.
qor::Status make(VulkanContext& ctx, VulkanKernel& k, ShaderId id) {
    const EmbeddedShader& s = embeddedShader(id);
    const ShaderInterface& i = shaderInterface(id);
    return k.create(ctx, s.code, s.wordCount, i.bindings, i.pushBytes);
}

TEST_F(VulkanTest, EveryEmbeddedProgramBuildsWithItsInterface) {
    // The ids run from 0 without gaps, so a shader added within kShaderCount is tested here
    // without further changes.
    for (uint32_t id = 0; id < kShaderCount; ++id) {
        VulkanKernel k;
        qor::Status st = make(ctx, k, ShaderId(id));
        EXPECT_TRUE(st.ok()) << shaderInterface(ShaderId(id)).name << ": " << st.message();
        EXPECT_NE(k.pipeline(), nullptr);
    }
}

TEST_F(VulkanTest, CreateTwiceKeepsThePipeline) {
    VulkanKernel k;
    ASSERT_TRUE(make(ctx, k, ShaderId::Add).ok());
    const VkPipeline p = k.pipeline();
    // The second create names another program and still reports success, but the pipeline and the
    // three bindings of Add stay.
    ASSERT_TRUE(make(ctx, k, ShaderId::Softmax).ok());
    EXPECT_EQ(k.pipeline(), p);
    EXPECT_EQ(k.bindingCount(), 3u);
}

TEST_F(VulkanTest, ShaderModuleArguments) {
    VkShaderModule m = VK_NULL_HANDLE;
    EXPECT_STREQ(createShaderModule(ctx, nullptr, 4, &m).message(), "createShaderModule: null");
    const EmbeddedShader& s = embeddedShader(ShaderId::Add);
    EXPECT_STREQ(createShaderModule(ctx, s.code, s.wordCount, nullptr).message(),
                 "createShaderModule: null");
    ASSERT_TRUE(createShaderModule(ctx, s.code, s.wordCount, &m).ok());
    destroyShaderModule(ctx, m);
    VulkanKernel k;
    // The failure of the shader module comes back through create with its own message, and no
    // pipeline is left behind.
    EXPECT_STREQ(k.create(ctx, nullptr, 4, 3, 4).message(), "createShaderModule: null");
    EXPECT_EQ(k.pipeline(), nullptr);
}

TEST_F(VulkanTest, BindingArgumentsAndRanges) {
    VulkanKernel k;
    ASSERT_TRUE(make(ctx, k, ShaderId::Add).ok());
    VulkanBuffer a, big;
    makeBuffer(ctx, a, std::vector<float>(64, 1.0f));
    // One buffer in every slot is enough, since these checks concern the arguments and not the
    // contents.
    const VulkanBuffer* four[4] = {&a, &a, &a, &a};
    EXPECT_STREQ(k.bindBuffers(ctx, four, 4).message(), "bindBuffers: count exceeds layout");
    EXPECT_STREQ(k.bindBuffers(ctx, nullptr, 1).message(), "bindBuffers: count exceeds layout");
    EXPECT_STREQ(k.bindBuffersTo(ctx, four, 3, VK_NULL_HANDLE).message(),
                 "bindBuffersTo: bad args");
    EXPECT_TRUE(k.bindBuffers(ctx, four, 3).ok());
    // The count is right here, but an empty slot in the middle must be refused as well.
    const VulkanBuffer* holes[3] = {&a, nullptr, &a};
    EXPECT_FALSE(k.bindBuffers(ctx, holes, 3).ok());

    VkDescriptorSet set = k.allocSet();
    ASSERT_NE(set, nullptr);
    // A range is a buffer, an offset and a size in bytes. Bytes 4 to 68 lie inside the 256-byte
    // buffer, so only the offset's alignment can be the reason for the refusal.
    const BufferRange misaligned[1] = {{&a, 4, 64}};
    EXPECT_FALSE(k.bindRangesTo(ctx, misaligned, 1, set).ok());
    // The offset is acceptable, but 16 + 256 = 272 runs past the 256 bytes of the buffer.
    const BufferRange outside[1] = {{&a, 16, 256}};
    EXPECT_FALSE(k.bindRangesTo(ctx, outside, 1, set).ok());
    // 16 + 240 = 256 ends exactly at the end of the buffer, which is still allowed.
    const BufferRange inside[1] = {{&a, 16, 240}};
    EXPECT_TRUE(k.bindRangesTo(ctx, inside, 1, set).ok());
    // A buffer larger than one descriptor may cover is refused whole.
    ASSERT_TRUE(big.create(ctx, (128u << 20) + 256, false).ok());
    // The buffer is 256 bytes larger than the 128 MiB that the software device allows for one
    // storage buffer binding.
    const VulkanBuffer* bigs[1] = {&big};
    qor::Status st = k.bindBuffers(ctx, bigs, 1);
    EXPECT_EQ(st.code(), qor::StatusCode::InvalidFormat);
    EXPECT_NE(std::string(st.message()).find("maxStorageBufferRange"), std::string::npos);
}

TEST_F(VulkanTest, SetPoolHoldsFourThousandSets) {
    VulkanKernel k;
    ASSERT_TRUE(make(ctx, k, ShaderId::SiLU).ok());
    for (int i = 0; i < 4095; ++i) ASSERT_NE(k.allocSet(), nullptr) << i;
    // An exhausted pool shows as a null set and not as a status, so callers have to check the
    // handle.
    EXPECT_EQ(k.allocSet(), nullptr);
    // This frees the whole pool at once, so sets handed out earlier must not be used after it.
    k.resetSets();
    EXPECT_NE(k.allocSet(), nullptr);
    // The default set is drawn again for the next simple binding.
    VulkanBuffer a;
    makeBuffer(ctx, a, std::vector<float>(4, 0.0f));
    const VulkanBuffer* two[2] = {&a, &a};
    EXPECT_TRUE(k.bindBuffers(ctx, two, 2).ok());
}

TEST_F(VulkanTest, DispatchesPastTheLimitsAreRefused) {
    VulkanKernel k;
    ASSERT_TRUE(make(ctx, k, ShaderId::Add).ok());
    VulkanBuffer a;
    makeBuffer(ctx, a, std::vector<float>(4, 1.0f));
    const VulkanBuffer* three[3] = {&a, &a, &a};
    ASSERT_TRUE(k.bindBuffers(ctx, three, 3).ok());
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    ASSERT_TRUE(ctx.beginCommand(&cmd).ok());
    const uint32_t n = 0;
    // 65536 is one more than the device's limit of 65535; the check after it puts the same count
    // in the third dimension, so each dimension needs its own test.
    EXPECT_STREQ(k.dispatch(cmd, 65536, 1, 1, &n, 4).message(),
                 "dispatch: workgroup count exceeds maxComputeWorkGroupCount");
    EXPECT_FALSE(k.dispatch(cmd, 1, 1, 65536, &n, 4).ok());
    // Eight bytes are more than the four that Add declares as push constants.
    const uint32_t tooMuch[2] = {0, 0};
    EXPECT_FALSE(k.dispatch(cmd, 1, 1, 1, tooMuch, 8).ok());
    // A valid dispatch after the refusals shows that they left the command buffer and the binding
    // usable.
    EXPECT_TRUE(k.dispatch(cmd, 1, 1, 1, &n, 4).ok());
    EXPECT_TRUE(ctx.submitAndWait(cmd).ok());
}

TEST_F(VulkanTest, KernelWithoutPushConstants) {
    VulkanKernel k;
    ASSERT_TRUE(make(ctx, k, ShaderId::Q4KDeqDiag).ok());
    EXPECT_EQ(k.pushSize(), 0u);
    VulkanBuffer a;
    makeBuffer(ctx, a, std::vector<uint32_t>(64, 0));
    const VulkanBuffer* two[2] = {&a, &a};
    ASSERT_TRUE(k.bindBuffers(ctx, two, 2).ok());
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    ASSERT_TRUE(ctx.beginCommand(&cmd).ok());
    // With a push constant size of 0, a null pointer is a valid argument.
    EXPECT_TRUE(k.dispatch(cmd, 1, 1, 1, nullptr, 0).ok());
    EXPECT_TRUE(ctx.submitAndWait(cmd).ok());
}

TEST_F(VulkanTest, AdoptedBufferBindsAndDispatches) {
    VulkanKernel k;
    ASSERT_TRUE(make(ctx, k, ShaderId::Add).ok());
    VulkanBuffer a, b, out;
    makeBuffer(ctx, a, std::vector<float>{1, 2, 3});
    makeBuffer(ctx, b, std::vector<float>{10, 20, 30});
    makeBuffer(ctx, out, std::vector<float>(3, 0.0f));
    VulkanBuffer view;
    // The view carries just the handle and size of out, which is enough for binding it as the
    // output.
    view.adopt(out.handle(), out.size());
    const VulkanBuffer* bufs[3] = {&a, &b, &view};
    ASSERT_TRUE(k.bindBuffers(ctx, bufs, 3).ok());
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    ASSERT_TRUE(ctx.beginCommand(&cmd).ok());
    const uint32_t n = 3;
    ASSERT_TRUE(k.dispatch(cmd, 1, 1, 1, &n, 4).ok());
    ASSERT_TRUE(ctx.submitAndWait(cmd).ok());
    // The view may go only now, after submitAndWait has returned and the device no longer uses the
    // buffer. The read below goes through out, which still owns it.
    view.destroy();
    EXPECT_EQ(readFloats(out, 3), (std::vector<float>{11, 22, 33}));
}

}  // namespace
}  // namespace qel::vktest
