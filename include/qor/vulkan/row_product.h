// Matrix-vector products y = W x of the row-per-output programs (Q4KGemvLlama, Q4KGemvLlamaSg,
// Q6KGemvLlama): x of k floats, W of `rows` rows of `rowBytes` bytes, y of `rows` floats, two rows
// per workgroup, push constants {n, k, k / 256, rowBytes}. A product larger than one dispatch
// allows (workgroup count, descriptor range) is split into row ranges, each bound at offsets that
// the device accepts.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

#include "qor/base/status.h"
#include "qor/vulkan/vulkan_device.h"

namespace qor::vulkan {

class VulkanContext;
class VulkanBuffer;
class VulkanKernel;

struct RowChunk {
    uint64_t firstRow;
    uint64_t rows;
};

constexpr uint32_t kRowProductRowsPerGroup = 2;

// Row ranges, in order and covering [0, rows), such that each range's workgroups, weight bytes
// and output bytes are within the device's limits and each range's first row starts the weight
// and output bindings at offsets aligned as the device requires.
Status planRowChunks(const VulkanDeviceInfo& device, uint64_t rows, uint64_t rowBytes,
                     uint32_t rowsPerGroup, std::vector<RowChunk>& chunks);

// Records the product into `cmd`, one dispatch per row range, each with its own descriptor set
// from `kernel` (the caller submits, then calls kernel.resetSets()). k must be a whole number of
// 256-element super-blocks; the buffers must hold 4k, rows * rowBytes (rounded up to whole words)
// and 4 rows bytes.
Status recordRowProduct(VulkanContext& ctx, VkCommandBuffer cmd, VulkanKernel& kernel,
                        const VulkanBuffer& x, const VulkanBuffer& w, const VulkanBuffer& y,
                        uint64_t rows, uint64_t k, uint64_t rowBytes);

}  // namespace qor::vulkan
