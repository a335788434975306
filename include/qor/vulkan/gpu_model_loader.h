// A model container's tensors in GPU memory: copied once, at model load, into one device pool
// (one buffer per tensor, 256-byte aligned) through a reused 64 MiB host-visible staging buffer,
// then looked up by name. The loader owns its Vulkan context; the matrix-vector path records its
// work on it.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/base/status.h"
#include "qor/container/qel_loader.h"
#include "qor/vulkan/gpu_memory.h"
#include "qor/vulkan/vulkan_context.h"

namespace qor {

struct GPUTensorView {
    VkBuffer buffer = VK_NULL_HANDLE;  // the tensor's own buffer, bound into the pool
    uint64_t offset = 0;               // inside `buffer`; always 0
    uint64_t size = 0;                 // bytes, as in the container
    // Bytes of `buffer`: `size` rounded up to whole 32-bit words (the kernels read weights as
    // words), the padding zeroed.
    uint64_t bufferSize = 0;
    DType dtype = DType::F32;
    uint16_t ndim = 0;
    uint64_t shape[4] = {0, 0, 0, 0};
    QuantInfo quant;
    std::string name;
};

class GPUModelLoader {
  public:
    static constexpr uint64_t kStagingBytes = 64ull << 20;
    static constexpr uint64_t kPoolHeadroom = 64ull << 20;
    static constexpr uint64_t kTensorAlignment = 256;

    GPUModelLoader() = default;
    ~GPUModelLoader() { release(); }
    GPUModelLoader(const GPUModelLoader&) = delete;
    GPUModelLoader& operator=(const GPUModelLoader&) = delete;

    // Releases everything, then brings the own context up on `deviceIndex`
    // (VulkanContext::kAutoDevice: the automatic choice).
    Status init(size_t deviceIndex);
    Status loadWeightsToGPU(QELLoader& qel) { return loadWeightsToGPUFiltered(qel, nullptr); }
    // Uploads the tensors that `include` accepts (all when it is null), replacing an earlier
    // load. A model that does not fit the device is refused before anything is allocated; any
    // failure leaves nothing resident (the loader stays initialised).
    Status loadWeightsToGPUFiltered(QELLoader& qel, bool (*include)(const char*));
    // Exact name; null when absent or not initialised.
    const GPUTensorView* findTensor(const std::string& name) const;
    // The tensor's container bytes back into `dst` (tensors up to the staging size).
    Status downloadTensor(const GPUTensorView& t, void* dst);
    // Partial residency is not offered: always refused.
    Status reserveLayer(QELLoader& qel, size_t layer);
    void releaseLayer(size_t) {}
    void release();

    vulkan::VulkanContext& context() { return ctx_; }
    const vulkan::VulkanContext& context() const { return ctx_; }
    const GPUTensorView* tensorAt(size_t i) const {
        return i < views_.size() ? &views_[i] : nullptr;
    }
    size_t tensorCount() const { return views_.size(); }
    uint64_t vramUsed() const { return alloc_.stats().usedVRAM; }
    const GpuInfo& gpuInfo() const { return alloc_.info(); }
    VRAMAllocator::Stats vramStats() const { return alloc_.stats(); }
    uint64_t poolSize() const { return alloc_.poolSize(); }
    bool valid() const { return valid_; }

    // Whether tensors of `needed` bytes (after padding and alignment) fit a device whose largest
    // device-local heap is `heap` bytes and whose allocations may be `maxAllocation` bytes
    // (0: no limit); the pool size to ask for in `poolBytes`.
    static Status planPool(uint64_t needed, uint64_t heap, uint64_t maxAllocation,
                           uint64_t& poolBytes);

  private:
    Status setupPool(uint64_t poolBytes);
    void freeLoaded();

    vulkan::VulkanContext ctx_;
    VRAMAllocator alloc_;
    std::vector<VkBuffer> tensorBuffers_;
    VkBuffer staging_ = VK_NULL_HANDLE;
    VkDeviceMemory stagingMem_ = VK_NULL_HANDLE;
    std::vector<GPUTensorView> views_;
    bool valid_ = false;
};

}  // namespace qor
