// The UI host of bytecode runs (the window host of qor_ui), and the run itself.
#include "qor/host/ui_host_seam.h"

#include <cstdio>

#include "qor/qelb/vm.h"
#include "qor/ui/runtime_host.h"

namespace qor {

std::unique_ptr<qelb::UiHost> makeUiHost() {
    return std::make_unique<qelui::RuntimeHost>();
}

ModuleRun runModuleImage(const std::vector<uint8_t>& image, const std::vector<std::string>& args,
                         uint32_t stepLimit) {
    // cfg.ui borrows this host as a raw pointer, so the host is declared outside the inner block:
    // the Vm is destroyed at the end of that block, while the host still exists.
    std::unique_ptr<qelb::UiHost> host = makeUiHost();
    qelb::VmConfig cfg;
    cfg.ui = host.get();
    cfg.args = args;
    cfg.stdoutWrite = [](const char* p, size_t n) {
        std::fwrite(p, 1, n, stdout);
        std::fflush(stdout);
    };
    cfg.stderrWrite = [](const char* p, size_t n) { std::fwrite(p, 1, n, stderr); };
    cfg.maxMemoryBytes = 4294967296ull;
    cfg.stepLimit = stepLimit;
    ModuleRun r;
    {
        qelb::Vm vm;
        if (vm.load(image.data(), image.size(), cfg, r.err)) {
            // r.ok follows the error text and not the exit code: a program that ends with code 3
            // and no error gives ok true and code 3.
            r.code = vm.run(r.err);
            r.ok = r.err.empty();
        }
    }
    std::fflush(stdout);
    return r;
}

}  // namespace qor
