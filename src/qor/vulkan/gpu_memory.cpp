// The device memory pool.
#include "qor/vulkan/gpu_memory.h"

#include <algorithm>

#include "qor/vulkan/vulkan_context.h"

namespace qor {

// Takes one block of device memory from Vulkan and hands out ranges of it to buffers. init picks
// the heap size and memory type and allocates the pool; allocate and free then work on free_, a
// list of free blocks kept sorted by offset, without overlaps and with touching blocks merged.
// bindBuffer reserves a range and binds a buffer there, while bindBufferAt binds at an offset the
// caller already has. The static helpers do the arithmetic on plain values and need no device.
uint64_t VRAMAllocator::largestDeviceLocalHeap(const VkPhysicalDeviceMemoryProperties& mem) {
    uint64_t best = 0;
    for (uint32_t i = 0; i < mem.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i)
        if (mem.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            best = std::max<uint64_t>(best, mem.memoryHeaps[i].size);
    return best;
}

uint64_t VRAMAllocator::autoPoolBytes(uint64_t largestHeap) {
    return std::min(largestHeap, kAutoPoolLimit);
}

int VRAMAllocator::choosePoolMemoryType(const VkPhysicalDeviceMemoryProperties& mem,
                                        uint64_t poolBytes) {
    int candidate = -1;
    for (uint32_t i = 0; i < mem.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        const VkMemoryPropertyFlags f = mem.memoryTypes[i].propertyFlags;
        if (!(f & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) continue;
        // Without an early stop the last device-local type wins. A pool within
        // kHostVisiblePoolLimit stops at the first one that the host can also map.
        candidate = int(i);
        if (poolBytes <= kHostVisiblePoolLimit && (f & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) break;
    }
    return candidate;
}

// Takes the lowest block that can hold the size after alignment and writes the offset only on
// success. Size 0 is treated as 1, so two live allocations never share an offset.
Status VRAMAllocator::firstFit(std::vector<FreeBlock>& blocks, uint64_t size, uint64_t alignment,
                               uint64_t& offset) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
        return Status::invalidFormat("VRAMAllocator: alignment must be a power of two");
    if (size == 0) size = 1;
    for (size_t i = 0; i < blocks.size(); ++i) {
        FreeBlock& b = blocks[i];
        // With a free block at 100 of size 400, a request for 64 bytes aligned to 64 gives rem 36
        // and gap 28, so the range starts at 128. The block shrinks to {100, 28} and a new one,
        // {192, 308}, follows it.
        const uint64_t rem = b.offset % alignment;
        const uint64_t gap = rem ? alignment - rem : 0;
        // Testing the gap first keeps the subtraction from wrapping below zero.
        if (gap > b.size || size > b.size - gap) continue;
        const uint64_t aligned = b.offset + gap;
        offset = aligned;
        if (gap > 0) {
            // The end must be read before b.size is cut to the gap. The insert may move the
            // vector's storage, so b is not used after it.
            const uint64_t end = b.offset + b.size;
            b.size = gap;
            if (aligned + size < end)
                blocks.insert(blocks.begin() + i + 1, {aligned + size, end - aligned - size});
        } else {
            b.offset += size;
            b.size -= size;
            if (b.size == 0) blocks.erase(blocks.begin() + i);
        }
        return Status::success();
    }
    return Status::invalidFormat("VRAMAllocator: pool exhausted");
}

// Puts a range back at its sorted place and merges it with its neighbours. Returns false and
// leaves the list as it was when the range is empty, leaves the pool or overlaps a free block,
// which also catches a range released twice.
bool VRAMAllocator::release(std::vector<FreeBlock>& blocks, uint64_t poolSize, uint64_t offset,
                            uint64_t size) {
    if (size == 0 || offset > poolSize || size > poolSize - offset) return false;
    size_t at = 0;
    while (at < blocks.size() && blocks[at].offset < offset) ++at;
    if (at > 0 && blocks[at - 1].offset + blocks[at - 1].size > offset) return false;
    if (at < blocks.size() && offset + size > blocks[at].offset) return false;
    blocks.insert(blocks.begin() + at, {offset, size});
    // Releasing {64, 64} between {0, 64} and {128, 64} first grows the left block to {0, 128}.
    // Stepping back to it lets the next test join the right one, giving {0, 192}.
    if (at > 0 && blocks[at - 1].offset + blocks[at - 1].size == offset) {
        blocks[at - 1].size += size;
        blocks.erase(blocks.begin() + at);
        --at;
    }
    if (at + 1 < blocks.size() && blocks[at].offset + blocks[at].size == blocks[at + 1].offset) {
        blocks[at].size += blocks[at + 1].size;
        blocks.erase(blocks.begin() + at + 1);
    }
    return true;
}

Status VRAMAllocator::checkPlacement(const VkMemoryRequirements& req, uint32_t poolType,
                                     uint64_t poolSize, uint64_t offset) {
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
    if (poolType >= 32 || !(req.memoryTypeBits & (1u << poolType)))
        return Status::unsupported("VRAMAllocator: the buffer cannot use the pool's memory type");
    if (req.alignment && offset % req.alignment != 0)
        return Status::invalidFormat("VRAMAllocator: offset not aligned as the buffer requires");
    if (offset > poolSize || req.size > poolSize - offset)
        return Status::invalidFormat("VRAMAllocator: the buffer does not fit in the pool there");
    return Status::success();
}

Status VRAMAllocator::init(vulkan::VulkanContext& ctx, uint64_t poolBytes) {
    // A second init drops the earlier pool, so its offsets and bindings are void. This must
    // precede setting ctx_, which destroy clears.
    destroy();
    ctx_ = &ctx;
    if (!ctx.device()) return Status::invalidFormat("VRAMAllocator: context not initialized");
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(ctx.physicalDevice(), &props);
    VkPhysicalDeviceMemoryProperties mem;
    vkGetPhysicalDeviceMemoryProperties(ctx.physicalDevice(), &mem);
    info_.name = props.deviceName;
    info_.driver = std::to_string(props.driverVersion);
    info_.apiVersion = props.apiVersion;
    info_.totalVRAM = largestDeviceLocalHeap(mem);
    // Zero asks for an automatic size: the largest device-local heap, capped at kAutoPoolLimit.
    if (poolBytes == 0) poolBytes = autoPoolBytes(info_.totalVRAM);
    if (mem.memoryTypeCount == 0)
        return Status::unsupported("VRAMAllocator: no device-local memory");
    const int type = choosePoolMemoryType(mem, poolBytes);
    if (type < 0) return Status::unsupported("VRAMAllocator: no device-local memory");
    if (poolBytes == 0) return Status::invalidFormat("VRAMAllocator: empty pool");

    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = poolBytes;
    ai.memoryTypeIndex = uint32_t(type);
    if (vkAllocateMemory(ctx.device(), &ai, nullptr, &memory_) != VK_SUCCESS) {
        memory_ = VK_NULL_HANDLE;
        return Status::ioError("VRAMAllocator: vkAllocateMemory failed");
    }
    memoryType_ = uint32_t(type);
    poolSize_ = poolBytes;
    used_ = 0;
    free_.assign(1, FreeBlock{0, poolBytes});
    // Set only once the memory exists. After a failed init the device details may be filled in,
    // but both flags stay false and allocate refuses.
    info_.valid = true;
    valid_ = true;
    return Status::success();
}

Status VRAMAllocator::allocate(uint64_t size, uint64_t alignment, VkDeviceSize& offset) {
    if (!valid_) return Status::invalidFormat("VRAMAllocator: not initialized");
    uint64_t at = 0;
    Status st = firstFit(free_, size, alignment, at);
    if (!st.ok()) return st;
    offset = at;
    // Counts the same one byte that firstFit takes for size 0. Alignment gaps are not counted,
    // since they stay in the free list.
    used_ += size ? size : 1;
    return Status::success();
}

void VRAMAllocator::free(VkDeviceSize offset, uint64_t size) {
    if (!valid_ || size == 0) return;
    // used_ drops only when the list accepted the range, so a rejected release does not skew the
    // count. The size must be the one allocated, with 1 standing for a request of 0.
    if (release(free_, poolSize_, offset, size)) used_ -= std::min(used_, size);
}

VRAMAllocator::Stats VRAMAllocator::stats() const {
    const uint64_t total = info_.totalVRAM;
    // Free space is measured against the largest heap, not the pool, so an allocation can fail
    // while this figure is still large.
    return Stats{total, used_, total > used_ ? total - used_ : 0};
}

Status VRAMAllocator::bindBuffer(VkBuffer buffer, uint64_t minAlignment, VkDeviceSize& offset) {
    if (!valid_ || !buffer) return Status::invalidFormat("VRAMAllocator: not initialized");
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(ctx_->device(), buffer, &req);
    // Checked before allocating, so an unsuitable buffer leaves the pool untouched.
    if (!(req.memoryTypeBits & (1u << memoryType_)))
        return Status::unsupported("VRAMAllocator: the buffer cannot use the pool's memory type");
    // For two powers of two the larger is a multiple of the smaller, so it satisfies both the
    // caller and the driver.
    uint64_t align =
        std::max<uint64_t>(minAlignment ? minAlignment : 1, req.alignment ? req.alignment : 1);
    VkDeviceSize at = 0;
    Status st = allocate(req.size, align, at);
    if (!st.ok()) return st;
    st = checkPlacement(req, memoryType_, poolSize_, at);
    if (st.ok() && vkBindBufferMemory(ctx_->device(), buffer, memory_, at) != VK_SUCCESS)
        st = Status::ioError("VRAMAllocator: vkBindBufferMemory failed");
    if (!st.ok()) {
        // Gives the range back when the placement or the bind fails; the caller's offset is left
        // unchanged.
        free(at, req.size ? req.size : 1);
        return st;
    }
    offset = at;
    return Status::success();
}

// Reserves nothing: free_ and used_ stay as they are, so the caller must already hold the range,
// for example from allocate.
Status VRAMAllocator::bindBufferAt(VkBuffer buffer, VkDeviceSize offset) {
    if (!valid_ || !buffer) return Status::invalidFormat("VRAMAllocator: not initialized");
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(ctx_->device(), buffer, &req);
    Status st = checkPlacement(req, memoryType_, poolSize_, offset);
    if (!st.ok()) return st;
    if (vkBindBufferMemory(ctx_->device(), buffer, memory_, offset) != VK_SUCCESS)
        return Status::ioError("VRAMAllocator: vkBindBufferMemory failed");
    return Status::success();
}

void VRAMAllocator::destroy() {
    // The context is borrowed and must still be alive here if a pool was allocated. The fields are
    // reset afterwards, so a second call does nothing more.
    if (ctx_ && memory_ && ctx_->device()) vkFreeMemory(ctx_->device(), memory_, nullptr);
    memory_ = VK_NULL_HANDLE;
    ctx_ = nullptr;
    poolSize_ = 0;
    used_ = 0;
    free_.clear();
    info_ = GpuInfo{};
    valid_ = false;
    memoryType_ = 0;
}

}  // namespace qor
