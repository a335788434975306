// Entry of the Vulkan tests. When the validation layer is requested (VK_INSTANCE_LAYERS), its
// reports go to a log file of this process, which the fixture reads after every test.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../common/vulkan_child.h"
#include "vk_test.h"

namespace qel::vktest {

namespace {

std::string gDir;
std::string gLogPath;
size_t gLogSeen = 0;

bool layerRequested() {
    const char* v = std::getenv("VK_INSTANCE_LAYERS");
    return v && std::strstr(v, "VK_LAYER_KHRONOS_validation");
}

// The loader unloads the driver and the layer when the last instance goes; kept mapped, their
// frames stay readable in sanitizer reports, and what they leave allocated at exit can be told
// apart from leaks of this code.
void keepDriverLoaded() {
    const char* icd = std::getenv("VK_ICD_FILENAMES");
    const std::string lib = icd ? qel::testing::icdLibrary(icd) : "";
    if (!lib.empty()) dlopen(lib.c_str(), RTLD_NOW | RTLD_NODELETE);
    if (layerRequested()) dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
}

void configureValidation() {
    if (!layerRequested()) return;
    char dir[] = "/tmp/qel-vk-XXXXXX";
    if (!mkdtemp(dir)) return;
    gDir = dir;
    gLogPath = gDir + "/validation.log";
    const std::string settings = std::string(dir) + "/vk_layer_settings.txt";
    std::ofstream f(settings);
    f << "khronos_validation.report_flags = error,warn\n"
      << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
      << "khronos_validation.log_filename = " << gLogPath << "\n";
    f.close();
    setenv("VK_LAYER_SETTINGS_PATH", settings.c_str(), 1);
}

}  // namespace

void removeScratch() {
    if (gDir.empty()) return;
    std::remove(gLogPath.c_str());
    std::remove((gDir + "/vk_layer_settings.txt").c_str());
    rmdir(gDir.c_str());
}

std::string takeValidationLog() {
    if (gLogPath.empty()) return {};
    std::ifstream f(gLogPath, std::ios::binary);
    if (!f) return {};
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string all = ss.str();
    if (all.size() <= gLogSeen) return {};
    std::string fresh = all.substr(gLogSeen);
    gLogSeen = all.size();
    return fresh;
}

bool validationActive() {
    uint32_t n = 0;
    if (vkEnumerateInstanceLayerProperties(&n, nullptr) != VK_SUCCESS) return false;
    std::vector<VkLayerProperties> layers(n);
    vkEnumerateInstanceLayerProperties(&n, layers.data());
    for (const VkLayerProperties& l : layers)
        if (std::strcmp(l.layerName, "VK_LAYER_KHRONOS_validation") == 0) return layerRequested();
    return false;
}

void VulkanTest::SetUp() {
    if (layerRequested()) {
        ASSERT_TRUE(validationActive()) << "validation layer requested but absent";
    }
    qor::Status st = ctx.init(qor::vulkan::VulkanContext::kAutoDevice);
    ASSERT_TRUE(st.ok()) << st.message();
}

void VulkanTest::TearDown() {
    ctx.destroy();
    const std::string log = takeValidationLog();
    EXPECT_TRUE(log.empty()) << "validation layer reported:\n" << log;
}

void makeBuffer(qor::vulkan::VulkanContext& ctx, qor::vulkan::VulkanBuffer& b, const void* data,
                size_t bytes) {
    ASSERT_TRUE(b.create(ctx, bytes < 4 ? 4 : bytes, true).ok());
    if (bytes) {
        ASSERT_TRUE(b.upload(data, bytes).ok());
    }
}

std::vector<float> readFloats(qor::vulkan::VulkanBuffer& b, size_t n) {
    std::vector<float> v(n);
    EXPECT_TRUE(b.download(v.data(), n * 4).ok());
    return v;
}

}  // namespace qel::vktest

// What the software driver and the validation layer leave allocated at exit.
extern "C" const char* __lsan_default_suppressions() {
    return qel::testing::vulkanDriverLeaks();
}

int main(int argc, char** argv) {
    qel::vktest::keepDriverLoaded();
    qel::vktest::configureValidation();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    qel::vktest::removeScratch();
    return rc;
}
