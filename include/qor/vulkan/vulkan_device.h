// Physical devices: their description, the order in which they are offered, the choice of the
// compute queue family and of memory types. The choices are pure functions over what the driver
// reports, so that they can be checked without the hardware they describe.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/base/status.h"

namespace qor::vulkan {

struct VulkanDeviceInfo {
    std::string deviceName;
    std::string driverVersion;  // "major.minor.patch" of the driver's version word
    uint32_t vendorId = 0;
    uint32_t deviceId = 0;
    uint32_t apiVersion = 0;
    uint64_t vramBytes = 0;  // sum of the device-local heaps
    uint32_t maxComputeSharedMemory = 0;
    uint32_t maxWorkGroupInvocations = 0;
    uint32_t maxPushConstants = 0;
    uint32_t subgroupSize = 0;
    bool discrete = false;
    // Further limits that every dispatch and descriptor is checked against.
    VkPhysicalDeviceType deviceType = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    uint32_t maxComputeWorkGroupCount[3] = {0, 0, 0};
    uint32_t maxStorageBufferRange = 0;
    uint64_t minStorageBufferOffsetAlignment = 1;
};

// Fills `info` from the device's properties, memory properties and subgroup properties.
Status queryPhysicalDevice(VkPhysicalDevice device, VulkanDeviceInfo& info);

// The queue family of `device` that compute work goes to (see pickComputeQueueFamily).
Status findComputeQueueFamily(VkPhysicalDevice device, uint32_t& family);

// The driver version word as "%u.%u.%u" of its top 10, next 10 and low 12 bits.
std::string formatDriverVersion(uint32_t word);

// Sum of the sizes of the heaps that carry the device-local flag.
uint64_t deviceLocalBytes(const VkPhysicalDeviceMemoryProperties& mem);

// The order in which devices are offered, as indices into `devices`: discrete GPUs first, then
// the other GPUs, then processor (software) devices; within a kind, more device-local memory
// first; otherwise enumeration order.
std::vector<size_t> rankDevices(const std::vector<VulkanDeviceInfo>& devices);

// Whether the context can run its programs on a device: it needs a compute queue family and
// Vulkan 1.2 (the embedded programs are SPIR-V 1.5).
bool deviceAccepted(const VulkanDeviceInfo& info, bool hasComputeFamily);

// The enumeration index of the device `deviceIndex` asks for: a position below the device count
// takes that place of the ranking; any other value takes the first device of the ranking that
// `accepted` marks. kNoDevice when there is none.
constexpr size_t kNoDevice = ~size_t(0);
size_t chooseDevice(const std::vector<VulkanDeviceInfo>& devices, const std::vector<bool>& accepted,
                    size_t deviceIndex);

// First family with both the graphics and the compute bit, else the first with the compute bit;
// false when no family computes.
bool pickComputeQueueFamily(const std::vector<VkQueueFamilyProperties>& families, uint32_t& family);

// The lowest memory type allowed by `typeBits` whose flags contain all of `wanted`; -1 if none.
int findMemoryType(const VkPhysicalDeviceMemoryProperties& mem, uint32_t typeBits,
                   VkMemoryPropertyFlags wanted);

}  // namespace qor::vulkan
