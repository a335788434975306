// Operation kernels made on first use and recorded one dispatch at a time.
#include "qor/vulkan/vulkan_executor.h"

#include "qor/vulkan/vulkan_context.h"

namespace qor::vulkan {

void VulkanExecutor::registerKernel(Opcode op, const GpuKernelDesc& desc) {
    if (uint32_t(op) < kOpcodeCount) entries_[uint32_t(op)].desc = desc;
}

// Looks the opcode up and builds its kernel on the first request; later calls return the same
// entry without consulting the registry again. The pointer handed out refers to a kernel owned by
// this executor, so callers must not destroy it.
Status VulkanExecutor::getKernel(VulkanContext& ctx, Opcode op, VulkanKernel** out) {
    if (uint32_t(op) >= kOpcodeCount)
        return Status::unsupported("no GPU kernel registered for opcode");
    Entry& e = entries_[uint32_t(op)];
    if (!e.created) {
        const GpuKernelDesc* d = GpuKernelRegistry::instance().find(op);
        if (!d) return Status::unsupported("no GPU kernel registered for opcode");
        e.desc = *d;
        const EmbeddedShader& prog = embeddedShader(e.desc.shader);
        Status st =
            e.kernel.create(ctx, prog.code, prog.wordCount, e.desc.bindings, e.desc.pushSize);
        if (!st.ok()) return st;
        // Set only after creation succeeded, so a failed attempt is tried again by the next call
        // for this opcode.
        e.created = true;
    }
    if (out) *out = &e.kernel;
    return Status::success();
}

// Buffers go into the kernel's one default set, which the next call for the same opcode rewrites.
// Vulkan forbids updating a set that pending work still uses, so the earlier dispatch must have
// finished by then.
Status VulkanExecutor::execute(VulkanContext& ctx, VkCommandBuffer cmd, Opcode op,
                               const VulkanBuffer** buffers, uint32_t bindingCount,
                               uint32_t groupsX, uint32_t groupsY, uint32_t groupsZ,
                               const void* pushData, size_t pushSize) {
    VulkanKernel* k = nullptr;
    Status st = getKernel(ctx, op, &k);
    if (!st.ok()) return st;
    st = k->bindBuffers(ctx, buffers, bindingCount);
    if (!st.ok()) return st;
    return k->dispatch(cmd, groupsX, groupsY, groupsZ, pushData, pushSize);
}

}  // namespace qor::vulkan
