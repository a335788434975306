// A "qel2" container format with only the required entries (open and close), or, when
// QEL_TEST_BARE_SUMMARY is set, a summary of two tensors but still no tensor_info.
#include <cstdlib>

#include "qel/plugin_api.h"

namespace {

int gHandle;

int fmtOpen(const char*, void** handle) {
    *handle = &gHandle;
    return QEL_OK;
}
int fmtClose(void*) {
    return QEL_OK;
}
int fmtSummary(void*, QELFormatSummary* s) {
    s->version = 2;
    s->sections = 3;
    s->tensors = 2;
    s->size = 4096;
    return QEL_OK;
}

const QELFormatDescriptor kBare[] = {
    {1, "qel2", nullptr, fmtOpen, fmtClose, nullptr, nullptr, nullptr, nullptr},
};
const QELFormatDescriptor kSummaryOnly[] = {
    {1, "qel2", nullptr, fmtOpen, fmtClose, fmtSummary, nullptr, nullptr, nullptr},
};
const QELPluginDescriptor kDesc = {1,       1, "bare-format", "format without optional entries",
                                   nullptr, 0};

}  // namespace

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI*) {
    return &kDesc;
}
extern "C" QEL_EXPORT const QELFormatDescriptor* qel_plugin_format(uint32_t* count) {
    *count = 1;
    return std::getenv("QEL_TEST_BARE_SUMMARY") ? kSummaryOnly : kBare;
}
