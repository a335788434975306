// Which embedded program runs each graph operation, with its bindings and push-constant bytes.
// One registry per process, filled before any code of the library runs.
#pragma once

#include <cstdint>

#include "qor/base/operation.h"
#include "qor/vulkan/vulkan_shaders.h"

namespace qor::vulkan {

struct GpuKernelDesc {
    ShaderId shader = ShaderId::Count;  // Count: the operation has no program
    uint32_t bindings = 0;
    uint32_t pushSize = 0;
};

class GpuKernelRegistry {
  public:
    static GpuKernelRegistry& instance();
    void registerKernel(Opcode op, const GpuKernelDesc& desc);
    // Null for an operation without a program.
    const GpuKernelDesc* find(Opcode op) const;

  private:
    GpuKernelRegistry() = default;
    GpuKernelDesc entries_[kOpcodeCount];
};

}  // namespace qor::vulkan
