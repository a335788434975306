// A plug-in that refuses to load; its getters must never be called.
#include <cstdio>

#include "qel/runtime_api.h"

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI*) {
    return nullptr;
}
extern "C" QEL_EXPORT const QELRuntimeDescriptor* qel_plugin_runtimes(uint32_t* count) {
    std::fprintf(stderr, "getter of a refused plug-in called\n");
    *count = 0;
    return nullptr;
}
