// The process-wide operation-to-program table.
#include "qor/vulkan/gpu_kernel_registry.h"

namespace qor::vulkan {

// Holds one table that maps an opcode to the description of the shader that runs it. The table is
// a function-local static, built on first use, so the initializer at the end of the file can fill
// it while other statics are still being set up. Lookups hand out pointers into the table, so
// registering an opcode again changes what earlier callers see.
GpuKernelRegistry& GpuKernelRegistry::instance() {
    static GpuKernelRegistry registry;
    return registry;
}

void GpuKernelRegistry::registerKernel(Opcode op, const GpuKernelDesc& desc) {
    if (uint32_t(op) < kOpcodeCount) entries_[uint32_t(op)] = desc;
}

const GpuKernelDesc* GpuKernelRegistry::find(Opcode op) const {
    if (uint32_t(op) >= kOpcodeCount) return nullptr;
    const GpuKernelDesc& d = entries_[uint32_t(op)];
    // A slot whose shader is ShaderId::Count counts as unregistered and gives null, like an opcode
    // out of range.
    return d.shader == ShaderId::Count ? nullptr : &d;
}

namespace {

// Filled while the library is loaded, before main.
const bool kRegistered = [] {
    GpuKernelRegistry& r = GpuKernelRegistry::instance();
    r.registerKernel(Opcode::Add, {ShaderId::Add, 3, 4});
    r.registerKernel(Opcode::Mul, {ShaderId::Mul, 3, 4});
    r.registerKernel(Opcode::SwiGLU, {ShaderId::SwiGLU, 3, 4});
    r.registerKernel(Opcode::SiLU, {ShaderId::SiLU, 2, 4});
    r.registerKernel(Opcode::RMSNorm, {ShaderId::RMSNorm, 3, 8});
    r.registerKernel(Opcode::Softmax, {ShaderId::Softmax, 2, 4});
    r.registerKernel(Opcode::RotaryEmbedding, {ShaderId::RoPE, 4, 8});
    r.registerKernel(Opcode::MatMulQ4_0, {ShaderId::Q4_0Gemm, 3, 20});
    r.registerKernel(Opcode::MatMulQ4_K, {ShaderId::Q4KGemm, 3, 20});
    r.registerKernel(Opcode::MatMulQ5_K, {ShaderId::Q5KGemm, 3, 20});
    r.registerKernel(Opcode::MatMulQ6_K, {ShaderId::Q6KGemm, 3, 20});
    r.registerKernel(Opcode::Attention, {ShaderId::Attention, 5, 20});
    return true;
}();

}  // namespace

}  // namespace qor::vulkan
