// `qel` run with a private plug-in directory (the Hugging Face importer and the Llama CPU
// runtime) and a private home directory, for the end-to-end tests of converted directories.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace hftest {

class QelSandbox {
  protected:
    QelSandbox() {
        std::filesystem::create_directories(dir.path() + "/plugins");
        for (const char* p : {"libqel_importer_hf.so", "libqel_runtime_llama_cpu.so"})
            std::filesystem::create_symlink(std::string(QEL_PLUGIN_DIR) + "/" + p,
                                            dir.path() + "/plugins/" + p);
        env = {{"QEL_PLUGIN_PATH", dir.path() + "/plugins"}, {"HOME", dir.path()}};
    }

    // Runs qel with `args`, `extra` variables set beside the sandbox's own.
    qel::testing::ProcessResult qel(std::vector<std::string> args,
                                    std::map<std::string, std::optional<std::string>> extra = {}) {
        args.insert(args.begin(), QEL_EXE);
        extra.insert(env.begin(), env.end());
        return qel::testing::runProcess(args, extra);
    }

    qel::testing::TempDir dir;
    std::map<std::string, std::optional<std::string>> env;
};

}  // namespace hftest
