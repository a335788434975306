// The Vulkan execution plug-in: one Vulkan context per instance, one Vulkan buffer per execution
// buffer, device-local where the device allows it and host-visible otherwise. Device-local
// buffers are filled and read through a temporary host-visible buffer and one copy command,
// waited for before the call returns.
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "../common/caller_text.h"
#include "qel/plugin_api.h"
#include "qor/vulkan/vulkan_buffer.h"
#include "qor/vulkan/vulkan_context.h"

using qor::Status;
using qor::vulkan::VulkanBuffer;
using qor::vulkan::VulkanContext;

// The instance and its buffers are not linked to each other. vkDestroy neither looks at
// bufferCount nor frees what is left, so a caller passes its buffers to vkFree before it destroys
// the instance whose context they were created from.
struct QELExecOpaque {
    VulkanContext ctx;
    uint32_t device = 0;
    uint64_t bufferCount = 0;     // allocated and not yet freed
    uint64_t bytesAllocated = 0;  // running total of requested sizes
};

// The two sizes can differ. A request for 0 bytes gets a 1-byte Vulkan buffer but keeps size 0, so
// the range check still refuses every copy that is not empty.
struct QELBufferOpaque {
    VulkanBuffer* buffer = nullptr;  // at least 1 byte
    uint64_t size = 0;               // as requested, possibly 0
};

namespace {

// Number of physical devices seen by a throw-away instance; false when the instance cannot be
// made or the query fails.
bool countDevices(uint32_t& count) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "qel-execution-vulkan";
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    VkInstance inst = VK_NULL_HANDLE;
    if (vkCreateInstance(&ici, nullptr, &inst) != VK_SUCCESS) return false;
    count = 0;
    // With a null array the call only reports how many devices there are. No device handle is
    // kept, so the instance can go at once, whether or not the query succeeded.
    const bool ok = vkEnumeratePhysicalDevices(inst, &count, nullptr) == VK_SUCCESS;
    vkDestroyInstance(inst, nullptr);
    return ok;
}

// The sum offset + size could wrap around, so it is never formed; the first test also keeps the
// subtraction from going below zero. For a buffer of 100 bytes and offset 40, 60 bytes remain:
// size 60 passes and size 61 fails.
bool inRange(const QELBufferOpaque* b, size_t size, size_t offset) {
    return offset <= b->size && size <= b->size - offset;
}

// One copy command between two buffers, submitted and waited for.
bool copyBuffer(VulkanContext& ctx, VkBuffer src, VkBuffer dst, size_t srcOffset, size_t dstOffset,
                size_t size) {
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (!ctx.beginCommand(&cmd).ok()) return false;
    const VkBufferCopy region{srcOffset, dstOffset, size};
    vkCmdCopyBuffer(cmd, src, dst, 1, &region);
    // The wait is what makes the callers correct. The staging buffer is a local of vkUpload or
    // vkDownload and is gone when they return, and vkDownload reads it right after this call.
    return ctx.submitAndWait(cmd).ok();
}

int vkProbe(const QELHostAPI*) {
    uint32_t n = 0;
    return countDevices(n) && n > 0 ? QEL_OK : QEL_ERROR;
}

int vkCreate(const QELExecCreateInfo* info, QELExecOpaque** out, char* err, size_t errSize) {
    // The size test comes before the other fields are read, since a caller with a smaller
    // structure may not have them. Like the other early returns, it leaves *out untouched.
    if (!out || !info || info->struct_size < sizeof(QELExecCreateInfo)) return QEL_INVALID_ARGUMENT;
    if (info->backend && std::strcmp(info->backend, "vulkan") != 0) {
        qel_plugin::putText(err, errSize, "vulkan-exec: backend must be 'vulkan'");
        return QEL_ERROR;
    }
    // Counting first gives a wrong index its own message and code. With two devices, index 2 is
    // answered with "device 2 out of range (2 devices)" and QEL_UNSUPPORTED, before a context is
    // set up.
    uint32_t count = 0;
    if (!countDevices(count) || count == 0) {
        qel_plugin::putText(err, errSize, "vulkan-exec: no Vulkan physical devices");
        return QEL_ERROR;
    }
    if (info->device >= count) {
        qel_plugin::putTextf(err, errSize, "vulkan-exec: device %u out of range (%u devices)",
                             info->device, count);
        return QEL_UNSUPPORTED;
    }
    auto* e = new (std::nothrow) QELExecOpaque;
    if (!e) {
        qel_plugin::putText(err, errSize, "vulkan-exec: out of memory");
        return QEL_ERROR;
    }
    // The index is a position in the context's ranking of devices, not in enumeration order.
    Status st = e->ctx.init(info->device);
    if (!st.ok()) {
        qel_plugin::putTextf(err, errSize, "vulkan-exec: %s", st.message());
        // The same teardown as in vkDestroy: the context first, then the object that holds it.
        e->ctx.destroy();
        delete e;
        return QEL_ERROR;
    }
    e->device = info->device;
    *out = e;
    return QEL_OK;
}

void vkDestroy(QELExecOpaque* e) {
    if (!e) return;
    e->ctx.destroy();
    delete e;
}

