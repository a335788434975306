/*
 * Loads native plug-ins and answers lookups for the descriptors they offer. loadAll picks the
 * directories, scanDir sorts the library names in each, and loadPlugin opens a library, checks its
 * version and files its descriptors into one registry per kind. The find, probe and command
 * methods work from what was loaded, so they come up empty until loadAll has run. The registries
 * hold pointers to memory the plug-ins hand out, so a descriptor must not be used after shutdown
 * has closed the libraries. Load order matters throughout, because the earlier descriptor wins
 * when several match equally well.
 */
#include "qor/host/plugin_manager.h"
#include "qor/base/text.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor/base/compat.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qor {

namespace {

// Counts calls to hostLog, not line breaks: a message of two lines adds 1, and so does a null one.
uint64_t gLogLines = 0;

void hostLog(int /*level*/, const char* msg) {
    std::fprintf(stderr, "[qel plugin] %s\n", msg ? msg : "");
    ++gLogLines;
}
// Memory from here must go back through hostFree, so that allocation and release use the host's
// heap even when a plug-in links its own C runtime.
void* hostAlloc(size_t size) {
    return std::malloc(size);
}
void hostFree(void* ptr) {
    std::free(ptr);
}

// Static storage, because plug-ins get this address in their init call and may keep it. The
// initialisers are positional and must follow the field order of QELHostAPI.
const QELHostAPI kHostAPI = {1, hostLog, hostAlloc, hostFree};

#ifdef _WIN32
constexpr const char* kLibSuffix = ".dll";
#else
constexpr const char* kLibSuffix = ".so";
#endif

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* loaderError() {
    // dlerror clears the error it reports, so it is called once and its result kept; a second call
    // could return null.
    const char* e = dlerror();
    return e ? e : "unknown loader error";
}

// Fetches one kind's table and registers the entries that pass the kind's rule.
template <class D, class Rule>
void registerTable(void* handle, const std::string& path, const char* getter, const char* word,
                   Rule rule, std::vector<const D*>& registry) {
    using Getter = const void* (*)(uint32_t*);
    void* sym = dlsym(handle, getter);
    // A missing getter is no error: the plug-in simply offers nothing of this kind.
    if (!sym) return;
    // Starts at zero, so a getter that leaves the count alone registers nothing.
    uint32_t count = 0;
    const void* table = reinterpret_cast<Getter>(sym)(&count);
    for (uint32_t i = 0; i < count; ++i) {
        // Entries lie back to back at the kind's fixed size, whatever struct_size says.
        const D* d = table ? reinterpret_cast<const D*>(static_cast<const uint8_t*>(table) +
                                                        size_t(i) * sizeof(D))
                           : nullptr;
        // The pointer is stored, not a copy, so the plug-in's table must stay in place as long as
        // its library is loaded. One bad entry is reported and skipped without losing the ones
        // after it.
        if (d && rule(*d)) {
            registry.push_back(d);
            continue;
        }
        std::fprintf(stderr, "[qel %s] %s: bad descriptor #%u - skipped\n", word, path.c_str(), i);
        if (!table) break;  // nothing can be read through a NULL table
    }
}

template <class D>
const D* findById(const std::vector<const D*>& reg, const char* id) {
    // A null id finds nothing. If two plug-ins use the same id, the one loaded first is returned.
    if (!id) return nullptr;
    for (const D* d : reg)
        if (d->id && std::strcmp(d->id, id) == 0) return d;
    return nullptr;
}

template <class D>
const D* findAllBits(const std::vector<const D*>& reg, uint64_t mask) {
    // Each bit of the mask must be present: mask 0b101 matches 0b111 but not 0b100. The test
    // against 0 matters for an empty mask, which would otherwise also match descriptors that
    // declare no capabilities.
    for (const D* d : reg)
        if (d->capabilities != 0 && (d->capabilities & mask) == mask) return d;
    return nullptr;
}

// Highest confidence of at least 1 wins; the first loaded wins a tie.
template <class D, class Answer>
const D* probeBest(const std::vector<const D*>& reg, const char* path, Answer* out) {
    int32_t best = 0;
    const D* winner = nullptr;
    for (const D* d : reg) {
        if (!d->probe) continue;
        Answer a;
        // Zeroed before each probe, so a plug-in that returns QEL_OK without filling in the answer
        // counts as confidence 0 and is passed over.
        std::memset(&a, 0, sizeof a);
        // An equal confidence does not displace the holder: with answers 40, 70 and 70 the second
        // descriptor wins.
        if (d->probe(path, &a) != QEL_OK || a.confidence < 1 || a.confidence <= best) continue;
        best = a.confidence;
        winner = d;
        // Written when a descriptor takes the lead, so out keeps its old content if none claims
        // the path.
        if (out) *out = a;
    }
    return winner;
}

}  // namespace

