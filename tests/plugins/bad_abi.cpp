// A plug-in built for another interface version.
#include <cstdio>

#include "qel/runtime_api.h"

namespace {
// Init hands this out as an ordinary non-null pointer, so the mismatch shows in the leading 2,
// where the other plug-ins' descriptors carry 1.
const QELPluginDescriptor kDesc = {2, 1, "future", "built for interface 2", nullptr, 0};
}

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI*) {
    return &kDesc;
}
extern "C" QEL_EXPORT uint64_t qel_plugin_capabilities(void) {
    return 7;
}
extern "C" QEL_EXPORT const QELRuntimeDescriptor* qel_plugin_runtimes(uint32_t* count) {
    std::fprintf(stderr, "getter of a refused plug-in called\n");
    *count = 0;
    return nullptr;
}
