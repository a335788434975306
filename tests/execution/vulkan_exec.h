// Fixture of the Vulkan execution plug-in's tests: the library as the host loads it, on the
// driver that VK_ICD_FILENAMES pins, with the validation layer's reports failing the test.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "exec_checks.h"
#include "qor/vulkan/vulkan_buffer.h"
#include "vk_test.h"

namespace qel::exectest {

class VulkanExec : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
#ifdef QEL_VULKAN_DRIVER
        // Several driver files name the same library: keep it mapped, as the harness does
        // for a single file, so that what it leaves at exit is told apart from leaks here.
        dlopen(QEL_VULKAN_DRIVER, RTLD_NOW | RTLD_NODELETE);
#endif
    }
    void SetUp() override {
        ASSERT_NE(lib.handle, nullptr) << dlerror();
        ASSERT_NE(lib.exec, nullptr);
        d = lib.exec;
        if (std::getenv("VK_INSTANCE_LAYERS")) {
            ASSERT_TRUE(qel::vktest::validationActive()) << "validation layer requested but absent";
        }
    }
    void TearDown() override {
        const std::string log = qel::vktest::takeValidationLog();
        EXPECT_TRUE(log.empty()) << "validation layer reported:\n" << log;
    }

    // An instance on `device` with no back end named; null on failure, with the reason shown.
    QELExecOpaque* create(uint32_t device) {
        QELExecCreateInfo info{sizeof info, nullptr, device};
        QELExecOpaque* e = nullptr;
        char err[256] = {};
        EXPECT_EQ(d->create(&info, &e, err, sizeof err), QEL_OK) << err;
        return e;
    }
    QELBufferOpaque* alloc(QELExecOpaque* e, size_t n) {
        QELBufferOpaque* b = nullptr;
        char err[256] = {};
        EXPECT_EQ(d->alloc(e, n, &b, err, sizeof err), QEL_OK) << err;
        return b;
    }

    // The plug-in's buffer record is {Vulkan buffer*, requested size}.
    static const qor::vulkan::VulkanBuffer& vulkanBuffer(const QELBufferOpaque* b) {
        return **reinterpret_cast<qor::vulkan::VulkanBuffer* const*>(b);
    }
    static uint64_t recordSize(const QELBufferOpaque* b) {
        return reinterpret_cast<const uint64_t*>(b)[1];
    }

    ExecLibrary lib{QEL_PLUGIN_DIR "/libqel_execution_vulkan.so"};
    const QELExecutionDescriptor* d = nullptr;
};

}  // namespace qel::exectest
