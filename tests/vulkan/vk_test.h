// Test support for the Vulkan layer: a fixture that owns a context on the pinned device and
// fails the test when the validation layer reported anything during it, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qor/vulkan/vulkan_buffer.h"
#include "qor/vulkan/vulkan_context.h"

namespace qel::vktest {

// What the validation layer has logged in this process since the last call.
std::string takeValidationLog();
// Removes the process's scratch files.
void removeScratch();
// Whether the validation layer is loaded into instances of this process.
bool validationActive();

class VulkanTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    qor::vulkan::VulkanContext ctx;
};

// Seeded values in [-1, 1).
inline std::vector<float> randomFloats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// A host-visible buffer holding `data` (at least 4 bytes).
void makeBuffer(qor::vulkan::VulkanContext& ctx, qor::vulkan::VulkanBuffer& b, const void* data,
                size_t bytes);
template <class T>
void makeBuffer(qor::vulkan::VulkanContext& ctx, qor::vulkan::VulkanBuffer& b,
                const std::vector<T>& v) {
    makeBuffer(ctx, b, v.data(), v.size() * sizeof(T));
}
std::vector<float> readFloats(qor::vulkan::VulkanBuffer& b, size_t n);

}  // namespace qel::vktest
