// Runs graph operations on the GPU: each operation's kernel is made on first use from the
// program the registry names, and execute records one dispatch of it. Each execute rewrites the
// operation's default descriptor set, so a command buffer carries at most one dispatch per
// operation and must have completed before the same operation is executed again.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

#include "qor/base/operation.h"
#include "qor/base/status.h"
#include "qor/vulkan/gpu_kernel_registry.h"
#include "qor/vulkan/vulkan_kernel.h"

namespace qor::vulkan {

class VulkanContext;
class VulkanBuffer;

class VulkanExecutor {
  public:
    // Stored for the operation; the registry's description replaces it when the kernel is made.
    void registerKernel(Opcode op, const GpuKernelDesc& desc);
    // The operation's kernel, made on `ctx` on first use.
    Status getKernel(VulkanContext& ctx, Opcode op, VulkanKernel** out);
    Status execute(VulkanContext& ctx, VkCommandBuffer cmd, Opcode op, const VulkanBuffer** buffers,
                   uint32_t bindingCount, uint32_t groupsX, uint32_t groupsY, uint32_t groupsZ,
                   const void* pushData, size_t pushSize);

  private:
    struct Entry {
        GpuKernelDesc desc;
        VulkanKernel kernel;
        bool created = false;
    };
    Entry entries_[kOpcodeCount];
};

}  // namespace qor::vulkan
