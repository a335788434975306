// One large device allocation handed out in aligned ranges by first fit, with coalescing on
// free, so that many tensors share a single allocation. Buffers are placed into it only where
// the memory requirements the device reports for them allow.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qor/base/status.h"

namespace qor {

namespace vulkan {
class VulkanContext;
}

struct GpuInfo {
    std::string name;
    std::string driver;      // the driver version word in decimal
    uint64_t totalVRAM = 0;  // the largest device-local heap
    uint32_t apiVersion = 0;
    bool valid = false;
};

class VRAMAllocator {
  public:
    struct FreeBlock {
        uint64_t offset;
        uint64_t size;
    };
    struct Stats {
        uint64_t totalVRAM;
        uint64_t usedVRAM;
        uint64_t freeVRAM;
    };
    static constexpr uint64_t kAutoPoolLimit = 0x200000000ull;        // 8 GiB
    static constexpr uint64_t kHostVisiblePoolLimit = 0x80000000ull;  // 2 GiB

    VRAMAllocator() = default;
    ~VRAMAllocator() { destroy(); }
    VRAMAllocator(const VRAMAllocator&) = delete;
    VRAMAllocator& operator=(const VRAMAllocator&) = delete;

    // Releases any earlier pool, then allocates `poolBytes` (0: min(largest device-local heap,
    // 8 GiB)) of the type choosePoolMemoryType picks.
    Status init(vulkan::VulkanContext& ctx, uint64_t poolBytes);
    // `size` bytes (0 counts as 1) at a multiple of `alignment` (a power of two), first fit.
    Status allocate(uint64_t size, uint64_t alignment, VkDeviceSize& offset);
    // Gives a handed-out range back, merging it with free neighbours. A range outside the pool
    // or overlapping free space (given back twice) is ignored.
    void free(VkDeviceSize offset, uint64_t size);
    Stats stats() const;
    void destroy();

    // Places `buffer` in the pool as its memory requirements ask (size, alignment, at least
    // `minAlignment`, allowed memory types) and binds it; `offset` receives the place. Refused,
    // with nothing bound, when the pool's memory type is not allowed or nothing fits.
    Status bindBuffer(VkBuffer buffer, uint64_t minAlignment, VkDeviceSize& offset);
    // Binds `buffer` at a place chosen by the caller, after checking it against the buffer's
    // requirements.
    Status bindBufferAt(VkBuffer buffer, VkDeviceSize offset);

    VkDeviceMemory memory() const { return memory_; }
    uint64_t poolSize() const { return poolSize_; }
    uint32_t memoryType() const { return memoryType_; }
    const GpuInfo& info() const { return info_; }
    const std::vector<FreeBlock>& freeBlocks() const { return free_; }

    // The pure pieces of the above.
    static uint64_t largestDeviceLocalHeap(const VkPhysicalDeviceMemoryProperties& mem);
    static uint64_t autoPoolBytes(uint64_t largestHeap);
    // The last device-local type, or the first device-local host-visible one for pools of at
    // most 2 GiB; -1 when no type is device-local.
    static int choosePoolMemoryType(const VkPhysicalDeviceMemoryProperties& mem,
                                    uint64_t poolBytes);
    // First fit over free ranges sorted by offset: alignment gaps stay free before the range.
    static Status firstFit(std::vector<FreeBlock>& blocks, uint64_t size, uint64_t alignment,
                           uint64_t& offset);
    // Inserts a range and merges it with the neighbours it touches; false (nothing changed)
    // when it overlaps a free range or lies past `poolSize`.
    static bool release(std::vector<FreeBlock>& blocks, uint64_t poolSize, uint64_t offset,
                        uint64_t size);
    static Status checkPlacement(const VkMemoryRequirements& req, uint32_t poolType,
                                 uint64_t poolSize, uint64_t offset);

  private:
    vulkan::VulkanContext* ctx_ = nullptr;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    uint64_t poolSize_ = 0;
    uint64_t used_ = 0;
    std::vector<FreeBlock> free_;
    GpuInfo info_;
    bool valid_ = false;
    uint32_t memoryType_ = 0;
};

}  // namespace qor
