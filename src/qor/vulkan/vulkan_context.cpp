// Instance and device set-up, one-shot command buffers and the one fence.
#include "qor/vulkan/vulkan_context.h"

#include <cstdint>
#include <vector>

namespace qor::vulkan {

// Brings up a Vulkan instance, one chosen device with a single compute queue, a command pool and a
// fence, and runs one-shot command buffers on them. Set-up goes in dependency order, and a failure
// part-way tears down what exists. Commands come in pairs: one call allocates and starts
// recording, the other submits, blocks until the device is done and frees. All submissions share
// the queue, pool and fence, so callers must not use one context from several threads at once.
Status VulkanContext::init(size_t deviceIndex) {
    // A second call keeps the device already chosen and ignores deviceIndex; destroy has to come
    // first to switch.
    if (instance_) return Status::success();

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Morvane";
    app.applicationVersion = VK_MAKE_VERSION(0, 1, 0);
    app.pEngineName = "Morvane";
    app.engineVersion = VK_MAKE_VERSION(0, 1, 0);
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    if (vkCreateInstance(&ici, nullptr, &instance_) != VK_SUCCESS) {
        instance_ = VK_NULL_HANDLE;
        return Status::ioError("vkCreateInstance failed");
    }

    uint32_t count = 0;
    if (vkEnumeratePhysicalDevices(instance_, &count, nullptr) != VK_SUCCESS || count == 0) {
        destroy();
        return Status::ioError("no Vulkan physical devices");
    }
    std::vector<VkPhysicalDevice> handles(count);
    VkResult r = vkEnumeratePhysicalDevices(instance_, &count, handles.data());
    // VK_INCOMPLETE means more devices appeared between the two calls; the handles that did fit
    // are still usable.
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
        destroy();
        return Status::ioError("vkEnumeratePhysicalDevices failed");
    }
    // The second call rewrites count with the number of handles written, which can be lower than
    // before.
    handles.resize(count);

    // Both lists run parallel to handles, so the index returned by chooseDevice is valid for all
    // three.
    std::vector<VulkanDeviceInfo> infos(count);
    std::vector<bool> accepted(count);
    bool anyCompute = false;
    for (uint32_t i = 0; i < count; ++i) {
        queryPhysicalDevice(handles[i], infos[i]);
        uint32_t family = 0;
        const bool computes = findComputeQueueFamily(handles[i], family).ok();
        // Used only to pick the more precise error message when no device is chosen.
        anyCompute = anyCompute || computes;
        accepted[i] = deviceAccepted(infos[i], computes);
    }
    const size_t chosen = chooseDevice(infos, accepted, deviceIndex);
    if (chosen == kNoDevice) {
        destroy();
        if (!anyCompute) return Status::unsupported("no compute queue family found");
        return Status::unsupported("no Vulkan 1.2 device with a compute queue");
    }
    physicalDevice_ = handles[chosen];
    info_ = infos[chosen];
    // Looked up again because the loop threw its family index away; this time the result goes into
    // queueFamily_.
    Status st = findComputeQueueFamily(physicalDevice_, queueFamily_);
    if (!st.ok()) {
        destroy();
        return st;
    }

    // 16-bit and 8-bit storage: enabled as reported when the device has both.
    VkPhysicalDevice8BitStorageFeatures f8{};
    f8.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_8BIT_STORAGE_FEATURES;
    VkPhysicalDevice16BitStorageFeatures f16{};
    f16.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES;
    // The chain runs from features through f16 to f8, so one query fills both storage records.
    f16.pNext = &f8;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &f16;
    // The feature records are Vulkan 1.1 and 1.2 core; an older device has neither access.
    nativeStorage_ = false;
    if (info_.apiVersion >= VK_API_VERSION_1_2) {
        vkGetPhysicalDeviceFeatures2(physicalDevice_, &features);
        // One kind of access alone does not count: both must be reported before either is enabled.
        nativeStorage_ = f16.storageBuffer16BitAccess && f8.storageBuffer8BitAccess;
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = queueFamily_;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    // The filled chain is handed back starting at f16. This leaves out the core feature record, so
    // nothing beyond the two storage records is requested.
    dci.pNext = nativeStorage_ ? &f16 : nullptr;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    if (vkCreateDevice(physicalDevice_, &dci, nullptr, &device_) != VK_SUCCESS) {
        // Nulled so that destroy skips the device part and removes just the instance.
        device_ = VK_NULL_HANDLE;
        destroy();
        return Status::ioError("vkCreateDevice failed");
    }
    vkGetDeviceQueue(device_, queueFamily_, 0, &queue_);

    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = queueFamily_;
    if (vkCreateCommandPool(device_, &pci, nullptr, &commandPool_) != VK_SUCCESS) {
        commandPool_ = VK_NULL_HANDLE;
        destroy();
        return Status::ioError("vkCreateCommandPool failed");
    }
    VkFenceCreateInfo fci{};
    // With no flags set the fence starts unsignaled, the state vkQueueSubmit requires;
    // submitAndWait restores it after each use.
    fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vkCreateFence(device_, &fci, nullptr, &fence_) != VK_SUCCESS) {
        fence_ = VK_NULL_HANDLE;
        destroy();
        return Status::ioError("vkCreateFence failed");
    }
    return Status::success();
}

