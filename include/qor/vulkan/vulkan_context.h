// One Vulkan instance, device, compute queue, command pool and fence: everything a compute job
// needs. Work is submitted one command buffer at a time and waited for.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>

#include "qor/base/status.h"
#include "qor/vulkan/vulkan_device.h"

namespace qor::vulkan {

class VulkanContext {
  public:
    // Asks init for the automatic device choice.
    static constexpr size_t kAutoDevice = ~size_t(0);

    VulkanContext() = default;
    ~VulkanContext() { destroy(); }
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;

    // Sets up instance, device, queue, pool and fence on the device at position `deviceIndex`
    // of the ranking (rankDevices); a value past the last device takes the first device of the
    // ranking that can run the programs. Success without change when already initialised.
    Status init(size_t deviceIndex);
    // A primary command buffer, begun for one submission.
    Status beginCommand(VkCommandBuffer* outCmd);
    // Ends, submits and waits for `cmd`, then frees it.
    Status submitAndWait(VkCommandBuffer cmd);
    // Releases everything; harmless when repeated or before init.
    void destroy();

    VkInstance instance() const { return instance_; }
    VkPhysicalDevice physicalDevice() const { return physicalDevice_; }
    VkDevice device() const { return device_; }
    VkQueue queue() const { return queue_; }
    uint32_t queueFamily() const { return queueFamily_; }
    const VulkanDeviceInfo& info() const { return info_; }
    // Both 16-bit and 8-bit storage-buffer access are enabled on the device.
    bool hasNativeStorage() const { return nativeStorage_; }

  private:
    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    uint32_t queueFamily_ = 0;
    VkCommandPool commandPool_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    VulkanDeviceInfo info_;
    bool nativeStorage_ = false;
};

}  // namespace qor::vulkan
