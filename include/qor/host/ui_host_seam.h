// The UI host that bytecode runs get, and the run of one module image on the virtual machine,
// shared by `qel run` and qel_qelc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qor/qelb/ui_host.h"

namespace qor {

// The one place that decides which UI host a run gets: the runtime host of qor_ui (an X11
// window, or headless frame dumps without a display).
std::unique_ptr<qelb::UiHost> makeUiHost();

// The outcome of one run of a module image.
struct ModuleRun {
    bool ok = false;  // loaded and ran to its end (no trap)
    int code = 0;     // the guest's exit code when ok
    std::string err;  // the machine's message when not ok
};

// Runs `image` with a host from makeUiHost(): the guest's standard output is flushed after
// every write; `stepLimit` 0 means none; guest memory is capped at 4 GiB.
ModuleRun runModuleImage(const std::vector<uint8_t>& image, const std::vector<std::string>& args,
                         uint32_t stepLimit);

}  // namespace qor
