// The plug-in host: finds plug-in libraries, loads them once per process, validates their
// descriptor tables and keeps one registry per plug-in kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qel/plugin_api.h"
#include "qel/runtime_api_v2.h"

namespace qor {

struct LoadedPlugin {
    void* handle = nullptr;
    std::string path;
    const QELPluginDescriptor* desc = nullptr;
};

class PluginManager {
  public:
    static PluginManager& instance();

    PluginManager() = default;
    ~PluginManager();
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // Collects the plug-in directories and loads every plug-in, once.
    void loadAll();
    void scanDir(const std::string& dir);
    void loadPlugin(const std::string& path);
    void shutdown();

    // The directories loadAll scans, in order: the plug-in path variable, else the plugins
    // directory beside the executable; then two directories under the home. The working
    // directory is never searched.
    static std::vector<std::string> pluginDirs(const std::string& exeDir);
    // Every directory loadAll looks in, also those that do not exist (the ones a user can be
    // told about when no plug-in was found).
    static std::vector<std::string> candidateDirs(const std::string& exeDir);
    // Directory of the running executable, with a trailing slash; empty when unknown.
    static std::string executableDir();

    const QELRuntimeDescriptor* findRuntime(const char* id) const;
    const QELRuntimeDescriptorV2* findRuntimeV2(const char* id) const;
    const QELRuntimeDescriptorV2S* findRuntimeV2S(const char* id) const;
    const QELImporterDescriptor* findImporter(const char* id) const;
    const QELTrainerDescriptor* findTrainer(const char* id) const;
    const QELTokenizerDescriptor* findTokenizer(const char* id) const;
    const QELSamplerDescriptor* findSampler(const char* id) const;
    const QELExecutionDescriptor* findExec(const char* id) const;
    const QELFormatDescriptor* findFormat(const char* id) const;
    const QELBackendDescriptor* findBackend(const char* id) const;

    const QELRuntimeDescriptor* findRuntimeByCapability(uint64_t mask) const;
    const QELImporterDescriptor* findImporterByCapability(uint64_t mask) const;
    const QELTrainerDescriptor* findTrainerByCapability(uint64_t mask) const;
    const QELTokenizerDescriptor* findTokenizerByCapability(uint64_t mask) const;
    const QELSamplerDescriptor* findSamplerByCapability(uint64_t mask) const;
    const QELExecutionDescriptor* findExecByCapability(uint64_t mask) const;
    const QELBackendDescriptor* findBackendByCapability(uint64_t mask) const;

    // The runtime whose probe bids highest for the model. When none bids, `refusal` (if not
    // null) receives the reason the first refusing runtime gave, "" when none gave one.
    const QELRuntimeDescriptor* probeModel(const char* path, QELRuntimeProbe* out,
                                           std::string* refusal = nullptr) const;
    // The same among the runtimes whose capabilities share a bit with `anyOf`.
    const QELRuntimeDescriptor* probeModel(const char* path, QELRuntimeProbe* out, uint64_t anyOf,
                                           std::string* refusal = nullptr) const;
    const QELImporterDescriptor* probePath(const char* path, QELProbeResult* out) const;
    const QELTrainerDescriptor* probeTrainer(const char* path, QELTrainerProbe* out) const;

    int runCommand(const std::string& name, int argc, const char** argv);

    const std::vector<LoadedPlugin>& plugins() const { return plugins_; }
    const std::vector<uint64_t>& capabilities() const { return caps_; }
    const std::vector<const QELImporterDescriptor*>& importers() const { return importers_; }
    const std::vector<const QELRuntimeDescriptor*>& runtimes() const { return runtimes_; }
    const std::vector<const QELRuntimeDescriptorV2*>& runtimesV2() const { return runtimesV2_; }
    const std::vector<const QELRuntimeDescriptorV2S*>& runtimesV2S() const { return runtimesV2S_; }
    const std::vector<const QELBackendDescriptor*>& backends() const { return backends_; }
    const std::vector<const QELExecutionDescriptor*>& execs() const { return execs_; }
    const std::vector<const QELFormatDescriptor*>& formats() const { return formats_; }
    const std::vector<const QELTokenizerDescriptor*>& tokenizers() const { return tokenizers_; }
    const std::vector<const QELSamplerDescriptor*>& samplers() const { return samplers_; }
    const std::vector<const QELTrainerDescriptor*>& trainers() const { return trainers_; }
    bool frozen() const { return frozen_; }

  private:
    std::vector<LoadedPlugin> plugins_;
    std::vector<const QELImporterDescriptor*> importers_;
    std::vector<const QELRuntimeDescriptor*> runtimes_;
    std::vector<const QELRuntimeDescriptorV2*> runtimesV2_;
    std::vector<const QELRuntimeDescriptorV2S*> runtimesV2S_;
    std::vector<const QELBackendDescriptor*> backends_;
    std::vector<const QELExecutionDescriptor*> execs_;
    std::vector<const QELFormatDescriptor*> formats_;
    std::vector<const QELTokenizerDescriptor*> tokenizers_;
    std::vector<const QELSamplerDescriptor*> samplers_;
    std::vector<const QELTrainerDescriptor*> trainers_;
    std::vector<uint64_t> caps_;
    bool frozen_ = false;
    bool loaded_ = false;
};

// The host services table handed to every plug-in.
const QELHostAPI* hostAPI();
// How many lines plug-ins have written through the host's log so far: a command tells from it
// whether a failing plug-in has already said why.
uint64_t pluginLogLines();

}  // namespace qor
