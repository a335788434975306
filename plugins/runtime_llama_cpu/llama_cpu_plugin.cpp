// The Llama-family CPU runtime plug-in: its tables, probe and create; a handle holds one
// session (qor/llama/llama_session.h) that every entry point continues.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../runtime_common/entry_points.h"
#include "qel/runtime_api_v2.h"
#include "qor/container/arch_table.h"
#include "qor/kernels/ops.h"
#include "qor/llama/llama_session.h"
#include "qor/llama/model_check.h"

namespace {

struct LlamaHandle : QELRuntimeHandle {
    qor::LlamaSession s;
};

struct LlamaEdge {
    static constexpr const char* kReportPrefix = "llama-cpu: ";
    static constexpr uint32_t kMinOptionsSize = sizeof(QELSessionOptions);
    // The first revision's generate is greedy.
    static qor::session::Options plainGenerate() {
        qor::session::Options greedy;
        greedy.temperature = 0.0f;
        greedy.maxTokens = 256;
        return greedy;
    }
};

using Entries = qel_edge::Entries<LlamaEdge>;

#ifdef __linux__
// The first number in a file (a /proc or /sys value), with its unit suffix "kB" applied.
bool readNumber(const char* path, const char* key, uint64_t& value) {
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char line[256];
    bool found = false;
    const size_t keyLen = key ? std::strlen(key) : 0;
    while (!found && std::fgets(line, sizeof line, f)) {
        if (key && std::strncmp(line, key, keyLen) != 0) continue;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(line + keyLen, &end, 10);
        if (end == line + keyLen) break;  // "max" or no number
        value = v;
        while (*end == ' ') ++end;
        if (std::strncmp(end, "kB", 2) == 0) value *= 1024;
        found = true;
    }
    std::fclose(f);
    return found;
}

// What the control group of this process still allows, when it sets a limit.
bool cgroupRoom(uint64_t& room) {
    std::string dir = "/sys/fs/cgroup";
    if (FILE* f = std::fopen("/proc/self/cgroup", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "0::", 3) != 0) continue;
            std::string p = line + 3;
            while (!p.empty() && (p.back() == '\n' || p.back() == '/')) p.pop_back();
            dir += p;
        }
        std::fclose(f);
    }
    uint64_t limit = 0, used = 0;
    if (readNumber((dir + "/memory.max").c_str(), nullptr, limit) &&
        readNumber((dir + "/memory.current").c_str(), nullptr, used)) {
        room = limit > used ? limit - used : 0;
        return true;
    }
    if (readNumber("/sys/fs/cgroup/memory/memory.limit_in_bytes", nullptr, limit) &&
        readNumber("/sys/fs/cgroup/memory/memory.usage_in_bytes", nullptr, used) &&
        limit < (1ull << 60)) {
        room = limit > used ? limit - used : 0;
        return true;
    }
    return false;
}
#endif

// Memory a new allocation can take without the system running out: the smaller of what the
// kernel reports available and what the control group leaves; 0 when unknown.
uint64_t availableMemory() {
    uint64_t avail = 0;
#ifdef __linux__
    if (!readNumber("/proc/meminfo", "MemAvailable:", avail)) return 0;
    uint64_t room = 0;
    if (cgroupRoom(room) && room < avail) avail = room;
#endif
    return avail;
}

// Containers of a Llama-shaped family (or of none stated) whose settings and matrices agree;
// any other container is refused, with the reason when the architecture is one of ours.
int llamaProbe(const char* path, QELRuntimeProbe* probe) {
    if (!probe || !qel_edge::probeStart(path, probe, "cpu")) return QEL_OK;
    qor::QELLoader loader;
    if (!loader.open(path).ok()) {
        // A file the reader refuses is taken, so that create reports the reader's reason.
        probe->confidence = 40;
        probe->architecture = "any";
        probe->reason = ".qel file the reader refuses";
        return QEL_OK;
    }
    thread_local std::string arch, reason;
    const qor::ArchRow* row = qor::archOf(loader, &arch);
    if (!arch.empty() && (!row || row->runtime != qor::ArchRuntime::Llama)) return QEL_OK;
    probe->architecture = arch.c_str();
    const qor::Status st = qor::checkLlamaModel(loader);
    if (!st.ok()) {
        reason = st.message();
        probe->reason = reason.c_str();
        return QEL_OK;
    }
    probe->confidence = 40;
    probe->reason = "Llama-family model, cpu runtime";
    return QEL_OK;
}

// Of the create hint the context length, the cache type and the thread count are read.
int llamaCreate(const char* path, const char* hint, QELRuntimeHandle** handle, char* err,
                size_t errSize) {
    return qel_edge::create<LlamaHandle>(
        path, hint, handle, err, errSize,
        [](LlamaHandle& h, const char* p, const qel_edge::CreateHint& ch, std::string& why) {
            if (!qor::ops::cpuSupportsKernels(&why)) return false;
            qor::LlamaOpenOptions o;
            o.ctx = ch.ctx;
            o.memoryRoom = availableMemory();
            o.threads = qel_edge::threadsOf(ch);
            if (!qor::openLlamaSession(h.s, p, o, qel_edge::notice, why)) return false;
            h.session = h.s.session.get();
            return true;
        });
}

const QELPluginDescriptor kDescriptor = {
    1, 1, "runtime-llama-cpu", "Real llama-family CPU runtime (TinyLlama)", nullptr, 0};

const QELRuntimeDescriptor kRuntime = Entries::runtimeV1<llamaProbe, llamaCreate>(
    "llama-cpu", "Llama family CPU runtime (real)", 0xE1);
const QELRuntimeDescriptorV2 kRuntimeV2 = Entries::runtimeV2<llamaProbe, llamaCreate>(
    "llama-cpu", "Llama family CPU runtime (real, v2 chat)");
const QELRuntimeDescriptorV2S kRuntimeV2S = Entries::runtimeV2S("llama-cpu");

}  // namespace

QEL_RUNTIME_PLUGIN_EXPORTS(kDescriptor, kRuntime, kRuntimeV2, kRuntimeV2S)
