// The UI host of bytecode runs, and the run itself.
#include "qor/host/ui_host_seam.h"

#include <cstdio>

#include "qor/qelb/vm.h"

namespace qor {

namespace {

// No window: the app sees a window that never opens and is already gone.
class HeadlessUiHost final : public qelb::UiHost {
  public:
    bool winOpen(const std::string&, int, int, int) override { return false; }
    bool winPump() override { return false; }
    void present() override {}
    void clear(uint32_t) override {}
    void fillRect(int, int, int, int, uint32_t) override {}
    void line(int, int, int, int, uint32_t, int) override {}
    void circle(int, int, int, uint32_t) override {}
    void text(int, int, const std::string&, uint32_t, int) override {}
    int pollEvent(int& x, int& y) override {
        x = y = 0;
        return 0;
    }
    void sleepMs(int) override {}
    void fetchPump() override {}
    void storePump() override {}
};

}  // namespace

std::unique_ptr<qelb::UiHost> makeUiHost() {
    return std::make_unique<HeadlessUiHost>();
}

ModuleRun runModuleImage(const std::vector<uint8_t>& image, const std::vector<std::string>& args,
                         uint32_t stepLimit) {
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
            r.code = vm.run(r.err);
            r.ok = r.err.empty();
        }
    }
    std::fflush(stdout);
    return r;
}

}  // namespace qor
