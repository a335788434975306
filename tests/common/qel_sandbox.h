// `qel` run with a private plug-in directory, holding links to the named plug-ins of the build,
// and a private home directory: the end-to-end tests of converted models. The tests define
// QEL_EXE and QEL_PLUGIN_DIR.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace qel::testing {

class QelSandbox {
  protected:
    explicit QelSandbox(std::initializer_list<const char*> plugins) {
        std::filesystem::create_directories(dir.path() + "/plugins");
        for (const char* p : plugins)
            std::filesystem::create_symlink(std::string(QEL_PLUGIN_DIR) + "/" + p,
                                            dir.path() + "/plugins/" + p);
        env = {{"QEL_PLUGIN_PATH", dir.path() + "/plugins"}, {"HOME", dir.path()}};
    }

    // Runs qel with `args`, `extra` variables set beside the sandbox's own.
    ProcessResult qel(std::vector<std::string> args,
                      std::map<std::string, std::optional<std::string>> extra = {}) {
        args.insert(args.begin(), QEL_EXE);
        extra.insert(env.begin(), env.end());
        return runProcess(args, extra);
    }

    TempDir dir;
    std::map<std::string, std::optional<std::string>> env;
};

// The plug-ins a Hugging Face directory and a GGUF file need to convert and run.
class HfSandbox : public QelSandbox {
  protected:
    HfSandbox() : QelSandbox({"libqel_importer_hf.so", "libqel_runtime_llama_cpu.so"}) {}
};
class GgufSandbox : public QelSandbox {
  protected:
    GgufSandbox()
        : QelSandbox({"libqel_runtime_llama_cpu.so", "libqel_importer_gguf.so",
                      "libqel_format_qel2.so"}) {}
};

}  // namespace qel::testing
