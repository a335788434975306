// Good descriptors next to bad ones, and probes with ties, zero confidence and errors.
#include <cstring>

#include "qel/runtime_api_v2.h"

namespace {

// Fills the result before returning the status, so a failing probe still leaves a strong claim
// behind: probeFails reports confidence 9 with QEL_ERROR. A host that ranked by confidence without
// looking at the status would put it above the two ties at 3.
int probeWith(int32_t confidence, int status, QELRuntimeProbe* p) {
    p->confidence = confidence;
    p->architecture = "test";
    p->backend = "cpu";
    p->reason = "mixed plug-in";
    return status;
}
int probeTieA(const char*, QELRuntimeProbe* p) {
    return probeWith(3, QEL_OK, p);
}
int probeTieB(const char*, QELRuntimeProbe* p) {
    return probeWith(3, QEL_OK, p);
}
int probeZero(const char*, QELRuntimeProbe* p) {
    return probeWith(0, QEL_OK, p);
}
int probeFails(const char*, QELRuntimeProbe* p) {
    return probeWith(9, QEL_ERROR, p);
}
// Leaves the handle pointer unwritten, so a caller has to go by the status and not by the handle.
int create(const char*, const char*, QELRuntimeHandle**, char* err, size_t n) {
    if (err && n) std::strncpy(err, "mixed: cannot run anything", n - 1);
    return QEL_UNSUPPORTED;
}
int chatTurn(QELRuntimeHandle*, const char*, char*, size_t) {
    return QEL_UNSUPPORTED;
}
int reset(QELRuntimeHandle*) {
    return QEL_OK;
}

// Both ties answer confidence 3, so table order is what separates them; swapping the rows changes
// which comes first. The last row reuses a probe that accepts, which leaves its null create as the
// reason to drop it.
const QELRuntimeDescriptor kV1[] = {
    {1, "err", "fails its probe", QEL_RT_CPU, probeFails, create, nullptr, nullptr},
    {1, "zero", "never accepts", QEL_RT_CPU, probeZero, create, nullptr, nullptr},
    {1, "tie-a", "first of a tie", QEL_RT_CPU | QEL_RT_QUANT, probeTieA, create, nullptr, nullptr},
    {1, "tie-b", "second of a tie", QEL_RT_CPU, probeTieB, create, nullptr, nullptr},
    {1, "no-create", "bad: no create", QEL_RT_CPU, probeTieA, nullptr, nullptr, nullptr},
};

// All three rows share the id of a row in kV1. The two bad ones stand first, so a lookup that
// stops at the first matching id would end on a row that must be refused.
const QELRuntimeDescriptorV2 kV2[] = {
    {2, 112, "tie-a", "bad: version 2", 0, probeTieA, create, nullptr, nullptr, nullptr, nullptr,
     nullptr, chatTurn, reset, nullptr},
    {3, 112, "tie-a", "bad: no reset", 0, probeTieA, create, nullptr, nullptr, nullptr, nullptr,
     nullptr, chatTurn, nullptr, nullptr},
    {3, 112, "tie-a", "good", 0, probeTieA, create, nullptr, nullptr, nullptr, nullptr, nullptr,
     chatTurn, reset, nullptr},
};

// Clearing the result leaves confidence 0, so this importer can be listed but claims no file.
int importProbe(const char*, QELProbeResult* r) {
    std::memset(r, 0, sizeof *r);
    return QEL_OK;
}

const QELImporterDescriptor kImporters[] = {
    {1, "no-probe", "bad: no probe", 0, "x", nullptr, nullptr, nullptr},
    {1, "listed", "probe only", 0, "x", importProbe, nullptr, nullptr},
};

const QELPluginDescriptor kDesc = {1, 3, "mixed", "good and bad descriptors", nullptr, 0};

}  // namespace

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI*) {
    return &kDesc;
}
extern "C" QEL_EXPORT uint64_t qel_plugin_capabilities(void) {
    return 0x55;
}
extern "C" QEL_EXPORT const QELRuntimeDescriptor* qel_plugin_runtimes(uint32_t* count) {
    *count = sizeof kV1 / sizeof kV1[0];
    return kV1;
}
extern "C" QEL_EXPORT const QELRuntimeDescriptorV2* qel_plugin_runtimes_v2(uint32_t* count) {
    *count = 3;
    return kV2;
}
extern "C" QEL_EXPORT const QELImporterDescriptor* qel_plugin_importers(uint32_t* count) {
    *count = 2;
    return kImporters;
}
// A broken getter: a count with no table.
extern "C" QEL_EXPORT const QELTrainerDescriptor* qel_plugin_trainers(uint32_t* count) {
    *count = 1;
    // Paired with the count of 1, this makes a host that checks the count alone read through a
    // null pointer.
    return nullptr;
}