const QELHostAPI* hostAPI() {
    return &kHostAPI;
}

uint64_t pluginLogLines() {
    return gLogLines;
}

PluginManager& PluginManager::instance() {
    // Built on the first call and destroyed at process exit, when the destructor closes the
    // libraries.
    static PluginManager mgr;
    return mgr;
}

PluginManager::~PluginManager() {
    // After an explicit shutdown this second call finds empty lists and closes nothing twice.
    shutdown();
}

std::string PluginManager::executableDir() {
#ifdef _WIN32
    char buf[4096];
    DWORD n = GetModuleFileNameA(nullptr, buf, 4095);
    if (n == 0) return "";
    std::string p(buf, n);
    size_t cut = p.find_last_of("\\/");
#else
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string p(buf, size_t(n));
    size_t cut = p.rfind('/');
#endif
    if (cut == std::string::npos) return "";
    // Keeps the trailing separator, because candidateDirs appends "plugins" directly:
    // /opt/qel/bin/qel gives /opt/qel/bin/.
    return p.substr(0, cut + 1);
}

namespace {

// The directories of the plug-in path variable, as written.
std::vector<std::string> pathDirs() {
    std::vector<std::string> dirs;
    const char* env = std::getenv("QEL_PLUGIN_PATH");
    if (!env) return dirs;
    std::string cur;
    for (const char* p = env;; ++p) {
        // The terminator is handled like a separator, so the last directory is stored too before
        // the loop ends. Empty pieces are dropped: "a::b;" gives a and b.
        if (*p == ':' || *p == ';' || *p == '\0') {
            if (!cur.empty()) dirs.push_back(cur);
            cur.clear();
            if (!*p) break;
        } else {
            cur += *p;
        }
    }
    return dirs;
}

}  // namespace

// Directories from the variable replace the one beside the binary, while those under the home
// directory are added in either case. The variable's come first, which pluginDirs relies on.
std::vector<std::string> PluginManager::candidateDirs(const std::string& exeDir) {
    std::vector<std::string> dirs = pathDirs();
    // Never a directory relative to where the user stands: running qel inside a downloaded
    // folder must not load native code that happens to lie in its plugins subdirectory.
    if (dirs.empty() && !exeDir.empty()) dirs.push_back(exeDir + "plugins");
    const char* home = std::getenv("HOME");
    if (!home) home = std::getenv("USERPROFILE");
    if (home) {
        std::string h = home;
        for (const char* sub : {"/.local/lib/qel/plugins", "/.qel/plugin"}) dirs.push_back(h + sub);
    }
    return dirs;
}

std::vector<std::string> PluginManager::pluginDirs(const std::string& exeDir) {
    // The plug-in path's directories are taken as written; the others only when they exist.
    const size_t given = pathDirs().size();
    const std::vector<std::string> all = candidateDirs(exeDir);
    std::vector<std::string> dirs;
    // The first `given` entries of candidateDirs are the variable's own, so the index alone tells
    // which ones skip the existence check. With the variable unset, given is 0 and each directory
    // is checked.
    for (size_t i = 0; i < all.size(); ++i)
        if (i < given || isDirectory(all[i])) dirs.push_back(all[i]);
    return dirs;
}

