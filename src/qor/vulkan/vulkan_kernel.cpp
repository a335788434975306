// Compute pipelines, their descriptor pools and checked dispatches.
#include "qor/vulkan/vulkan_kernel.h"

#include <vector>

#include "qor/vulkan/vulkan_buffer.h"
#include "qor/vulkan/vulkan_context.h"
#include "qor/vulkan/vulkan_shader.h"

namespace qor::vulkan {

// Compares each axis with its own device limit, and the limit itself is allowed: with a limit of
// 65535, 65535 groups pass and 65536 are refused. A count of zero passes too, which Vulkan accepts
// as a dispatch that does no work.
Status checkDispatch(const VulkanDeviceInfo& device, uint32_t groupsX, uint32_t groupsY,
                     uint32_t groupsZ) {
    const uint32_t g[3] = {groupsX, groupsY, groupsZ};
    for (int i = 0; i < 3; ++i)
        if (g[i] > device.maxComputeWorkGroupCount[i])
            return Status::invalidFormat(
                "dispatch: workgroup count exceeds maxComputeWorkGroupCount");
    return Status::success();
}

// Checks one descriptor range against the buffer and the device limits before Vulkan sees it.
Status checkStorageRange(const VulkanDeviceInfo& device, uint64_t offset, uint64_t range,
                         uint64_t bufferSize) {
    // The order of the tests matters: once offset is known to be at most bufferSize, the
    // subtraction cannot wrap, whereas offset + range could. With a buffer of 256 bytes and offset
    // 64, a range of 192 passes and 193 is refused.
    if (range == 0 || offset > bufferSize || range > bufferSize - offset)
        return Status::invalidFormat("descriptor range outside the buffer");
    if (range > device.maxStorageBufferRange)
        return Status::invalidFormat("descriptor range exceeds maxStorageBufferRange");
    // An alignment of zero is taken as 1, since the remainder below would otherwise divide by
    // zero.
    const uint64_t align =
        device.minStorageBufferOffsetAlignment ? device.minStorageBufferOffsetAlignment : 1;
    if (offset % align != 0)
        return Status::invalidFormat(
            "descriptor offset not a multiple of minStorageBufferOffsetAlignment");
    return Status::success();
}

// Builds the layouts, the pipeline, the pool and the default set in order of dependency. A kernel
// that already has a pipeline is left as it is and the arguments are ignored; changing them needs
// destroy() first. A failure after the first layout releases whatever was made so far, so create()
// can be called again.
Status VulkanKernel::create(VulkanContext& ctx, const uint32_t* spirv, size_t wordCount,
                            uint32_t bindingCount, uint32_t pushSize) {
    if (pipeline_) return Status::success();
    if (!ctx.device()) return Status::invalidFormat("create: context not initialized");
    // Stored before the first Vulkan object is made, because destroy() and allocSet() do nothing
    // without a context.
    ctx_ = &ctx;
    bindingCount_ = bindingCount;
    pushSize_ = pushSize;
    VkDevice dev = ctx.device();

    // Bindings are numbered 0 to bindingCount - 1 and hold one storage buffer each. bindRangesTo
    // writes entry i to binding i with the same type, so both places must change together.
    std::vector<VkDescriptorSetLayoutBinding> bindings(bindingCount);
    for (uint32_t i = 0; i < bindingCount; ++i) {
        bindings[i] = {};
        bindings[i].binding = i;
        bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo lci{};
    lci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    lci.bindingCount = bindingCount;
    lci.pBindings = bindings.data();
    if (vkCreateDescriptorSetLayout(dev, &lci, nullptr, &setLayout_) != VK_SUCCESS) {
        // A handle is not dependable after a failed call, so it is set to null here and in the
        // branches below; destroy() releases whatever is not null.
        setLayout_ = VK_NULL_HANDLE;
        return Status::ioError("vkCreateDescriptorSetLayout failed");
    }

    VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, pushSize};
    VkPipelineLayoutCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pci.setLayoutCount = 1;
    pci.pSetLayouts = &setLayout_;
    // Vulkan does not allow a push constant range of size zero, so a kernel without push data
    // declares no range at all.
    pci.pushConstantRangeCount = pushSize ? 1 : 0;
    pci.pPushConstantRanges = pushSize ? &push : nullptr;
    if (vkCreatePipelineLayout(dev, &pci, nullptr, &pipelineLayout_) != VK_SUCCESS) {
        pipelineLayout_ = VK_NULL_HANDLE;
        destroy();
        return Status::ioError("vkCreatePipelineLayout failed");
    }

    VkShaderModule module = VK_NULL_HANDLE;
    Status st = createShaderModule(ctx, spirv, wordCount, &module);
    if (!st.ok()) {
        destroy();
        return st;
    }
    VkComputePipelineCreateInfo cpi{};
    cpi.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    cpi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpi.stage.module = module;
    cpi.stage.pName = "main";
    cpi.layout = pipelineLayout_;
    const VkResult r = vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &cpi, nullptr, &pipeline_);
    // A pipeline no longer needs its shader module once creation has returned. Releasing it before
    // the result is tested covers success and failure alike.
    destroyShaderModule(ctx, module);
    if (r != VK_SUCCESS) {
        pipeline_ = VK_NULL_HANDLE;
        destroy();
        return Status::ioError("vkCreateComputePipelines failed");
    }

