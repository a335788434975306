// Physical-device description and the pure choices over it.
#include "qor/vulkan/vulkan_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qor::vulkan {

namespace {

// 0 discrete GPUs, 1 other GPUs and unknown kinds, 2 processor devices.
int kindRank(const VulkanDeviceInfo& d) {
    // Either field is enough, so a description with only discrete set ranks the same as one with
    // only the type set.
    if (d.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU || d.discrete) return 0;
    if (d.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) return 2;
    return 1;
}

}  // namespace

// Splits the word into 10, 10 and 12 bits, the layout of Vulkan's own version numbers. The word
// 4202499, which is (1 << 22) + (2 << 12) + 3, prints as 1.2.3. Vendors may pack driver versions
// differently, so the text is for display.
std::string formatDriverVersion(uint32_t word) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%u.%u.%u", word >> 22, (word >> 12) & 0x3ff, word & 0xfff);
    return buf;
}

// Adds up every device-local heap, which suits ranking devices. A single allocation comes from one
// heap, so the sum is no bound for it.
uint64_t deviceLocalBytes(const VkPhysicalDeviceMemoryProperties& mem) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < mem.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i)
        if (mem.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            total += mem.memoryHeaps[i].size;
    return total;
}

Status queryPhysicalDevice(VkPhysicalDevice device, VulkanDeviceInfo& info) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(device, &props);
    VkPhysicalDeviceMemoryProperties mem;
    vkGetPhysicalDeviceMemoryProperties(device, &mem);

    info.deviceName = props.deviceName;
    info.driverVersion = formatDriverVersion(props.driverVersion);
    info.vendorId = props.vendorID;
    info.deviceId = props.deviceID;
    info.apiVersion = props.apiVersion;
    info.vramBytes = deviceLocalBytes(mem);
    info.maxComputeSharedMemory = props.limits.maxComputeSharedMemorySize;
    info.maxWorkGroupInvocations = props.limits.maxComputeWorkGroupInvocations;
    info.maxPushConstants = props.limits.maxPushConstantsSize;
    info.discrete = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    info.deviceType = props.deviceType;
    for (int i = 0; i < 3; ++i)
        info.maxComputeWorkGroupCount[i] = props.limits.maxComputeWorkGroupCount[i];
    info.maxStorageBufferRange = props.limits.maxStorageBufferRange;
    info.minStorageBufferOffsetAlignment = props.limits.minStorageBufferOffsetAlignment;

    // Subgroup properties are a Vulkan 1.1 record.
    info.subgroupSize = 0;
    // An older device keeps subgroupSize at 0, which therefore means "not reported".
    if (VK_API_VERSION_MAJOR(props.apiVersion) > 1 || VK_API_VERSION_MINOR(props.apiVersion) >= 1) {
        VkPhysicalDeviceSubgroupProperties sub{};
        sub.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
        VkPhysicalDeviceProperties2 props2{};
        props2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        props2.pNext = &sub;
        vkGetPhysicalDeviceProperties2(device, &props2);
        info.subgroupSize = sub.subgroupSize;
    }
    return Status::success();
}

// Looks first for a family with both graphics and compute, then settles for compute alone. For
// transfer, compute, graphics with compute, it picks index 2, not 1. family is left untouched when
// the answer is false.
bool pickComputeQueueFamily(const std::vector<VkQueueFamilyProperties>& families,
                            uint32_t& family) {
    const VkQueueFlags both = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    for (size_t i = 0; i < families.size(); ++i) {
        // Comparing with both matters: a plain non-zero test would also accept a family with
        // graphics only.
        if ((families[i].queueFlags & both) == both) {
            family = uint32_t(i);
            return true;
        }
    }
    for (size_t i = 0; i < families.size(); ++i) {
        if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
            family = uint32_t(i);
            return true;
        }
    }
    return false;
}

Status findComputeQueueFamily(VkPhysicalDevice device, uint32_t& family) {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    if (count) vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
    // Drops entries the second call did not fill, should it have returned fewer.
    families.resize(count);
    if (!pickComputeQueueFamily(families, family))
        return Status::unsupported("no compute queue family found");
    return Status::success();
}

// Returns indices into devices, best first: by kind, then by more device-local memory. An
// integrated GPU with 16 GiB, discrete ones with 8 and 12, and a processor device with 64 give the
// order 2, 1, 0, 3. The stable sort keeps full ties in enumeration order.
std::vector<size_t> rankDevices(const std::vector<VulkanDeviceInfo>& devices) {
    std::vector<size_t> order(devices.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const int ka = kindRank(devices[a]), kb = kindRank(devices[b]);
        if (ka != kb) return ka < kb;
        return devices[a].vramBytes > devices[b].vramBytes;
    });
    return order;
}

bool deviceAccepted(const VulkanDeviceInfo& info, bool hasComputeFamily) {
    // Packed versions compare as plain integers because the major number sits above the minor and
    // the patch.
    return hasComputeFamily && info.apiVersion >= VK_API_VERSION_1_2;
}

// deviceIndex is a position in the ranking, not in the enumeration, while the result indexes
// devices.
size_t chooseDevice(const std::vector<VulkanDeviceInfo>& devices, const std::vector<bool>& accepted,
                    size_t deviceIndex) {
    const std::vector<size_t> order = rankDevices(devices);
    // An index within the list is an explicit choice and is returned without looking at accepted.
    // A larger one asks for the best accepted device.
    if (deviceIndex < order.size()) return order[deviceIndex];
    for (size_t i : order)
        if (i < accepted.size() && accepted[i]) return i;
    return kNoDevice;
}

// Returns the lowest type index that the resource allows and that has all wanted flags, or -1. If
// typeBits is 6 (types 1 and 2) and only type 2 is host-visible and coherent, a request for those
// flags gives 2.
int findMemoryType(const VkPhysicalDeviceMemoryProperties& mem, uint32_t typeBits,
                   VkMemoryPropertyFlags wanted) {
    for (uint32_t i = 0; i < mem.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        if (!(typeBits & (1u << i))) continue;
        // Extra flags on the type do no harm; only missing ones rule it out.
        if ((mem.memoryTypes[i].propertyFlags & wanted) == wanted) return int(i);
    }
    return -1;
}

}  // namespace qor::vulkan
