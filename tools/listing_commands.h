// Device discovery behind `qel ls devices`: the processor from the kernel's cpuinfo text and
// the graphics cards from the kernel's DRM class directory, the devices of the Vulkan loader. The
// command reads the fixed system paths; the functions take the path so that they can be run on any
// tree.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qel {

// The processor: the first "model name" of the file ("host" when there is none) and the
// number of "processor" lines, or the operating system's count of logical processors when
// the file does not open or has none.
struct CpuInfo {
    std::string name;
    unsigned count = 0;
};
CpuInfo scanCpuInfo(const char* path);

// One graphics card found in the kernel's device tree.
struct SysGpu {
    std::string vendor;
    uint64_t vram = 0;  // bytes, 0 when unknown
};
// The cards of a DRM class directory ("card<digit>..." entries whose device vendor is AMD,
// NVIDIA or Intel), largest video memory first, equal sizes in directory order.
std::vector<SysGpu> scanDrm(const char* root);
// One line per card ("  gpu 0: NVIDIA vram=16384", memory in MiB when known), or the
// no-GPU line for an empty list.
void printKernelGpus(std::FILE* out, const std::vector<SysGpu>& gpus);

// One device of the Vulkan loader.
struct VulkanDev {
    std::string name;
    uint32_t type = 0;  // VkPhysicalDeviceType: 1 integrated, 2 discrete, 3 virtual, 4 CPU
    uint32_t apiMajor = 0, apiMinor = 0;
    uint64_t memory = 0;  // bytes of the device-local heaps
};
// The Vulkan loader's devices in its order (the loader is opened only for the scan); empty when
// there is no loader, no instance or no device.
std::vector<VulkanDev> scanVulkan();
// "Vulkan devices:" and one line per device with its type ("  vulkan 0: NAME - software
// (CPU) api=1.3 mem=2048 MiB"), or "  (none)".
void printVulkanDevices(std::FILE* out, const std::vector<VulkanDev>& devs);

}  // namespace qel
