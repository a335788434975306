// Processor and graphics-card discovery from the kernel's text files.
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "listing_commands.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#include <vulkan/vulkan.h>
#endif

namespace qel {

namespace {

unsigned logicalProcessors() {
#ifdef _WIN32
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return unsigned(si.dwNumberOfProcessors);
#else
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 0 ? 0u : unsigned(n);
#endif
}

// First line of a small text file (at most cap - 1 bytes); false when it cannot be read.
bool readFirstLine(const std::string& path, char* buf, int cap) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    bool ok = std::fgets(buf, cap, f) != nullptr;
    std::fclose(f);
    return ok;
}

// The vendor of a PCI vendor file ("0x10de"), or null for an unknown or unreadable one.
const char* vendorName(const std::string& path) {
    char line[64];
    if (!readFirstLine(path, line, sizeof line)) return nullptr;
    // An empty line or one without a number reads as 0, which names no vendor.
    switch (std::strtoul(line, nullptr, 16)) {
        case 0x1002:
            return "AMD";
        case 0x10de:
            return "NVIDIA";
        case 0x8086:
            return "Intel";
        default:
            return nullptr;
    }
}

// The unsigned decimal number a file begins with; 0 when it is missing or holds none.
uint64_t readDecimal(const std::string& path) {
    char line[64];
    if (!readFirstLine(path, line, sizeof line)) return 0;
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    return std::strtoull(p, nullptr, 10);
}

}  // namespace

CpuInfo scanCpuInfo(const char* path) {
    CpuInfo info{"host", 0};
    if (FILE* f = std::fopen(path, "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "processor", 9) == 0) {
                ++info.count;
                continue;
            }
            if (std::strncmp(line, "model name", 10) != 0 || info.name != "host") continue;
            const char* colon = std::strchr(line, ':');
            if (!colon) continue;
            const char* text = colon + 1;
            while (*text == ' ' || *text == '\t') ++text;
            size_t n = std::strlen(text);
            while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) --n;
            if (n > 0) info.name.assign(text, n);
        }
        std::fclose(f);
    }
    if (info.count == 0) info.count = logicalProcessors();
    return info;
}

std::vector<SysGpu> scanDrm(const char* root) {
    std::vector<SysGpu> gpus;
    DIR* dir = opendir(root);
    if (!dir) return gpus;
    const std::string base = std::string(root) + "/";
    while (const dirent* e = readdir(dir)) {
        const char* name = e->d_name;
        if (std::strncmp(name, "card", 4) != 0 ||
            !std::isdigit(static_cast<unsigned char>(name[4])))
            continue;
        const std::string device = base + name + "/device/";
        const char* vendor = vendorName(device + "vendor");
        if (!vendor) continue;
        gpus.push_back(SysGpu{vendor, readDecimal(device + "mem_info_vram_total")});
    }
    closedir(dir);
    std::stable_sort(gpus.begin(), gpus.end(),
                     [](const SysGpu& a, const SysGpu& b) { return a.vram > b.vram; });
    return gpus;
}

void printKernelGpus(std::FILE* out, const std::vector<SysGpu>& gpus) {
    for (size_t i = 0; i < gpus.size(); ++i) {
        const SysGpu& g = gpus[i];
        const std::string mib = g.vram ? std::to_string(g.vram >> 20) : std::string();
        std::fprintf(out, "  gpu %zu: %s%s%s\n", i, g.vendor.c_str(), g.vram ? " vram=" : "",
                     mib.c_str());
    }
    if (gpus.empty()) std::fputs("  (no GPU found)\n", out);
}

std::vector<VulkanDev> scanVulkan() {
    std::vector<VulkanDev> devs;
#ifndef _WIN32
    // The loader is opened here rather than linked, so that qel starts without it.
    void* lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return devs;
    auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
    auto create =
        gipa ? reinterpret_cast<PFN_vkCreateInstance>(gipa(nullptr, "vkCreateInstance")) : nullptr;
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "qel ls devices";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    VkInstance inst = VK_NULL_HANDLE;
    if (create && create(&ici, nullptr, &inst) == VK_SUCCESS) {
        auto get = [&](const char* name) { return gipa(inst, name); };
        auto enumerate =
            reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get("vkEnumeratePhysicalDevices"));
        auto props = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
            get("vkGetPhysicalDeviceProperties"));
        auto memory = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
            get("vkGetPhysicalDeviceMemoryProperties"));
        auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(get("vkDestroyInstance"));
        uint32_t n = 0;
        std::vector<VkPhysicalDevice> handles;
        if (enumerate && props && memory && enumerate(inst, &n, nullptr) == VK_SUCCESS && n) {
            handles.resize(n);
            const VkResult r = enumerate(inst, &n, handles.data());
            if (r != VK_SUCCESS && r != VK_INCOMPLETE) n = 0;
            handles.resize(n);
        }
        for (VkPhysicalDevice h : handles) {
            VkPhysicalDeviceProperties p;
            props(h, &p);
            VkPhysicalDeviceMemoryProperties m;
            memory(h, &m);
            VulkanDev d;
            d.name = p.deviceName;
            d.type = uint32_t(p.deviceType);
            d.apiMajor = VK_API_VERSION_MAJOR(p.apiVersion);
            d.apiMinor = VK_API_VERSION_MINOR(p.apiVersion);
            for (uint32_t i = 0; i < m.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i)
                if (m.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
                    d.memory += m.memoryHeaps[i].size;
            devs.push_back(d);
        }
        if (destroy) destroy(inst, nullptr);
    }
    dlclose(lib);
#endif
    return devs;
}

void printVulkanDevices(std::FILE* out, const std::vector<VulkanDev>& devs) {
    static const char* const kTypes[] = {"other", "integrated GPU", "discrete GPU", "virtual GPU",
                                         "software (CPU)"};
    std::fputs("Vulkan devices:\n", out);
    for (size_t i = 0; i < devs.size(); ++i) {
        const VulkanDev& d = devs[i];
        std::fprintf(out, "  vulkan %zu: %s - %s api=%u.%u mem=%llu MiB\n", i, d.name.c_str(),
                     d.type < 5 ? kTypes[d.type] : kTypes[0], d.apiMajor, d.apiMinor,
                     static_cast<unsigned long long>(d.memory >> 20));
    }
    if (devs.empty()) std::fputs("  (none)\n", out);
}

}  // namespace qel