int vkAlloc(QELExecOpaque* e, size_t size, QELBufferOpaque** out, char* err, size_t errSize) {
    if (!out || !e) return QEL_INVALID_ARGUMENT;
    auto* b = new (std::nothrow) QELBufferOpaque;
    // The second allocation is tried only if the first worked, so one null test covers both.
    // Deleting b is harmless when it is null itself.
    VulkanBuffer* vb = b ? new (std::nothrow) VulkanBuffer : nullptr;
    if (!vb) {
        delete b;
        qel_plugin::putText(err, errSize, "vulkan-exec: out of memory");
        return QEL_ERROR;
    }
    // Vulkan does not allow a buffer of size 0, so an empty request is backed by one byte.
    const size_t bytes = size ? size : 1;
    // The last argument asks for host-visible memory. The first attempt goes without it, for
    // device-local memory. If that fails, the object is cleared with destroy before it is used for
    // the second attempt, and only the second attempt's message reaches the caller.
    if (!vb->create(e->ctx, bytes, false).ok()) {
        vb->destroy();
        Status st = vb->create(e->ctx, bytes, true);
        if (!st.ok()) {
            qel_plugin::putTextf(err, errSize, "vulkan-exec: alloc: %s", st.message());
            delete vb;
            delete b;
            return QEL_ERROR;
        }
    }
    b->buffer = vb;
    b->size = size;
    e->bufferCount += 1;
    // This total is never lowered: vkFree only counts down bufferCount.
    e->bytesAllocated += size;
    *out = b;
    return QEL_OK;
}

void vkFree(QELExecOpaque* e, QELBufferOpaque* b) {
    if (!b) return;
    delete b->buffer;
    delete b;
    // The instance is needed only for the counter, so the buffer is released even when e is null.
    if (e && e->bufferCount > 0) e->bufferCount -= 1;
}

int vkUpload(QELExecOpaque* e, QELBufferOpaque* b, const void* src, size_t size, size_t offset) {
    if (!e || !b || (!src && size)) return QEL_INVALID_ARGUMENT;
    if (!inRange(b, size, offset)) return QEL_INVALID_ARGUMENT;
    // An empty copy ends here, after the range check: offset may equal the buffer size but not
    // exceed it. Going on would ask for a staging buffer of 0 bytes.
    if (size == 0) return QEL_OK;
    VulkanBuffer& buf = *b->buffer;
    if (buf.hostVisible()) {
        void* p = nullptr;
        if (!buf.map(&p).ok()) return QEL_ERROR;
        // The mapped pointer is the start of the buffer, so the offset is added here and not in
        // the map call.
        std::memcpy(static_cast<char*>(p) + offset, src, size);
        buf.unmap();
        return QEL_OK;
    }
    // The staging buffer holds just the bytes being moved, not the whole target. Writing 16 bytes
    // at offset 4096 makes a 16-byte staging buffer and copies from its offset 0 to offset 4096 of
    // the device buffer.
    VulkanBuffer staging;
    if (!staging.create(e->ctx, size, true).ok()) return QEL_ERROR;
    if (!staging.upload(src, size).ok()) return QEL_ERROR;
    return copyBuffer(e->ctx, staging.handle(), buf.handle(), 0, offset, size) ? QEL_OK : QEL_ERROR;
}

int vkDownload(QELExecOpaque* e, QELBufferOpaque* b, void* dst, size_t size, size_t offset) {
    if (!e || !b || (!dst && size)) return QEL_INVALID_ARGUMENT;
    if (!inRange(b, size, offset)) return QEL_INVALID_ARGUMENT;
    if (size == 0) return QEL_OK;
    VulkanBuffer& buf = *b->buffer;
    if (buf.hostVisible()) {
        void* p = nullptr;
        if (!buf.map(&p).ok()) return QEL_ERROR;
        std::memcpy(dst, static_cast<const char*>(p) + offset, size);
        buf.unmap();
        return QEL_OK;
    }
    VulkanBuffer staging;
    if (!staging.create(e->ctx, size, true).ok()) return QEL_ERROR;
    // The reverse of vkUpload: the offset now belongs to the source and the staging side starts at
    // 0. The copy must be finished before staging is read.
    if (!copyBuffer(e->ctx, buf.handle(), staging.handle(), offset, 0, size)) return QEL_ERROR;
    return staging.download(dst, size).ok() ? QEL_OK : QEL_ERROR;
}

int vkSync(QELExecOpaque* e) {
    if (!e) return QEL_INVALID_ARGUMENT;
    // Uploads and downloads have already waited for their own copies; this waits until all queues
    // of the device are idle.
    return vkDeviceWaitIdle(e->ctx.device()) == VK_SUCCESS ? QEL_OK : QEL_ERROR;
}

const QELPluginDescriptor kPlugin = {
    1, 1, "execution_vulkan", "Real Vulkan execution plugin (S22-3)", nullptr, 0};

// Named fields; a constant expression, so the table is static data of the library.
constexpr QELExecutionDescriptor describe() {
    QELExecutionDescriptor d{};
    d.abi_version = 1;
    d.struct_size = sizeof(QELExecutionDescriptor);
    d.id = "vulkan-exec";
    d.name = "Vulkan execution (GPU buffers)";
    d.capabilities = 4;
    d.probe = vkProbe;
    d.create = vkCreate;
    d.destroy = vkDestroy;
    d.alloc = vkAlloc;
    d.free = vkFree;
    d.upload = vkUpload;
    d.download = vkDownload;
    d.sync = vkSync;
    return d;
}

constexpr QELExecutionDescriptor kExec = describe();

}  // namespace

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI*) {
    return &kPlugin;
}

extern "C" QEL_EXPORT const QELExecutionDescriptor* qel_plugin_executions(uint32_t* count) {
    if (count) *count = 1;
    return &kExec;
}