void PluginManager::loadAll() {
    static bool warned = false;
    // Tested before loaded_, so a call after a finished load prints the notice, once per process,
    // and changes nothing.
    if (frozen_) {
        if (!warned) {
            std::fprintf(stderr, "[qel plugin] registries frozen: plugin load ignored\n");
            warned = true;
        }
        return;
    }
    if (loaded_) return;
    // Set before scanning, so a call that arrives while plug-ins are still loading returns at the
    // check above instead of scanning again.
    loaded_ = true;
    for (const std::string& d : pluginDirs(executableDir())) scanDir(d);
    frozen_ = true;
}

void PluginManager::scanDir(const std::string& dir) {
    if (!isDirectory(dir)) return;
    DIR* dp = opendir(dir.c_str());
    if (!dp) return;
    std::vector<std::string> paths;
    while (struct dirent* e = readdir(dp)) {
        std::string name = e->d_name;
        // The suffix must end the name: libqel_x.so is taken on Linux, libqel_x.so.1 is not.
        if (endsWith(name, kLibSuffix) && (startsWith(name, "libqel_") || startsWith(name, "qel_")))
            paths.push_back(dir + "/" + name);
    }
    closedir(dp);
    // readdir promises no order. Sorting makes load order, and with it the winner among equal
    // matches, the same on each run.
    std::sort(paths.begin(), paths.end());
    for (const std::string& p : paths) loadPlugin(p);
}

void PluginManager::loadPlugin(const std::string& path) {
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call. RTLD_LOCAL keeps
    // a library's symbols out of the lookups of others, which matters because the plug-ins export
    // the same entry point names.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "[qel plugin] load failed: %s: %s\n", path.c_str(), loaderError());
        return;
    }
    void* initSym = dlsym(h, "qel_plugin_init");
    if (!initSym) {
        std::fprintf(stderr, "[qel plugin] %s: no %s symbol\n", path.c_str(), "qel_plugin_init");
        dlclose(h);
        return;
    }
    // Init has to run before the version check, since the version is in the descriptor it returns.
    // A null descriptor is reported as version 0.
    const QELPluginDescriptor* desc = reinterpret_cast<QELPluginInitFn>(initSym)(&kHostAPI);
    if (!desc || desc->abi_version != 1) {
        std::fprintf(stderr, "[qel plugin] %s: ABI mismatch (want %u, got %u) - skipped\n",
                     path.c_str(), 1u, desc ? desc->abi_version : 0u);
        // Nothing has been registered yet at this point, so closing the library leaves no pointer
        // into it behind.
        dlclose(h);
        return;
    }
    void* capSym = dlsym(h, "qel_plugin_capabilities");
    // A plug-in without the function still gets a 0, so that caps_[i] belongs to plugins_[i].
    caps_.push_back(capSym ? reinterpret_cast<QELPluginCapabilitiesFn>(capSym)() : 0);
    plugins_.push_back(LoadedPlugin{h, path, desc});

    // In this and the calls below, the rule names the version its kind must carry and the
    // functions that must not be null. Callers may rely on those functions after a lookup; any
    // other pointer in a descriptor still needs a check before use.
    registerTable(
        h, path, "qel_plugin_runtimes_v2", "runtime-v2",
        [](const QELRuntimeDescriptorV2& d) {
            return d.abi_version == 3 && d.chat_turn && d.reset;
        },
        runtimesV2_);
    // The one rule that also tests struct_size. That field just admits or rejects an entry; the
    // step to the next one remains sizeof the type.
    registerTable(
        h, path, "qel_plugin_runtimes_v2s", "runtime-v2s",
        [](const QELRuntimeDescriptorV2S& d) {
            return d.abi_version == 1 && d.struct_size >= 24 && d.chat_turn_stream;
        },
        runtimesV2S_);
    registerTable(
        h, path, "qel_plugin_executions", "exec",
        [](const QELExecutionDescriptor& d) { return d.abi_version == 1 && d.alloc && d.upload; },
        execs_);
    registerTable(
        h, path, "qel_plugin_format", "format",
        [](const QELFormatDescriptor& d) { return d.abi_version == 1 && d.open && d.close; },
        formats_);
    registerTable(
        h, path, "qel_plugin_tokenizers", "tokenizer",
        [](const QELTokenizerDescriptor& d) {
            return d.abi_version == 1 && d.create && d.encode && d.decode;
        },
        tokenizers_);
    registerTable(
        h, path, "qel_plugin_samplers", "sampler",
        [](const QELSamplerDescriptor& d) { return d.abi_version == 1 && d.entry0 && d.entry2; },
        samplers_);
    registerTable(
        h, path, "qel_plugin_trainers", "trainer",
        [](const QELTrainerDescriptor& d) { return d.abi_version == 1 && d.probe && d.tune; },
        trainers_);
    registerTable(
        h, path, "qel_plugin_backends", "backend",
        [](const QELBackendDescriptor& d) { return d.abi_version == 1 && d.create && d.destroy; },
        backends_);
    registerTable(
        h, path, "qel_plugin_runtimes", "runtime",
        [](const QELRuntimeDescriptor& d) { return d.abi_version == 1 && d.probe && d.create; },
        runtimes_);
    registerTable(
        h, path, "qel_plugin_importers", "importer",
        [](const QELImporterDescriptor& d) { return d.abi_version == 1 && d.probe; }, importers_);
}

