// Shader modules.
#include "qor/vulkan/vulkan_shader.h"

#include "qor/vulkan/vulkan_context.h"

namespace qor::vulkan {

// Wraps the SPIR-V words in a module that the caller must release with destroyShaderModule. The
// output is left untouched when an argument is refused, and is null when Vulkan itself fails.
Status createShaderModule(VulkanContext& ctx, const uint32_t* spirv, size_t wordCount,
                          VkShaderModule* outModule) {
    if (!spirv || !outModule) return Status::invalidFormat("createShaderModule: null");
    if (!ctx.device() || wordCount == 0)
        return Status::invalidFormat("createShaderModule: no device or no code");
    VkShaderModuleCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan takes the size in bytes: 5 words give 20.
    ci.codeSize = wordCount * 4;
    ci.pCode = spirv;
    if (vkCreateShaderModule(ctx.device(), &ci, nullptr, outModule) != VK_SUCCESS) {
        *outModule = VK_NULL_HANDLE;
        return Status::ioError("vkCreateShaderModule failed");
    }
    return Status::success();
}

// Accepts a null module, so callers need no test of their own.
void destroyShaderModule(VulkanContext& ctx, VkShaderModule module) {
    if (module && ctx.device()) vkDestroyShaderModule(ctx.device(), module, nullptr);
}

}  // namespace qor::vulkan
