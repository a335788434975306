// The pretend Vulkan back end: one made-up device, so that back-end listings and device
// enumeration can be exercised on machines without a graphics driver. It makes no Vulkan calls.
// Its capability word has bit 0 set, which keeps it out of the host's device listing.
#include <cstring>
#include <new>

#include "qel/plugin_api.h"

struct QELBackendOpaque {
    uint32_t device = 0;
};

namespace {

constexpr uint64_t kCapabilities = 5;

void describeDevice(QELBackendDeviceInfo& d, uint32_t index) {
    std::memset(&d, 0, sizeof d);
    d.struct_size = sizeof(QELBackendDeviceInfo);
    d.index = index;
    d.id = "fake-vulkan-0";
    d.name = "Fake Vulkan Device";
    d.memory = uint64_t(8) << 30;
    d.api_major = 1;
    d.api_minor = 2;
    d.capabilities = kCapabilities;
}

int fakeProbe(const QELHostAPI*) {
    return QEL_OK;
}

int fakeEnumerate(QELBackendDeviceList* list) {
    if (!list) return QEL_INVALID_ARGUMENT;
    list->count = 1;
    if (list->devices && list->capacity > 0) describeDevice(list->devices[0], 0);
    return QEL_OK;
}

int fakeCreate(const QELBackendCreateInfo* info, QELBackendOpaque** out, char* err,
               size_t errSize) {
    if (!out) return QEL_INVALID_ARGUMENT;
    if (err && errSize) err[0] = '\0';
    auto* b = new (std::nothrow) QELBackendOpaque;
    if (!b) return QEL_ERROR;
    b->device = info ? info->device : 0;
    *out = b;
    return QEL_OK;
}

void fakeDestroy(QELBackendOpaque* b) {
    delete b;
}

int fakeGetDeviceInfo(QELBackendOpaque* b, QELBackendDeviceInfo* info) {
    if (!b || !info) return QEL_INVALID_ARGUMENT;
    describeDevice(*info, b->device);
    return QEL_OK;
}

const QELPluginDescriptor kPlugin = {
    1, 1, "backend-vulkan-fake", "Fake Vulkan backend (S21-4 test)", nullptr, 0};

constexpr QELBackendDescriptor describe() {
    QELBackendDescriptor d{};
    d.abi_version = 1;
    d.struct_size = sizeof(QELBackendDescriptor);
    d.id = "vulkan-fake";
    d.name = "Vulkan Fake Backend";
    d.version = "0.0.1";
    d.capabilities = kCapabilities;
    d.probe = fakeProbe;
    d.enumerate = fakeEnumerate;
    d.create = fakeCreate;
    d.destroy = fakeDestroy;
    d.get_device_info = fakeGetDeviceInfo;
    return d;
}

constexpr QELBackendDescriptor kBackend = describe();

}  // namespace

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI*) {
    return &kPlugin;
}

extern "C" QEL_EXPORT const QELBackendDescriptor* qel_plugin_backends(uint32_t* count) {
    if (count) *count = 1;
    return &kBackend;
}
