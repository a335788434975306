/*
 * Runs a module against a host that lives only for that call, and turns an allocation failure into
 * -1 with a message.
 */
#include "qor/ui/run_module.h"

#include <new>

#include "qor/ui/runtime_host.h"

namespace qor::qelui {

int runWithHost(const uint8_t* image, size_t size, qelb::VmConfig config, std::string& err) {
    try {
        RuntimeHost host;
        config.ui = &host;
        return qelb::runModule(image, size, config, err);
    } catch (const std::bad_alloc&) {
        err = "out of memory";
        return -1;
    }
}

}  // namespace qor::qelui
