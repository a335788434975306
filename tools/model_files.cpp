// Recognising the model files qel converts but does not run, by their first bytes.
#include "model_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "qor/base/text.h"
#include "qor/host/plugin_manager.h"

namespace qel {

namespace {

uint64_t le(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

const char* foreignModelKind(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return nullptr;
    if (S_ISDIR(st.st_mode)) {
        struct stat cfg;
        return stat((path + "/config.json").c_str(), &cfg) == 0 ? "a Hugging Face model directory"
                                                                : nullptr;
    }
    if (!S_ISREG(st.st_mode)) return nullptr;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    unsigned char b[96] = {};
    const size_t n = std::fread(b, 1, sizeof b, f);
    std::fclose(f);
    if (n >= 4 && std::memcmp(b, "GGUF", 4) == 0) return "a GGUF file";
    // safetensors: a little-endian header length, then the JSON header.
    if (n >= 9 && b[8] == '{' && le(b, 8) + 8 <= uint64_t(st.st_size)) return "a safetensors file";
    // torch.save: a zip whose first entry is the pickle, or the older bare pickle with its magic
    // number first.
    if (n >= 30 && std::memcmp(b, "PK\x03\x04", 4) == 0) {
        const size_t nameLen = size_t(le(b + 26, 2));
        const std::string name(reinterpret_cast<const char*>(b) + 30, std::min(nameLen, n - 30));
        if (qor::endsWith(name, "data.pkl")) return "a PyTorch checkpoint";
    }
    static const unsigned char kLegacy[] = {0x80, 0x02, 0x8a, 0x0a, 0x6c, 0xfc, 0x9c, 0x46};
    if (n >= sizeof kLegacy && std::memcmp(b, kLegacy, sizeof kLegacy) == 0)
        return "a PyTorch checkpoint";
    return nullptr;
}

bool saidForeignModel(const char* cmd, const std::string& path) {
    const char* kind = foreignModelKind(path);
    if (!kind) return false;
    const std::string p = qor::printable(path);
    std::fprintf(
        stderr, "qel %s: %s is %s, not a qel model: convert it first with qel convert %s OUT.qel\n",
        cmd, p.c_str(), kind, p.c_str());
    return true;
}

bool saidNoPlugins(const char* cmd) {
    qor::PluginManager& pm = qor::PluginManager::instance();
    if (!pm.plugins().empty()) return false;
    std::string where;
    for (const std::string& d :
         qor::PluginManager::candidateDirs(qor::PluginManager::executableDir()))
        where += (where.empty() ? "" : ", ") + qor::printable(d);
    std::fprintf(stderr,
                 "qel %s: no plug-ins found (looked in %s): keep the plugins directory beside "
                 "qel, or name it in QEL_PLUGIN_PATH\n",
                 cmd, where.empty() ? "no directory" : where.c_str());
    return true;
}

}  // namespace qel