    // The pool has to cover kPoolSets complete sets: with 3 bindings that is 3 * kPoolSets
    // descriptors. A kernel without bindings still asks for one per set, because a pool size of
    // zero is not valid.
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                              (bindingCount ? bindingCount : 1) * kPoolSets};
    VkDescriptorPoolCreateInfo dpi{};
    dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    dpi.maxSets = kPoolSets;
    dpi.poolSizeCount = 1;
    dpi.pPoolSizes = &size;
    if (vkCreateDescriptorPool(dev, &dpi, nullptr, &pool_) != VK_SUCCESS) {
        pool_ = VK_NULL_HANDLE;
        destroy();
        return Status::ioError("vkCreateDescriptorPool failed");
    }
    // The default set counts against the pool, which leaves kPoolSets - 1 sets for further
    // allocSet() calls.
    set_ = allocSet();
    if (!set_) {
        destroy();
        return Status::ioError("vkAllocateDescriptorSets failed");
    }
    return Status::success();
}

// Binds to the default set, the one dispatch() uses. The pipeline test comes before allocSet() so
// that a kernel which was never created is reported as such and not as a failed allocation.
Status VulkanKernel::bindBuffers(VulkanContext& ctx, const VulkanBuffer** buffers, uint32_t count) {
    if (!buffers || count > bindingCount_)
        return Status::invalidFormat("bindBuffers: count exceeds layout");
    if (!pipeline_) return Status::invalidFormat("bindBuffers: kernel not created");
    if (!set_) set_ = allocSet();  // the default set is drawn again after resetSets
    if (!set_) return Status::ioError("vkAllocateDescriptorSets failed");
    return bindBuffersTo(ctx, buffers, count, set_);
}

// Turns each buffer into a range from offset 0 over its full size. A null buffer gets an empty
// range here and is refused by bindRangesTo, so it is not dereferenced.
Status VulkanKernel::bindBuffersTo(VulkanContext& ctx, const VulkanBuffer** buffers, uint32_t count,
                                   VkDescriptorSet set) {
    if (!buffers || count > bindingCount_ || !set)
        return Status::invalidFormat("bindBuffersTo: bad args");
    std::vector<BufferRange> ranges(count);
    for (uint32_t i = 0; i < count; ++i)
        ranges[i] = {buffers[i], 0, buffers[i] ? uint64_t(buffers[i]->size()) : 0};
    return bindRangesTo(ctx, ranges.data(), count, set);
}