// outCmd is written on success only. The command buffer is then in the recording state and should
// go to submitAndWait, which ends and frees it.
Status VulkanContext::beginCommand(VkCommandBuffer* outCmd) {
    if (!outCmd) return Status::invalidFormat("null outCmd");
    if (!device_ || !commandPool_) return Status::invalidFormat("beginCommand: uninitialized");
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = commandPool_;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (vkAllocateCommandBuffers(device_, &ai, &cmd) != VK_SUCCESS)
        return Status::ioError("vkAllocateCommandBuffers failed");
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(cmd, &bi) != VK_SUCCESS) {
        // The caller never sees this handle, so it has to be freed here.
        vkFreeCommandBuffers(device_, commandPool_, 1, &cmd);
        return Status::ioError("vkBeginCommandBuffer failed");
    }
    *outCmd = cmd;
    return Status::success();
}

// Takes over a command buffer from beginCommand; once it is submitted or refused, the handle must
// not be used again. On return the queue has finished the work, so staging memory may be reused.
Status VulkanContext::submitAndWait(VkCommandBuffer cmd) {
    if (!cmd || !device_ || !queue_) return Status::invalidFormat("submitAndWait: uninitialized");
    // The command buffer is freed on every path, failed ones included.
    Status st = Status::success();
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    if (vkEndCommandBuffer(cmd) != VK_SUCCESS) {
        st = Status::ioError("vkEndCommandBuffer failed");
    } else if (vkQueueSubmit(queue_, 1, &si, fence_) != VK_SUCCESS) {
        st = Status::ioError("vkQueueSubmit failed");
    } else {
        // Work that was submitted must be finished before its command buffer goes.
        const bool waited = vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
        // A failed wait does not prove that the work has ended, so the queue is drained before the
        // command buffer is freed.
        if (!waited) {
            vkQueueWaitIdle(queue_);
            st = Status::ioError("vkWaitForFences failed");
        }
        // A signaled fence cannot be submitted again. An earlier wait error is kept in preference
        // to a reset error.
        if (vkResetFences(device_, 1, &fence_) != VK_SUCCESS && st.ok())
            st = Status::ioError("vkResetFences failed");
    }
    vkFreeCommandBuffers(device_, commandPool_, 1, &cmd);
    return st;
}

// Children go before their parent: fence and pool, then device, then instance. Buffers and memory
// made from this device must be gone already. Each handle is tested, so it suits a half-finished
// init and repeated calls.
void VulkanContext::destroy() {
    if (device_) {
        if (fence_) vkDestroyFence(device_, fence_, nullptr);
        if (commandPool_) vkDestroyCommandPool(device_, commandPool_, nullptr);
        vkDestroyDevice(device_, nullptr);
        fence_ = VK_NULL_HANDLE;
        commandPool_ = VK_NULL_HANDLE;
        device_ = VK_NULL_HANDLE;
        queue_ = VK_NULL_HANDLE;
    }
    // Tested apart from the device, because init can fail when there is an instance but no device
    // yet.
    if (instance_) {
        vkDestroyInstance(instance_, nullptr);
        instance_ = VK_NULL_HANDLE;
        physicalDevice_ = VK_NULL_HANDLE;
    }
}

}  // namespace qor::vulkan
