// One storage buffer with its own memory: host-visible (mapped by the CPU) or device-local
// (reached through copies via a temporary staging buffer). Transfers start at byte 0.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>

#include "qor/base/status.h"

namespace qor::vulkan {

class VulkanContext;

class VulkanBuffer {
  public:
    VulkanBuffer() = default;
    ~VulkanBuffer() { destroy(); }
    VulkanBuffer(const VulkanBuffer&) = delete;
    VulkanBuffer& operator=(const VulkanBuffer&) = delete;

    // A buffer of `size` bytes (transfer source and destination, storage) with memory of a
    // type its requirements allow: host-visible and coherent, or device-local. Success without
    // change when already created.
    Status create(VulkanContext& ctx, size_t size, bool hostVisible);
    // Wraps a buffer owned elsewhere so that kernels can bind it; destroy leaves it alone.
    void adopt(VkBuffer buf, size_t size);

    VkBuffer handle() const { return buffer_; }
    size_t size() const { return size_; }
    bool hostVisible() const { return hostVisible_; }

    Status map(void** ptr);
    void unmap();
    // Writes or reads the first `size` bytes.
    Status upload(const void* src, size_t size);
    Status download(void* dst, size_t size);
    // GPU copy of the first `size` bytes of `src` to the start of this buffer, waited for; the
    // caller keeps `size` within both buffers.
    Status copyFrom(VulkanContext& ctx, const VulkanBuffer& src, size_t size);
    void destroy();

  private:
    VulkanContext* ctx_ = nullptr;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    size_t size_ = 0;
    bool hostVisible_ = false;
};

}  // namespace qor::vulkan
