// The environment of a child process that opens a Vulkan driver. The loader unloads the driver
// (and a layer) when its instance goes, and what they keep in their own globals then shows at exit
// as leaks of an unknown module, which no suppression can tell from leaks of our code. Under the
// address sanitizer the child therefore gets the driver preloaded (after the sanitizer's runtime,
// which must come first) so that it stays mapped, and the leak checker leaves out what the driver,
// its LLVM and the validation layer hold; leaks of qel and its plug-ins are still reported.
#pragma once

#include <link.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "temp_dir.h"

namespace qel::testing {

// What the software driver and the validation layer leave allocated at exit.
inline const char* vulkanDriverLeaks() {
    return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libVkLayer_khronos_validation.so\n";
}

// The driver library an ICD file names ("library_path"), or "" when it names none.
inline std::string icdLibrary(const std::string& icd) {
    std::ifstream f(icd);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string json = ss.str();
    const size_t key = json.find("\"library_path\"");
    if (key == std::string::npos) return "";
    const size_t open = json.find('"', json.find(':', key));
    const size_t close = open == std::string::npos ? open : json.find('"', open + 1);
    return close == std::string::npos ? "" : json.substr(open + 1, close - open - 1);
}

// The path of the sanitizer runtime this process runs with, or "" without one.
inline std::string sanitizerRuntime() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.find("/libasan.so") == std::string::npos) return 0;
            *static_cast<std::string*>(out) = name;
            return 1;
        },
        &found);
    return found;
}

// Sets in `env` the driver of `icd` (and the validation layer when `layer`) for the child, with
// what a sanitizer build needs to check the child's own leaks.
inline void useVulkanDriver(std::map<std::string, std::optional<std::string>>& env,
                            const std::string& icd, bool layer = false) {
    env["VK_ICD_FILENAMES"] = icd;
    const std::string runtime = sanitizerRuntime();
    if (runtime.empty()) return;
    std::string preload = runtime;
    const std::string driver = icdLibrary(icd);
    if (!driver.empty()) preload += ":" + driver;
    if (layer) preload += ":libVkLayer_khronos_validation.so";
    env["LD_PRELOAD"] = preload;
    static TempDir dir;
    static const std::string file = [] {
        const std::string f = dir.file("vulkan_driver.supp");
        std::ofstream(f) << vulkanDriverLeaks();
        return f;
    }();
    env["LSAN_OPTIONS"] = "suppressions=" + file;
}

}  // namespace qel::testing
