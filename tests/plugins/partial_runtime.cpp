// Runtimes whose second-revision tables lack entry points the host needs.
#include <cstring>

#include "qel/runtime_api_v2.h"

// The handle type is the plug-in's own; it lives at global scope as the interface declares it.
struct QELRuntimeHandle {
    // No code here reads this; a handle just has to be an object that create allocates and destroy
    // frees.
    int unused;
};

namespace {

// The length test comes first because s + n - k would point before the string when the suffix is
// the longer one.
bool endsWith(const char* s, const char* suffix) {
    size_t n = std::strlen(s), k = std::strlen(suffix);
    return n >= k && std::strcmp(s + n - k, suffix) == 0;
}

// Claims files named *.<id>, with a higher confidence than the recorder.
template <int Which>
int probe(const char* path, QELRuntimeProbe* p) {
    // The template argument indexes this list, so its order must match the probe numbers in both
    // tables: probe<2> claims "model.nodestroy". For other paths the result stays as the caller
    // set it, and the status is still QEL_OK.
    static const char* ext[] = {".nogen", ".nocreate", ".nodestroy", ".noconfig"};
    if (endsWith(path, ext[Which])) {
        p->confidence = 9;
        p->backend = "cpu";
    }
    return QEL_OK;
}
int create(const char*, const char*, QELRuntimeHandle** h, char*, size_t) {
    *h = new QELRuntimeHandle;
    return QEL_OK;
}
void destroy(QELRuntimeHandle* h) {
    delete h;
}
int chatTurn(QELRuntimeHandle*, const char*, char* out, size_t cap) {
    if (cap) out[0] = 0;
    return QEL_OK;
}
int reset(QELRuntimeHandle*) {
    return QEL_OK;
}
int generateEx(QELRuntimeHandle*, const char*, const QELSessionOptions*, char* out, size_t cap) {
    if (cap) out[0] = 0;
    return QEL_OK;
}
int configure(QELRuntimeHandle*, const QELSessionOptions*) {
    return QEL_OK;
}

// These rows all have create and destroy, even for the ids whose second-revision row lacks them,
// so the gap appears only once the host uses kV2.
const QELRuntimeDescriptor kV1[] = {
    {1, "nogen", "no generate_ex or bench", 0, probe<0>, create, destroy, nullptr},
    {1, "nocreate", "no create", 0, probe<1>, create, destroy, nullptr},
    {1, "nodestroy", "no destroy", 0, probe<2>, create, destroy, nullptr},
    {1, "noconfig", "no configure", 0, probe<3>, create, destroy, nullptr},
};
// Ids and probes pair up with kV1 row by row. Bench is null in all four rows, but just the first
// lacks generateEx too, leaving it neither way to generate. The other three each drop one further
// entry point: create, destroy or configure. Keep the remaining fields filled, or a row would test
// two gaps at once.
const QELRuntimeDescriptorV2 kV2[] = {
    {3, 112, "nogen", "", 0, probe<0>, create, destroy, nullptr, nullptr, nullptr, configure,
     chatTurn, reset, nullptr},
    {3, 112, "nocreate", "", 0, probe<1>, nullptr, destroy, nullptr, generateEx, nullptr, configure,
     chatTurn, reset, nullptr},
    {3, 112, "nodestroy", "", 0, probe<2>, create, nullptr, nullptr, generateEx, nullptr, configure,
     chatTurn, reset, nullptr},
    {3, 112, "noconfig", "", 0, probe<3>, create, destroy, nullptr, generateEx, nullptr, nullptr,
     chatTurn, reset, nullptr},
};
const QELPluginDescriptor kDesc = {1, 1, "partial", "runtimes missing entry points", nullptr, 0};

}  // namespace

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI*) {
    return &kDesc;
}
extern "C" QEL_EXPORT const QELRuntimeDescriptor* qel_plugin_runtimes(uint32_t* count) {
    *count = 4;
    return kV1;
}
extern "C" QEL_EXPORT const QELRuntimeDescriptorV2* qel_plugin_runtimes_v2(uint32_t* count) {
    *count = 4;
    return kV2;
}