// Clearing the registries drops pointers without following them, so it can come after the
// libraries are closed. loaded_ and frozen_ stay set, so a later loadAll does not fill the
// registries again.
void PluginManager::shutdown() {
    for (LoadedPlugin& p : plugins_) {
        if (p.handle) dlclose(p.handle);
        p.handle = nullptr;
        p.desc = nullptr;
    }
    plugins_.clear();
    importers_.clear();
    runtimes_.clear();
    runtimesV2_.clear();
    runtimesV2S_.clear();
    backends_.clear();
    execs_.clear();
    formats_.clear();
    tokenizers_.clear();
    samplers_.clear();
    trainers_.clear();
    caps_.clear();
}

// The three generations of runtimes have separate registries: an id found here may be missing from
// runtimesV2_ or runtimesV2S_, and the other way round.
const QELRuntimeDescriptor* PluginManager::findRuntime(const char* id) const {
    return findById(runtimes_, id);
}
const QELRuntimeDescriptorV2* PluginManager::findRuntimeV2(const char* id) const {
    return findById(runtimesV2_, id);
}
const QELRuntimeDescriptorV2S* PluginManager::findRuntimeV2S(const char* id) const {
    return findById(runtimesV2S_, id);
}
const QELImporterDescriptor* PluginManager::findImporter(const char* id) const {
    return findById(importers_, id);
}
const QELTrainerDescriptor* PluginManager::findTrainer(const char* id) const {
    return findById(trainers_, id);
}
const QELTokenizerDescriptor* PluginManager::findTokenizer(const char* id) const {
    return findById(tokenizers_, id);
}
const QELSamplerDescriptor* PluginManager::findSampler(const char* id) const {
    return findById(samplers_, id);
}
const QELExecutionDescriptor* PluginManager::findExec(const char* id) const {
    return findById(execs_, id);
}
const QELFormatDescriptor* PluginManager::findFormat(const char* id) const {
    return findById(formats_, id);
}
const QELBackendDescriptor* PluginManager::findBackend(const char* id) const {
    return findById(backends_, id);
}

const QELRuntimeDescriptor* PluginManager::findRuntimeByCapability(uint64_t mask) const {
    return findAllBits(runtimes_, mask);
}
const QELImporterDescriptor* PluginManager::findImporterByCapability(uint64_t mask) const {
    return findAllBits(importers_, mask);
}
const QELTrainerDescriptor* PluginManager::findTrainerByCapability(uint64_t mask) const {
    return findAllBits(trainers_, mask);
}
const QELTokenizerDescriptor* PluginManager::findTokenizerByCapability(uint64_t mask) const {
    return findAllBits(tokenizers_, mask);
}
const QELSamplerDescriptor* PluginManager::findSamplerByCapability(uint64_t mask) const {
    return findAllBits(samplers_, mask);
}
const QELExecutionDescriptor* PluginManager::findExecByCapability(uint64_t mask) const {
    return findAllBits(execs_, mask);
}
// Differs from the lookups above: one shared bit is enough. Mask 0b110 matches a backend with
// 0b010, and mask 0 matches none.
const QELBackendDescriptor* PluginManager::findBackendByCapability(uint64_t mask) const {
    for (const QELBackendDescriptor* d : backends_)
        if (d->capabilities & mask) return d;
    return nullptr;
}

