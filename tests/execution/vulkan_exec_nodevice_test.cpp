// The Vulkan execution plug-in without any Vulkan driver.
#include "vulkan_exec.h"

namespace {

using VulkanExecNoDevice = qel::exectest::VulkanExec;

TEST_F(VulkanExecNoDevice, ProbeAndCreateFail) {
    EXPECT_EQ(d->probe(nullptr), QEL_ERROR);
    QELExecCreateInfo info{sizeof info, nullptr, 0};
    QELExecOpaque* e = nullptr;
    char err[128] = {};
    EXPECT_EQ(d->create(&info, &e, err, sizeof err), QEL_ERROR);
    EXPECT_STREQ(err, "vulkan-exec: no Vulkan physical devices");
    EXPECT_EQ(e, nullptr);
    // The arguments are judged before any device is looked for.
    info.backend = "cpu";
    EXPECT_EQ(d->create(&info, &e, err, sizeof err), QEL_ERROR);
    EXPECT_STREQ(err, "vulkan-exec: backend must be 'vulkan'");
    info.struct_size = 8;
    EXPECT_EQ(d->create(&info, &e, err, sizeof err), QEL_INVALID_ARGUMENT);
    EXPECT_EQ(e, nullptr);
}

}  // namespace
