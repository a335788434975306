// Buffers: creation, size checks, mapping rules and transfers through staging buffers.
#include "qor/vulkan/vulkan_buffer.h"

#include <cstring>
#include <numeric>
#include <vector>

#include "vk_test.h"

namespace qel::vktest {
namespace {

using qor::vulkan::VulkanBuffer;

// Checks which sizes, pointers and calls a VulkanBuffer accepts or refuses, and that bytes survive
// a trip through it. The transfer tests upload bytes made by pattern, download them into a
// separate vector and compare, so lost or shifted data shows up. Many refusals are recognised by
// their exact message, so rewording one in the buffer code breaks a test here. Byte i is i * 7 + 3
// modulo 256: the sequence starts 3, 10, 17 and repeats only after 256 bytes.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
    return v;
}

TEST_F(VulkanTest, CreateTwiceKeepsTheFirstBuffer) {
    VulkanBuffer b;
    ASSERT_TRUE(b.create(ctx, 1024, true).ok());
    const VkBuffer h = b.handle();
    // A second create reports success even though it asks for another size and memory kind; the
    // checks after it show that nothing of the first buffer was replaced.
    EXPECT_TRUE(b.create(ctx, 4096, false).ok());
    EXPECT_EQ(b.handle(), h);
    EXPECT_EQ(b.size(), 1024u);
    EXPECT_TRUE(b.hostVisible());
}

TEST_F(VulkanTest, TransfersStayWithinTheBuffer) {
    VulkanBuffer b;
    ASSERT_TRUE(b.create(ctx, 1024, true).ok());
    const std::vector<uint8_t> data = pattern(1025);
    EXPECT_TRUE(b.upload(data.data(), 1024).ok());
    EXPECT_STREQ(b.upload(data.data(), 1025).message(), "upload: bad size");
    // Four bytes would fit, so the null pointer alone causes this refusal, although the message
    // speaks of the size.
    EXPECT_STREQ(b.upload(nullptr, 4).message(), "upload: bad size");
    std::vector<uint8_t> back(1025);
    EXPECT_STREQ(b.download(back.data(), 1025).message(), "download: bad size");
    ASSERT_TRUE(b.download(back.data(), 1024).ok());
    EXPECT_EQ(std::memcmp(back.data(), data.data(), 1024), 0);

    VulkanBuffer zero;
    EXPECT_EQ(zero.create(ctx, 0, true).code(), qor::StatusCode::InvalidFormat);
    EXPECT_EQ(zero.handle(), nullptr);
}

TEST_F(VulkanTest, MappingRules) {
    VulkanBuffer never;
    void* p = nullptr;
    EXPECT_STREQ(never.map(&p).message(), "map: not created");
    VulkanBuffer local;
    ASSERT_TRUE(local.create(ctx, 256, false).ok());
    EXPECT_STREQ(local.map(&p).message(), "map: buffer is device-local");
    VulkanBuffer host;
    ASSERT_TRUE(host.create(ctx, 256, true).ok());
    // The buffer exists here, but a null result pointer gets the same message as a buffer never
    // created.
    EXPECT_STREQ(host.map(nullptr).message(), "map: not created");
    ASSERT_TRUE(host.map(&p).ok());
    std::memset(p, 0x5a, 256);
    host.unmap();
    std::vector<uint8_t> back(256);
    ASSERT_TRUE(host.download(back.data(), 256).ok());
    EXPECT_EQ(back[255], 0x5a);
}

TEST_F(VulkanTest, DeviceLocalRoundTripThroughStaging) {
    // One byte shows that a size which is no multiple of four works too; the last size is 1 MiB.
    for (size_t n : {size_t(1), size_t(1000), size_t(1) << 20}) {
        VulkanBuffer b;
        ASSERT_TRUE(b.create(ctx, n, false).ok());
        const std::vector<uint8_t> data = pattern(n);
        ASSERT_TRUE(b.upload(data.data(), n).ok());
        std::vector<uint8_t> back(n, 0);
        ASSERT_TRUE(b.download(back.data(), n).ok());
        EXPECT_EQ(back, data) << n;
    }
    VulkanBuffer b;
    ASSERT_TRUE(b.create(ctx, 64, false).ok());
    uint8_t byte = 1;
    EXPECT_TRUE(b.upload(&byte, 0).ok());  // nothing to move
    EXPECT_TRUE(b.download(&byte, 0).ok());
}

TEST_F(VulkanTest, CopyBetweenBuffersIsBounded) {
    VulkanBuffer a, b;
    ASSERT_TRUE(a.create(ctx, 512, true).ok());
    ASSERT_TRUE(b.create(ctx, 256, false).ok());
    const std::vector<uint8_t> data = pattern(512);
    ASSERT_TRUE(a.upload(data.data(), 512).ok());
    // 512 bytes fit the source but not the 256-byte destination, so the smaller side sets the
    // bound.
    EXPECT_EQ(b.copyFrom(ctx, a, 512).code(), qor::StatusCode::InvalidFormat);
    ASSERT_TRUE(b.copyFrom(ctx, a, 256).ok());
    std::vector<uint8_t> back(256);
    ASSERT_TRUE(b.download(back.data(), 256).ok());
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
}

TEST_F(VulkanTest, AdoptedWrapperLeavesTheOwnerAlone) {
    VulkanBuffer owner;
    ASSERT_TRUE(owner.create(ctx, 64, true).ok());
    const std::vector<uint8_t> data = pattern(64);
    ASSERT_TRUE(owner.upload(data.data(), 64).ok());
    {
        VulkanBuffer view;
        view.adopt(owner.handle(), owner.size());
        EXPECT_EQ(view.handle(), owner.handle());
        void* p = nullptr;
        EXPECT_FALSE(view.map(&p).ok());
        // The view goes first: if its destroy released the shared handle, the owner's download
        // below could not succeed.
        view.destroy();
    }
    std::vector<uint8_t> back(64);
    ASSERT_TRUE(owner.download(back.data(), 64).ok());
    EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace qel::vktest
