// Inspection commands: one listing command per plug-in kind (list, info, and probe or
// devices), the loaded plug-ins with their commands, the device listing, the model summary
// through a container-format plug-in (`info`) and the container header dump (`type`), which
// reads the file itself and loads no plug-in.
#include "listing_commands.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "model_files.h"
#include "qel/runtime_api.h"
#include "qor/container/qel2_format.h"
#include "qor/host/plugin_manager.h"
#include "qor/pkg/package_manager.h"

namespace qel {

namespace {

using ull = unsigned long long;

// Descriptor texts may be null; they print as empty.
const char* str(const char* s) {
    return s ? s : "";
}

bool is(const char* a, const char* b) {
    return a && std::strcmp(a, b) == 0;
}

qor::PluginManager& loadedPlugins() {
    qor::PluginManager& pm = qor::PluginManager::instance();
    pm.loadAll();
    return pm;
}

// The sub-command (argv[2]) and its operand (argv[3]); null when absent.
struct Args {
    const char* sub;
    const char* operand;
};

// Texts of one plug-in kind.
struct KindText {
    const char* word;    // in messages: "runtime"
    const char* header;  // list header: "RUNTIMES"
    const char* usage;   // general usage line
};

// "list" (or no sub-command) and "info <id>" of one kind; -1 for any other sub-command.
template <class D, class Row, class Info>
int listOrInfo(const KindText& t, const std::vector<const D*>& reg,
               const D* (qor::PluginManager::*find)(const char*) const, const Args& a, Row row,
               Info info) {
    if (!a.sub || is(a.sub, "list")) {
        std::printf("%s (%zu loaded):\n", t.header, reg.size());
        if (reg.empty()) std::fputs("  (none)\n", stdout);
        for (const D* d : reg)
            if (d) row(*d);
        return 0;
    }
    if (!is(a.sub, "info")) return -1;
    if (!a.operand) {
        std::fprintf(stderr, "usage: qel %s info <id>\n", t.word);
        return 2;
    }
    const D* d = (qor::PluginManager::instance().*find)(a.operand);
    if (!d) {
        std::fprintf(stderr, "qel: %s '%s' not found\n", t.word, a.operand);
        return 1;
    }
    info(*d);
    return 0;
}

int usage(const KindText& t) {
    std::fputs(t.usage, stderr);
    return 2;
}

// Id, name, ABI and capabilities: the info text shared by most kinds.
template <class D>
void printBasicInfo(const D& d) {
    std::printf("id: %s\nname: %s\nabi: %u\ncapabilities: 0x%llx\n", str(d.id), str(d.name),
                d.abi_version, ull(d.capabilities));
}

int runtimeCmd(const Args& a) {
    static const KindText t = {"runtime", "RUNTIMES", commandRow(Command::Runtime).usageEn};
    qor::PluginManager& pm = qor::PluginManager::instance();
    if (is(a.sub, "probe")) {
        if (!a.operand) {
            std::fputs("usage: qel runtime probe <model.qel>\n", stderr);
            return 2;
        }
        QELRuntimeProbe p;
        std::memset(&p, 0, sizeof p);
        const QELRuntimeDescriptor* d = pm.probeModel(a.operand, &p);
        if (!d) {
            std::fprintf(stderr, "runtime unavailable for %s\n", a.operand);
            return 1;
        }
        std::printf("runtime: %s\nconfidence: %d\narchitecture: %s\nbackend: %s\nreason: %s\n",
                    str(d->id), p.confidence, str(p.architecture), str(p.backend), str(p.reason));
        return 0;
    }
    int rc = listOrInfo(
        t, pm.runtimes(), &qor::PluginManager::findRuntime, a,
        [](const QELRuntimeDescriptor& d) {
            std::printf("  %-20s %-32s ABI %u caps=0x%llx\n", str(d.id), str(d.name), d.abi_version,
                        ull(d.capabilities));
        },
        printBasicInfo<QELRuntimeDescriptor>);
    return rc < 0 ? usage(t) : rc;
}

int backendDevices(const char* id) {
    if (!id) {
        std::fputs("usage: qel backend devices <id>\n", stderr);
        return 2;
    }
    const QELBackendDescriptor* d = qor::PluginManager::instance().findBackend(id);
    if (!d) {
        std::fprintf(stderr, "qel: backend '%s' not found\n", id);
        return 1;
    }
    if (!d->enumerate) {
        std::fprintf(stderr, "qel: backend '%s' cannot enumerate\n", id);
        return 1;
    }
    QELBackendDeviceList list = {0, 0, nullptr};
    int rc = d->enumerate(&list);
    if (rc != QEL_OK || list.count == 0) {
        std::fprintf(stderr, "qel: no devices (rc=%d)\n", rc);
        return 1;
    }
    const uint32_t cap = list.count;
    std::vector<QELBackendDeviceInfo> devs(cap);  // zero-filled
    list = {cap, cap, devs.data()};
    rc = d->enumerate(&list);
    if (rc != QEL_OK) {
        std::fprintf(stderr, "qel: enumerate failed (rc=%d)\n", rc);
        return 1;
    }
    const uint32_t n = list.count < cap ? list.count : cap;
    for (uint32_t i = 0; i < n; ++i) {
        const QELBackendDeviceInfo& v = devs[i];
        std::printf("%u: id=%s name=%s api=%u.%u memory=%llu caps=0x%llx\n", v.index, str(v.id),
                    str(v.name), v.api_major, v.api_minor, ull(v.memory), ull(v.capabilities));
    }
    return 0;
}

int backendCmd(const Args& a) {
    static const KindText t = {"backend", "BACKENDS", commandRow(Command::Backend).usageEn};
    if (is(a.sub, "devices")) return backendDevices(a.operand);
    int rc = listOrInfo(
        t, qor::PluginManager::instance().backends(), &qor::PluginManager::findBackend, a,
        [](const QELBackendDescriptor& d) {
            std::printf("  %-16s %-28s ABI %u v%s\n", str(d.id), str(d.name), d.abi_version,
                        d.version ? d.version : "?");
        },
        [](const QELBackendDescriptor& d) {
            std::printf("id: %s\nname: %s\nversion: %s\nabi: %u\ncapabilities: 0x%llx\n", str(d.id),
                        str(d.name), d.version ? d.version : "?", d.abi_version,
                        ull(d.capabilities));
        });
    return rc < 0 ? usage(t) : rc;
}

int executionCmd(const Args& a) {
    static const KindText t = {"execution", "EXECUTIONS", commandRow(Command::Execution).usageEn};
    int rc = listOrInfo(
        t, qor::PluginManager::instance().execs(), &qor::PluginManager::findExec, a,
        [](const QELExecutionDescriptor& d) {
            std::printf("  %-16s %-28s ABI %u caps=0x%llx\n", str(d.id), str(d.name), d.abi_version,
                        ull(d.capabilities));
        },
        printBasicInfo<QELExecutionDescriptor>);
    return rc < 0 ? usage(t) : rc;
}

int importerCmd(const Args& a) {
    static const KindText t = {"importer", "IMPORTERS", commandRow(Command::Importer).usageEn};
    qor::PluginManager& pm = qor::PluginManager::instance();
    if (is(a.sub, "probe")) {
        if (!a.operand) {
            std::fputs("usage: qel importer probe <path>\n", stderr);
            return 2;
        }
        QELProbeResult p;
        std::memset(&p, 0, sizeof p);
        const QELImporterDescriptor* d = pm.probePath(a.operand, &p);
        if (!d) {
            std::fprintf(stderr, "no importer for %s\n", a.operand);
            return 1;
        }
        std::printf("importer: %s\nconfidence: %d\nformat: %s\narchitecture: %s\nreason: %s\n",
                    str(d->id), p.confidence, str(p.format), str(p.architecture), str(p.reason));
        return 0;
    }
    int rc = listOrInfo(
        t, pm.importers(), &qor::PluginManager::findImporter, a,
        [](const QELImporterDescriptor& d) {
            std::printf("  %-10s %-34s caps=0x%llx ext=%s\n", str(d.id), str(d.name),
                        ull(d.capabilities), str(d.extensions));
        },
        [](const QELImporterDescriptor& d) {
            printBasicInfo(d);
            std::printf("extensions: %s\n", str(d.extensions));
        });
    return rc < 0 ? usage(t) : rc;
}

int trainerCmd(const Args& a) {
    static const KindText t = {"trainer", "TRAINERS", commandRow(Command::Trainer).usageEn};
    qor::PluginManager& pm = qor::PluginManager::instance();
    if (is(a.sub, "probe")) {
        if (!a.operand) {
            std::fputs("usage: qel trainer probe <model.qel>\n", stderr);
            return 2;
        }
        QELTrainerProbe p;
        std::memset(&p, 0, sizeof p);
        const QELTrainerDescriptor* d = pm.probeTrainer(a.operand, &p);
        if (!d) {
            std::fprintf(stderr, "no trainer for %s\n", a.operand);
            return 1;
        }
        std::printf("trainer: %s\nconfidence: %d\nkind: %s\nreason: %s\n", str(d->id), p.confidence,
                    str(p.kind), str(p.reason));
        return 0;
    }
    int rc = listOrInfo(
        t, pm.trainers(), &qor::PluginManager::findTrainer, a,
        [](const QELTrainerDescriptor& d) {
            std::printf("  %-10s %-44s ABI %u caps=0x%llx\n", str(d.id), str(d.name), d.abi_version,
                        ull(d.capabilities));
        },
        printBasicInfo<QELTrainerDescriptor>);
    return rc < 0 ? usage(t) : rc;
}

int tokenizerCmd(const Args& a) {
    static const KindText t = {"tokenizer", "TOKENIZERS", commandRow(Command::Tokenizer).usageEn};
    int rc = listOrInfo(
        t, qor::PluginManager::instance().tokenizers(), &qor::PluginManager::findTokenizer, a,
        [](const QELTokenizerDescriptor& d) {
            std::printf("  %-10s %-44s ABI %u caps=0x%llx format=%s\n", str(d.id), str(d.name),
                        d.abi_version, ull(d.capabilities), str(d.format));
        },
        [](const QELTokenizerDescriptor& d) {
            printBasicInfo(d);
            std::printf("format: %s\n", str(d.format));
        });
    return rc < 0 ? usage(t) : rc;
}

int samplerCmd(const Args& a) {
    static const KindText t = {"sampler", "SAMPLERS", commandRow(Command::Sampler).usageEn};
    int rc = listOrInfo(
        t, qor::PluginManager::instance().samplers(), &qor::PluginManager::findSampler, a,
        [](const QELSamplerDescriptor& d) {
            std::printf("  %-10s %-52s ABI %u caps=0x%llx\n", str(d.id), str(d.name), d.abi_version,
                        ull(d.capabilities));
        },
        printBasicInfo<QELSamplerDescriptor>);
    return rc < 0 ? usage(t) : rc;
}

void listPlugins(const qor::PluginManager& pm) {
    const std::vector<qor::LoadedPlugin>& ps = pm.plugins();
    const std::vector<uint64_t>& caps = pm.capabilities();
    std::printf("QEL plugins (%zu loaded):\n", ps.size());
    if (ps.empty()) std::fputs("  (none)\n", stdout);
    for (size_t i = 0; i < ps.size(); ++i) {
        const QELPluginDescriptor* d = ps[i].desc;
        if (!d) continue;
        std::printf("  %-16s v%u  ABI %u  caps=0x%llx  %s\n", str(d->name), d->plugin_version,
                    d->abi_version, ull(i < caps.size() ? caps[i] : 0), str(d->description));
        if (!d->commands) continue;
        for (uint32_t c = 0; c < d->command_count; ++c)
            std::printf("      command: %s - %s\n", str(d->commands[c].name),
                        str(d->commands[c].description));
    }
}

// The processor, then the devices of the back ends, else the cards of the kernel's tree, then
// the Vulkan devices with their type.
void listDevices() {
    qor::PluginManager& pm = loadedPlugins();
    std::fputs("CPUs:\n", stdout);
    CpuInfo cpu = scanCpuInfo("/proc/cpuinfo");
    std::printf("  cpu %u: %u logical cores - %s\n", 0u, cpu.count, cpu.name.c_str());
    std::fputs("GPUs:\n", stdout);

    unsigned gpu = 0;
    std::vector<QELBackendDeviceInfo> devs;
    for (const QELBackendDescriptor* d : pm.backends()) {
        if (!d || !d->enumerate || (d->capabilities & 1)) continue;
        QELBackendDeviceList list = {0, 0, nullptr};
        if (d->enumerate(&list) != QEL_OK || list.count == 0) continue;
        const uint32_t cap = list.count;
        devs.assign(cap, QELBackendDeviceInfo{});
        list = {cap, cap, devs.data()};
        if (d->enumerate(&list) != QEL_OK) continue;
        const uint32_t n = list.count < cap ? list.count : cap;
        for (uint32_t i = 0; i < n; ++i, ++gpu) {
            const QELBackendDeviceInfo& v = devs[i];
            std::printf("  gpu %u: backend=%s idx=%u name=%s mem=%llu api=%u.%u\n", gpu, str(d->id),
                        v.index, str(v.name), ull(v.memory), v.api_major, v.api_minor);
        }
    }
    if (gpu == 0) {
        std::fputs("GPUs (kernel /sys/class/drm):\n", stdout);
        printKernelGpus(stdout, scanDrm("/sys/class/drm"));
    }
    printVulkanDevices(stdout, scanVulkan());
    std::fputs("(indices above match -g <gpu index> and -cpu <cpu index>)\n", stdout);
}

// The section table of a container, printed only when it could be read whole.
void printSectionTable(const std::vector<qor::qel2::SectionEntry>& table) {
    if (table.empty()) return;
    std::fputs("  sections table:\n", stdout);
    const size_t count = table.size(), shown = count < 64 ? count : 64;
    for (size_t i = 0; i < shown; ++i)
        std::printf("    [%zu] type=%u flags=%u off=%llu size=%llu\n", i, table[i].type,
                    table[i].flags, ull(table[i].offset), ull(table[i].size));
    if (count > shown) std::printf("    ... (%zu more)\n", count - shown);
}

}  // namespace

int cmdListing(int argc, char** argv) {
    loadedPlugins();
    const Args a = {argc > 2 ? argv[2] : nullptr, argc > 3 ? argv[3] : nullptr};
    const char* w = argv[1];
    if (is(w, "runtime")) return runtimeCmd(a);
    if (is(w, "backend")) return backendCmd(a);
    if (is(w, "execution") || is(w, "executions")) return executionCmd(a);
    if (is(w, "importer") || is(w, "importers")) return importerCmd(a);
    if (is(w, "trainer") || is(w, "trainers")) return trainerCmd(a);
    if (is(w, "tokenizer") || is(w, "tokenizers")) return tokenizerCmd(a);
    return samplerCmd(a);
}

int cmdPlugins(int argc, char** argv) {
    qor::PluginManager& pm = loadedPlugins();
    const Args a = {argc > 2 ? argv[2] : nullptr, argc > 3 ? argv[3] : nullptr};
    if (!a.sub || is(a.sub, "list")) {
        listPlugins(pm);
        return 0;
    }
    if (is(a.sub, "ls")) {
        return qor::pkg::cmdInstalledLs(argc, argv);
    }
    if (!is(a.sub, "info")) {
        std::fputs(commandRow(Command::Plugins).usageEn, stderr);
        return 2;
    }
    if (!a.operand) {
        std::fputs("usage: qel plugin info <name>\n", stderr);
        return 2;
    }
    for (const qor::LoadedPlugin& p : pm.plugins()) {
        if (!p.desc || !is(p.desc->name, a.operand)) continue;
        std::printf("name: %s\nversion: %u\nabi: %u\ndescription: %s\npath: %s\n",
                    str(p.desc->name), p.desc->plugin_version, p.desc->abi_version,
                    str(p.desc->description), p.path.c_str());
        return 0;
    }
    std::fprintf(stderr, "qel: plugin '%s' not loaded\n", a.operand);
    return 1;
}

int cmdLs(int argc, char** argv) {
    const char* topic = argc > 2 ? argv[2] : nullptr;
    if (!topic || is(topic, "help") || isHelpWord(topic)) return showHelp(Command::Ls, argc, argv);
    if (is(topic, "plugins")) {
        return qor::pkg::cmdInstalledLs(argc, argv);
    }
    if (is(topic, "devices")) {
        listDevices();
        return 0;
    }
    std::fputs("usage: qel ls plugins | qel ls devices\n", stderr);
    return 2;
}

namespace {

// The file a command works on: -1 with `path` set, or the exit code after the help (0) or a
// usage or option error (2).
int fileOperand(Command cmd, int argc, char** argv, std::string& path) {
    ParsedLine line;
    if (!parseCommandLine(cmd, argc, argv, 2, ParseRules{}, line)) return 2;
    if (line.help) return showHelp(cmd, argc, argv);
    if (line.positional.empty()) {
        std::fputs(commandRow(cmd).usageEn, stderr);
        return 2;
    }
    path = line.positional[0];
    return -1;
}

}  // namespace

int cmdInfo(int argc, char** argv) {
    std::string operand;
    if (int rc = fileOperand(Command::Info, argc, argv, operand); rc >= 0) return rc;
    const char* path = operand.c_str();
    qor::PluginManager& pm = loadedPlugins();
    if (saidNoPlugins("info")) return 1;
    const QELFormatDescriptor* fmt = pm.findFormat("qel2");
    if (!fmt) {
        std::fputs("qel info: qel2 format plugin not available (qel plugins)\n", stderr);
        return 1;
    }
    void* handle = nullptr;
    int rc = fmt->open(path, &handle);
    if (rc != QEL_OK) {
        if (saidForeignModel("info", path)) return 1;
        // The plug-in's own reason, when it gives one.
        char detail[256] = {};
        if (fmt->open_error) {
            const char* why = fmt->open_error();
            if (why) std::snprintf(detail, sizeof detail, "%s", why);
        }
        std::fprintf(stderr, "qel info: cannot open %s%s%s\n", path, detail[0] ? ": " : "", detail);
        return 1;
    }

    // The records are zero-filled host buffers; summary and tensor_info are optional entries.
    union {
        QELFormatSummary s;
        unsigned char bytes[32];
    } sum;
    std::memset(&sum, 0, sizeof sum);
    if (fmt->summary) fmt->summary(handle, &sum.s);
    std::printf("QEL model: %s\n", path);
    std::printf("  version %u | sections %u | tensors %u | size %llu bytes\n", sum.s.version,
                sum.s.sections, sum.s.tensors, ull(sum.s.size));
    const uint32_t shown = sum.s.tensors < 8 ? sum.s.tensors : 8;
    for (uint32_t i = 0; i < shown; ++i) {
        QELFormatTensorInfo t;
        std::memset(&t, 0, sizeof t);
        if (fmt->tensor_info) fmt->tensor_info(handle, i, &t);
        std::printf("  tensor[%u] %s dtype=%u ndim=%u size=%llu\n", i, t.name ? t.name : "?",
                    unsigned(t.dtype), unsigned(t.ndim), ull(t.size));
    }
    if (sum.s.tensors > 8) std::printf("  ... (%u tensors total)\n", sum.s.tensors);
    fmt->close(handle);

    QELRuntimeProbe probe;
    std::memset(&probe, 0, sizeof probe);
    if (const QELRuntimeDescriptor* rt = pm.probeModel(path, &probe))
        std::printf("  runtime: %s (conf %d, arch %s)\n", str(rt->id), probe.confidence,
                    str(probe.architecture));
    return 0;
}

int cmdType(int argc, char** argv) {
    std::string operand;
    if (int rc = fileOperand(Command::Type, argc, argv, operand); rc >= 0) return rc;
    const char* path = operand.c_str();
    qor::qel2::Header h;
    std::vector<qor::qel2::SectionEntry> table;
    switch (qor::qel2::peekContainer(path, &h, &table)) {
        case qor::qel2::PeekStatus::CannotOpen:
            std::fprintf(stderr, "qel type: cannot open %s\n", path);
            return 1;
        case qor::qel2::PeekStatus::Short:
            std::fprintf(stderr, "qel type: %s is not a complete QEL2 header\n", path);
            return 1;
        case qor::qel2::PeekStatus::BadMagic:
            std::fprintf(stderr, "qel type: %s is not a QEL file (bad magic)\n", path);
            return 1;
        case qor::qel2::PeekStatus::Ok:
            break;
    }
    const uint32_t kind = qor::qel2::headerKind(h);
    std::printf("file: %s\n", path);
    std::printf("  kind: %s (code %u)\n", qor::qel2::containerKindLabel(kind), kind);
    std::printf("  format: QEL2 v%u endian=%s\n", h.version,
                h.endian == qor::qel2::kEndianLE ? "le" : "be?");
    if (kind <= qor::qel2::kFkModel) {
        std::printf("  modelType: %u | sections %u | tensors %u\n", h.modelType, h.sectionCount,
                    h.tensorCount);
        if (h.hiddenSize || h.layerCount)
            std::printf("  hidden %llu | layers %u | vocab %u\n", ull(h.hiddenSize), h.layerCount,
                        h.vocabSize);
    } else if (kind == qor::qel2::kFkApp) {
        std::printf("  app sections %u (AppManifest/AppPayload/AppIndex)\n", h.sectionCount);
    } else {
        std::printf("  sections %u | tensors %u (non-model payloads may differ)\n", h.sectionCount,
                    h.tensorCount);
    }
    printSectionTable(table);
    std::fputs("  (authoritative type copy lives in META: container.kind / container.version)\n",
               stdout);
    return 0;
}

}  // namespace qel