namespace {

// probeBest over runtimes, keeping the reason of the first refusal that gives one (in the same
// single pass: every probe is asked once).
const QELRuntimeDescriptor* probeRuntimes(const std::vector<const QELRuntimeDescriptor*>& reg,
                                          const char* path, QELRuntimeProbe* out,
                                          std::string* refusal) {
    int32_t best = 0;
    const QELRuntimeDescriptor* winner = nullptr;
    std::string first;
    for (const QELRuntimeDescriptor* d : reg) {
        if (!d->probe) continue;
        QELRuntimeProbe a;
        std::memset(&a, 0, sizeof a);
        // A probe that fails outright is skipped without its reason being noted; a refusal is an
        // answer of QEL_OK with a confidence below 1.
        if (d->probe(path, &a) != QEL_OK) continue;
        if (a.confidence < 1) {
            // The text is copied at once, prefixed with the runtime's id, as in "id: reason".
            // Later refusals do not replace it.
            if (first.empty() && a.reason && *a.reason)
                first = std::string(d->id ? d->id : "") + ": " + a.reason;
            continue;
        }
        if (a.confidence <= best) continue;
        best = a.confidence;
        winner = d;
        if (out) *out = a;
    }
    // Written on each call when the caller passes it, so no old text survives: empty on success,
    // and also empty when no refusing runtime gave a reason.
    if (refusal) *refusal = winner ? std::string() : first;
    return winner;
}

}  // namespace

const QELRuntimeDescriptor* PluginManager::probeModel(const char* path, QELRuntimeProbe* out,
                                                      std::string* refusal) const {
    return probeRuntimes(runtimes_, path, out, refusal);
}
const QELRuntimeDescriptor* PluginManager::probeModel(const char* path, QELRuntimeProbe* out,
                                                      uint64_t anyOf, std::string* refusal) const {
    // Filtering comes first, so runtimes sharing no bit with anyOf are not probed and cannot
    // supply the refusal text either. With anyOf 0 the list is empty and the result is null.
    std::vector<const QELRuntimeDescriptor*> some;
    for (const QELRuntimeDescriptor* d : runtimes_)
        if (d->capabilities & anyOf) some.push_back(d);
    return probeRuntimes(some, path, out, refusal);
}
const QELImporterDescriptor* PluginManager::probePath(const char* path, QELProbeResult* out) const {
    return probeBest(importers_, path, out);
}
const QELTrainerDescriptor* PluginManager::probeTrainer(const char* path,
                                                        QELTrainerProbe* out) const {
    return probeBest(trainers_, path, out);
}

int PluginManager::runCommand(const std::string& name, int argc, const char** argv) {
    for (const LoadedPlugin& p : plugins_) {
        // A plug-in without commands is passed over, and its count and table are both checked
        // before the table is read.
        if (!p.desc || p.desc->command_count == 0 || !p.desc->commands) continue;
        for (uint32_t i = 0; i < p.desc->command_count; ++i) {
            const QELCommandDescriptor& c = p.desc->commands[i];
            if (!c.name || name != c.name) continue;
            // The first plug-in with a matching name settles the search, even if it has no
            // function to run; a later one with the same name is not tried.
            if (!c.execute) return QEL_ERROR;
            return c.execute(nullptr, argc, argv);
        }
    }
    // Kept apart from QEL_ERROR, so the caller can tell an unknown command from one that exists
    // but cannot run.
    return QEL_NOT_FOUND;
}

}  // namespace qor
