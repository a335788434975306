// Device ranking and the automatic choice, the compute queue family and memory types, checked
// on made-up machines (this one has only the software device).
#include <gtest/gtest.h>

#include <vector>

#include "qor/vulkan/vulkan_device.h"

using namespace qor::vulkan;

namespace {

// Checks the selection functions on plain structures filled in by hand, so no Vulkan instance or
// device is created. rankDevices orders the devices, and chooseDevice turns a position in that
// order, or a value past its end, into an enumeration index or kNoDevice. Keep the two kinds of
// number apart: a position counts places in the ranking, an index counts places in the device
// list. The helpers dev, family and memory set just the fields the checks depend on.
constexpr uint64_t GiB = 1ull << 30;

// Derives the discrete flag from the type so that the two cannot disagree. The version is 1.2, the
// lowest one that the acceptance test below lets through.
VulkanDeviceInfo dev(VkPhysicalDeviceType type, uint64_t vram) {
    VulkanDeviceInfo d;
    d.deviceType = type;
    d.discrete = type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    d.vramBytes = vram;
    d.apiVersion = VK_API_VERSION_1_2;
    return d;
}
const auto kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
const auto kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
const auto kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;

// One row of the table. The entries of accepted run parallel to devices, and ranking lists refused
// devices too, because acceptance plays no part in the order.
struct Machine {
    const char* what;
    std::vector<VulkanDeviceInfo> devices;
    std::vector<bool> accepted;
    std::vector<size_t> ranking;  // enumeration indices, best first
    size_t automatic;             // enumeration index of the automatic choice
};

// The rows show that the device type counts before memory (a CPU device with 24 GiB ranks behind
// an integrated GPU with 2 GiB), that more memory wins within a type, and that equal devices keep
// their enumeration order.
TEST(DeviceChoice, RankingAndAutomaticChoice) {
    const Machine machines[] = {
        {"integrated 8 GiB, discrete 4 GiB",
         {dev(kIntegrated, 8 * GiB), dev(kDiscrete, 4 * GiB)},
         {true, true},
         {1, 0},
         1},
        {"two discrete GPUs, 8 and 16 GiB",
         {dev(kDiscrete, 8 * GiB), dev(kDiscrete, 16 * GiB)},
         {true, true},
         {1, 0},
         1},
        {"two discrete GPUs of equal memory",
         {dev(kDiscrete, 8 * GiB), dev(kDiscrete, 8 * GiB)},
         {true, true},
         {0, 1},
         0},
        {"CPU device with a 24 GiB heap before an integrated GPU of 2 GiB",
         {dev(kCpu, 24 * GiB), dev(kIntegrated, 2 * GiB)},
         {true, true},
         {1, 0},
         1},
        {"only the CPU device", {dev(kCpu, 2 * GiB)}, {true}, {0}, 0},
        {"integrated GPUs: the one with more memory, though enumerated later",
         {dev(kIntegrated, 2 * GiB), dev(kIntegrated, 8 * GiB)},
         {true, true},
         {1, 0},
         1},
        {"the best-ranked device cannot compute: the next one is taken",
         {dev(kDiscrete, 24 * GiB), dev(kIntegrated, 8 * GiB), dev(kCpu, 2 * GiB)},
         {false, true, true},
         {0, 1, 2},
         1},
        {"no GPU accepted: the CPU device",
         {dev(kDiscrete, 24 * GiB), dev(kCpu, 2 * GiB)},
         {false, true},
         {0, 1},
         1},
        {"nothing accepted", {dev(kDiscrete, 24 * GiB)}, {false}, {0}, kNoDevice},
    };
    for (const Machine& m : machines) {
        EXPECT_EQ(rankDevices(m.devices), m.ranking) << m.what;
        // The largest size_t is past every ranking and so asks for the automatic choice, the first
        // accepted device in ranking order: ranking 0, 1, 2 with accepted false, true, true gives
        // 1.
        EXPECT_EQ(chooseDevice(m.devices, m.accepted, ~size_t(0)), m.automatic) << m.what;
        // A position of the ranking picks that place, accepted or not.
        for (size_t pos = 0; pos < m.ranking.size(); ++pos)
            EXPECT_EQ(chooseDevice(m.devices, m.accepted, pos), m.ranking[pos]) << m.what;
        // The first position past the end also falls back to the automatic choice, for example
        // position 1 on a machine with one device.
        EXPECT_EQ(chooseDevice(m.devices, m.accepted, m.devices.size()), m.automatic) << m.what;
    }
    EXPECT_EQ(chooseDevice({}, {}, 0), kNoDevice);
}

TEST(DeviceChoice, AcceptsComputeDevicesOfVulkan12) {
    VulkanDeviceInfo d = dev(kDiscrete, GiB);
    EXPECT_TRUE(deviceAccepted(d, true));
    EXPECT_FALSE(deviceAccepted(d, false));
    d.apiVersion = VK_API_VERSION_1_1;
    EXPECT_FALSE(deviceAccepted(d, true));
    d.apiVersion = VK_API_VERSION_1_3;
    EXPECT_TRUE(deviceAccepted(d, true));
}

VkQueueFamilyProperties family(VkQueueFlags flags) {
    VkQueueFamilyProperties f{};
    f.queueFlags = flags;
    f.queueCount = 1;
    return f;
}

TEST(DeviceChoice, ComputeQueueFamily) {
    const VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT, C = VK_QUEUE_COMPUTE_BIT,
                       T = VK_QUEUE_TRANSFER_BIT;
    // The family field is the expected index and has a meaning only when found is true; the rows
    // that expect no match hold 0 as a filler.
    struct Case {
        std::vector<VkQueueFlags> flags;
        bool found;
        uint32_t family;
    } cases[] = {
        {{G | C | T}, true, 0}, {{C | T, G | C}, true, 1},  // graphics and compute together win
        {{T, C}, true, 1},                                  // compute alone, in a second pass
        {{T, G}, false, 0},     {{}, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<VkQueueFamilyProperties> fams;
        for (VkQueueFlags f : c.flags) fams.push_back(family(f));
        // No row has that many families, so a search that reports success without writing its
        // result is noticed.
        uint32_t got = 99;
        EXPECT_EQ(pickComputeQueueFamily(fams, got), c.found);
        if (c.found) {
            EXPECT_EQ(got, c.family);
        }
    }
}

TEST(DeviceChoice, DriverVersionText) {
    // The text is unpacked from ten bits of major, ten of minor and twelve of patch version. With
    // all bits set, the parts reach their maxima of 1023, 1023 and 4095.
    EXPECT_EQ(formatDriverVersion((1u << 22) | (2u << 12) | 3u), "1.2.3");
    EXPECT_EQ(formatDriverVersion(0xFFFFFFFFu), "1023.1023.4095");
}

// Puts every memory type on heap 0, so these tests say nothing about the link between types and
// heaps. The Vulkan arrays have a fixed size, so a caller may pass at most 32 types and 16 heaps.
VkPhysicalDeviceMemoryProperties memory(std::vector<VkMemoryPropertyFlags> types,
                                        std::vector<std::pair<uint64_t, bool>> heaps) {
    VkPhysicalDeviceMemoryProperties m{};
    m.memoryTypeCount = uint32_t(types.size());
    for (size_t i = 0; i < types.size(); ++i) m.memoryTypes[i] = {types[i], 0};
    m.memoryHeapCount = uint32_t(heaps.size());
    for (size_t i = 0; i < heaps.size(); ++i)
        m.memoryHeaps[i] = {
            heaps[i].first,
            VkMemoryHeapFlags(heaps[i].second ? VK_MEMORY_HEAP_DEVICE_LOCAL_BIT : 0)};
    return m;
}

TEST(DeviceChoice, MemoryTypes) {
    const VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                                HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    const auto m = memory({DL, HV | HC, DL | HV | HC}, {{24 * GiB, true}, {2 * GiB, false}});
    // Bit i of the mask allows type i. Types 0 and 2 are both device-local here, and the lower
    // index wins.
    EXPECT_EQ(findMemoryType(m, 0x7, DL), 0);
    EXPECT_EQ(findMemoryType(m, 0x6, DL), 2);  // type 0 not allowed by the buffer
    EXPECT_EQ(findMemoryType(m, 0x7, HV | HC), 1);
    // The mask allows type 0 alone, which is not host-visible.
    EXPECT_EQ(findMemoryType(m, 0x1, HV), -1);
    // An empty mask allows no type, even though every type would meet a request for no properties.
    EXPECT_EQ(findMemoryType(m, 0x0, 0), -1);
    // The 2 GiB heap is not device-local and is left out; in the next check both heaps are, so
    // they add up.
    EXPECT_EQ(deviceLocalBytes(m), 24 * GiB);
    EXPECT_EQ(deviceLocalBytes(memory({DL}, {{2 * GiB, true}, {6 * GiB, true}})), 8 * GiB);
}

}  // namespace
