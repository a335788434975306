// The Vulkan execution plug-in with two devices (the software driver listed twice).
#include <vector>

#include "vulkan_exec.h"

namespace {

using VulkanExecTwoDevices = qel::exectest::VulkanExec;

// A round trip on each device shows that the instance works, not merely that create returned one.
// Each instance is closed before the next index is opened, and the pattern seed is the index.
TEST_F(VulkanExecTwoDevices, EachIndexBelowTheCountOpens) {
    for (uint32_t dev : {0u, 1u}) {
        QELExecOpaque* e = create(dev);
        ASSERT_NE(e, nullptr) << dev;
        QELBufferOpaque* b = alloc(e, 2048);
        ASSERT_NE(b, nullptr);
        const std::vector<uint8_t> v = qel::exectest::pattern(2048, uint8_t(dev));
        std::vector<uint8_t> back(2048);
        EXPECT_EQ(d->upload(e, b, v.data(), v.size(), 0), QEL_OK);
        EXPECT_EQ(d->download(e, b, back.data(), back.size(), 0), QEL_OK);
        EXPECT_EQ(back, v);
        d->free(e, b);
        d->destroy(e);
    }
}

// Index 2 equals the device count and is thus the first one out of range. The message must name
// the real count, and e must stay null.
TEST_F(VulkanExecTwoDevices, TheNextIndexIsRefused) {
    QELExecCreateInfo info{sizeof info, "vulkan", 2};
    QELExecOpaque* e = nullptr;
    char err[128] = {};
    EXPECT_EQ(d->create(&info, &e, err, sizeof err), QEL_UNSUPPORTED);
    EXPECT_STREQ(err, "vulkan-exec: device 2 out of range (2 devices)");
    EXPECT_EQ(e, nullptr);
}

}  // namespace