// Checks every range before touching the set, so a refused call leaves the earlier bindings in
// place. With fewer ranges than the layout has bindings, the remaining bindings keep what they
// held.
Status VulkanKernel::bindRangesTo(VulkanContext& ctx, const BufferRange* ranges, uint32_t count,
                                  VkDescriptorSet set) {
    if (!ranges || count > bindingCount_ || !set)
        return Status::invalidFormat("bindBuffersTo: bad args");
    if (!ctx.device()) return Status::invalidFormat("bindBuffers: context not initialized");
    // Both vectors get their final size up front: each write keeps a pointer into infos, which a
    // later reallocation would leave dangling.
    std::vector<VkDescriptorBufferInfo> infos(count);
    std::vector<VkWriteDescriptorSet> writes(count);
    for (uint32_t i = 0; i < count; ++i) {
        const BufferRange& r = ranges[i];
        if (!r.buffer || !r.buffer->handle())
            return Status::invalidFormat("bindBuffers: null buffer");
        Status st = checkStorageRange(ctx.info(), r.offset, r.range, r.buffer->size());
        if (!st.ok()) return Status(st.code(), std::string("bindBuffers: ") + st.message());
        infos[i] = {r.buffer->handle(), r.offset, r.range};
        writes[i] = {};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    if (count) vkUpdateDescriptorSets(ctx.device(), count, writes.data(), 0, nullptr);
    return Status::success();
}

// Draws one more set from the pool, or returns null when the kernel has no pool, the limit is
// reached or Vulkan refuses. Only successful draws are counted. Sets are not given back one by
// one; resetSets() returns them all.
VkDescriptorSet VulkanKernel::allocSet() {
    if (!ctx_ || !ctx_->device() || !pool_ || setsDrawn_ >= kPoolSets) return VK_NULL_HANDLE;
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = pool_;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &setLayout_;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(ctx_->device(), &ai, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    ++setsDrawn_;
    return set;
}

// Uses the default set, so after resetSets() it is refused until bindBuffers() has drawn and
// filled a new one.
Status VulkanKernel::dispatch(VkCommandBuffer cmd, uint32_t groupsX, uint32_t groupsY,
                              uint32_t groupsZ, const void* pushData, size_t pushSize) {
    return dispatchTo(cmd, set_, groupsX, groupsY, groupsZ, pushData, pushSize);
}

// Does all its checks before the first command is recorded, so a refused dispatch leaves the
// command buffer unchanged. The caller must have begun recording and must have filled the set.
Status VulkanKernel::dispatchTo(VkCommandBuffer cmd, VkDescriptorSet set, uint32_t groupsX,
                                uint32_t groupsY, uint32_t groupsZ, const void* pushData,
                                size_t pushSize) {
    if (!pipeline_ || !cmd || !set) return Status::invalidFormat("dispatch: bad args");
    Status st = checkDispatch(ctx_->info(), groupsX, groupsY, groupsZ);
    if (!st.ok()) return st;
    // Push data may be shorter than the declared range, in which case only the first pushSize
    // bytes are written. Vulkan wants that size to be a multiple of 4.
    const bool push = pushSize && pushData;
    if (push && pushSize > pushSize_)
        return Status::invalidFormat("dispatch: push data larger than the push range");
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelineLayout_, 0, 1, &set, 0,
                            nullptr);
    if (push)
        vkCmdPushConstants(cmd, pipelineLayout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, uint32_t(pushSize),
                           pushData);
    vkCmdDispatch(cmd, groupsX, groupsY, groupsZ);
    return Status::success();
}

// Returns all sets to the pool at once, including those callers got from allocSet(), whose handles
// become invalid. No submitted work may still be using them. The pipeline and the layouts stay
// usable.
void VulkanKernel::resetSets() {
    if (ctx_ && ctx_->device() && pool_) vkResetDescriptorPool(ctx_->device(), pool_, 0);
    set_ = VK_NULL_HANDLE;
    setsDrawn_ = 0;
}

// Needs the context to still have its device, so it must run before the context is torn down, and
// after the GPU has finished with the kernel. Destroying the pool also frees its sets. Clearing
// the handles makes a second call harmless and lets create() build the kernel anew.
void VulkanKernel::destroy() {
    if (!ctx_ || !ctx_->device()) return;
    VkDevice dev = ctx_->device();
    if (pool_) vkDestroyDescriptorPool(dev, pool_, nullptr);
    if (pipeline_) vkDestroyPipeline(dev, pipeline_, nullptr);
    if (pipelineLayout_) vkDestroyPipelineLayout(dev, pipelineLayout_, nullptr);
    if (setLayout_) vkDestroyDescriptorSetLayout(dev, setLayout_, nullptr);
    pool_ = VK_NULL_HANDLE;
    pipeline_ = VK_NULL_HANDLE;
    pipelineLayout_ = VK_NULL_HANDLE;
    setLayout_ = VK_NULL_HANDLE;
    set_ = VK_NULL_HANDLE;
    setsDrawn_ = 0;
}

}  // namespace qor::vulkan
