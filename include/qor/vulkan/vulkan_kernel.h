// A compute pipeline over one SPIR-V module with N storage buffers at bindings 0..N-1 of set 0
// and an optional push-constant range at offset 0, plus a pool of descriptor sets so that many
// dispatches with different buffers fit in one command buffer. Every binding and dispatch is
// checked against the device's limits before anything is written or recorded.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

#include "qor/base/status.h"
#include "qor/vulkan/vulkan_device.h"

namespace qor::vulkan {

class VulkanContext;
class VulkanBuffer;

// A part of a buffer bound to one binding.
struct BufferRange {
    const VulkanBuffer* buffer;
    uint64_t offset;
    uint64_t range;
};

// Refuses workgroup counts past maxComputeWorkGroupCount.
Status checkDispatch(const VulkanDeviceInfo& device, uint32_t groupsX, uint32_t groupsY,
                     uint32_t groupsZ);
// Refuses a descriptor range that is empty, outside a buffer of `bufferSize` bytes, larger than
// maxStorageBufferRange, or whose offset is not a multiple of minStorageBufferOffsetAlignment.
Status checkStorageRange(const VulkanDeviceInfo& device, uint64_t offset, uint64_t range,
                         uint64_t bufferSize);

class VulkanKernel {
  public:
    static constexpr uint32_t kPoolSets = 4096;

    VulkanKernel() = default;
    ~VulkanKernel() { destroy(); }
    VulkanKernel(const VulkanKernel&) = delete;
    VulkanKernel& operator=(const VulkanKernel&) = delete;

    // Success without change when already created.
    Status create(VulkanContext& ctx, const uint32_t* spirv, size_t wordCount,
                  uint32_t bindingCount, uint32_t pushSize);
    // Buffers 0..count-1, each whole, into the default set or into `set`.
    Status bindBuffers(VulkanContext& ctx, const VulkanBuffer** buffers, uint32_t count);
    Status bindBuffersTo(VulkanContext& ctx, const VulkanBuffer** buffers, uint32_t count,
                         VkDescriptorSet set);
    // Parts of buffers, for products that are split over several dispatches.
    Status bindRangesTo(VulkanContext& ctx, const BufferRange* ranges, uint32_t count,
                        VkDescriptorSet set);
    // One more set from the pool; null once kPoolSets sets (the default set included) have been
    // drawn, until resetSets.
    VkDescriptorSet allocSet();
    // Records pipeline, set, push constants (when pushSize and pushData are non-zero) and one
    // dispatch. Refused, with nothing recorded, when the counts are past the device's limits or
    // the push data is larger than the kernel's range.
    Status dispatch(VkCommandBuffer cmd, uint32_t groupsX, uint32_t groupsY, uint32_t groupsZ,
                    const void* pushData, size_t pushSize);
    Status dispatchTo(VkCommandBuffer cmd, VkDescriptorSet set, uint32_t groupsX, uint32_t groupsY,
                      uint32_t groupsZ, const void* pushData, size_t pushSize);
    // Returns every set to the pool, the default set included.
    void resetSets();
    VkPipeline pipeline() const { return pipeline_; }
    uint32_t bindingCount() const { return bindingCount_; }
    uint32_t pushSize() const { return pushSize_; }
    void destroy();

  private:
    VulkanContext* ctx_ = nullptr;
    VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
    uint32_t bindingCount_ = 0;
    uint32_t pushSize_ = 0;
    uint32_t setsDrawn_ = 0;  // since creation or the last reset, the default set included
};

}  // namespace qor::vulkan
