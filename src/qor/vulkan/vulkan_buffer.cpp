// Storage buffers with dedicated memory and staged transfers.
#include "qor/vulkan/vulkan_buffer.h"

#include <cstring>

#include "qor/vulkan/vulkan_context.h"

namespace qor::vulkan {

// Wraps one Vulkan buffer that either owns dedicated memory or merely refers to a buffer owned
// elsewhere. Host-visible buffers are filled and read through a mapping; device-local ones go
// through a temporary host-visible buffer and a device copy. That copy is submitted through the
// context and waited for, so transfers block the caller. The context is held by pointer and must
// outlive the buffer.
Status VulkanBuffer::create(VulkanContext& ctx, size_t size, bool hostVisible) {
    // A buffer that exists is kept as it is, even if another size or memory kind is asked for.
    if (buffer_) return Status::success();
    // Set before any handle is made, because destroy, which the failure paths below call, reaches
    // the device through it.
    ctx_ = &ctx;
    size_ = size;
    if (!ctx.device()) return Status::invalidFormat("create: context not initialized");
    if (size == 0) return Status::invalidFormat("create: zero-byte buffer");
    VkDevice dev = ctx.device();

    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = size;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(dev, &bci, nullptr, &buffer_) != VK_SUCCESS) {
        buffer_ = VK_NULL_HANDLE;
        return Status::ioError("vkCreateBuffer failed");
    }

    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(dev, buffer_, &req);
    VkPhysicalDeviceMemoryProperties mem;
    vkGetPhysicalDeviceMemoryProperties(ctx.physicalDevice(), &mem);
    // Coherent memory spares upload and download explicit flush and invalidate calls.
    const VkMemoryPropertyFlags wanted =
        hostVisible ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT
                    : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    const int type = findMemoryType(mem, req.memoryTypeBits, wanted);
    if (type < 0) {
        destroy();
        return Status::unsupported("no suitable memory type");
    }

    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = uint32_t(type);
    if (vkAllocateMemory(dev, &ai, nullptr, &memory_) != VK_SUCCESS) {
        // Nulled first, so that destroy frees the buffer but does not touch a memory handle that
        // was never allocated.
        memory_ = VK_NULL_HANDLE;
        destroy();
        return Status::ioError("vkAllocateMemory failed");
    }
    if (vkBindBufferMemory(dev, buffer_, memory_, 0) != VK_SUCCESS) {
        destroy();
        return Status::ioError("vkBindBufferMemory failed");
    }
    hostVisible_ = hostVisible;
    return Status::success();
}

// The caller stays the owner and must keep buf alive while the wrapper is used. Without context
// and memory, map and any non-empty upload or download are refused, but the wrapper can still
// serve in copyFrom.
void VulkanBuffer::adopt(VkBuffer buf, size_t size) {
    destroy();  // an owned buffer is released; the wrapper then owns nothing
    // With no context, destroy returns at once, which is what keeps an adopted buffer from being
    // freed here.
    ctx_ = nullptr;
    memory_ = VK_NULL_HANDLE;
    hostVisible_ = false;
    buffer_ = buf;
    size_ = size;
}

// Maps the whole buffer. Vulkan allows one mapping of a memory object at a time, so unmap must
// follow before the next map, upload or download.
Status VulkanBuffer::map(void** ptr) {
    if (!ptr || !memory_ || !ctx_) return Status::invalidFormat("map: not created");
    if (!hostVisible_) return Status::unsupported("map: buffer is device-local");
    if (vkMapMemory(ctx_->device(), memory_, 0, size_, 0, ptr) != VK_SUCCESS)
        return Status::ioError("vkMapMemory failed");
    return Status::success();
}

void VulkanBuffer::unmap() {
    if (ctx_ && memory_) vkUnmapMemory(ctx_->device(), memory_);
}

Status VulkanBuffer::upload(const void* src, size_t size) {
    if (!src || size > size_) return Status::invalidFormat("upload: bad size");
    // An empty upload succeeds even before create, provided src is not null.
    if (size == 0) return Status::success();
    if (!buffer_ || !ctx_) return Status::invalidFormat("upload: not created");
    if (hostVisible_) {
        void* p = nullptr;
        Status st = map(&p);
        if (!st.ok()) return st;
        std::memcpy(p, src, size);
        unmap();
        return Status::success();
    }
    VulkanBuffer staging;
    Status st = staging.create(*ctx_, size, true);
    // The staging buffer is host-visible, so this nested call takes the memcpy branch and goes no
    // deeper.
    if (st.ok()) st = staging.upload(src, size);
    if (st.ok()) st = copyFrom(*ctx_, staging, size);
    return st;
}

Status VulkanBuffer::download(void* dst, size_t size) {
    if (!dst || size > size_) return Status::invalidFormat("download: bad size");
    if (size == 0) return Status::success();
    if (!buffer_ || !ctx_) return Status::invalidFormat("download: not created");
    if (hostVisible_) {
        void* p = nullptr;
        Status st = map(&p);
        if (!st.ok()) return st;
        std::memcpy(dst, p, size);
        unmap();
        return Status::success();
    }
    VulkanBuffer staging;
    Status st = staging.create(*ctx_, size, true);
    // The device copy has to finish before the staging bytes are read; copyFrom waits for it.
    if (st.ok()) st = staging.copyFrom(*ctx_, *this, size);
    if (st.ok()) st = staging.download(dst, size);
    return st;
}

// Copies the first size bytes from start to start. The context comes in as an argument instead of
// from ctx_, so adopted buffers work on either side.
Status VulkanBuffer::copyFrom(VulkanContext& ctx, const VulkanBuffer& src, size_t size) {
    if (!buffer_ || !src.buffer_) return Status::invalidFormat("copyFrom: not created");
    if (size > size_ || size > src.size_) return Status::invalidFormat("copyFrom: bad size");
    if (size == 0) return Status::success();
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    Status st = ctx.beginCommand(&cmd);
    if (!st.ok()) return st;
    VkBufferCopy region{0, 0, size};
    vkCmdCopyBuffer(cmd, src.buffer_, buffer_, 1, &region);
    // Having waited, the caller may destroy or reuse the source as soon as this returns.
    return ctx.submitAndWait(cmd);
}

// Must run while the context still has its device; otherwise it returns without releasing
// anything. The handles are nulled, so a repeated call does nothing and create can be used again.
void VulkanBuffer::destroy() {
    if (!ctx_ || !ctx_->device()) return;
    if (buffer_) vkDestroyBuffer(ctx_->device(), buffer_, nullptr);
    if (memory_) vkFreeMemory(ctx_->device(), memory_, nullptr);
    buffer_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
}

}  // namespace qor::vulkan
