// Bare shader modules from SPIR-V words.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

#include "qor/base/status.h"

namespace qor::vulkan {

class VulkanContext;

Status createShaderModule(VulkanContext& ctx, const uint32_t* spirv, size_t wordCount,
                          VkShaderModule* outModule);
void destroyShaderModule(VulkanContext& ctx, VkShaderModule module);

}  // namespace qor::vulkan
