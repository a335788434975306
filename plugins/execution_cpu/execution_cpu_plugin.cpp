// The CPU execution plug-in: byte buffers in host memory, aligned to 64 bytes, filled and read
// by plain copies. Every copy is complete when its call returns, so sync has nothing to wait for.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "../common/caller_text.h"
#include "qel/plugin_api.h"

struct QELExecOpaque {
    uint32_t device = 0;
    uint64_t bufferCount = 0;     // allocated and not yet freed through this instance
    uint64_t bytesAllocated = 0;  // running total of requested sizes
};

struct QELBufferOpaque {
    void* data = nullptr;
    uint64_t size = 0;  // as requested, possibly 0
};

namespace {

constexpr size_t kAlignBytes = 64;
constexpr std::align_val_t kAlign{kAlignBytes};

// Whether [offset, offset + size) lies inside the buffer; written so that it cannot overflow.
bool inRange(const QELBufferOpaque* b, size_t size, size_t offset) {
    return offset <= b->size && size <= b->size - offset;
}

int cpuProbe(const QELHostAPI*) {
    return QEL_OK;
}

int cpuCreate(const QELExecCreateInfo* info, QELExecOpaque** out, char* err, size_t errSize) {
    if (!info || !out || info->struct_size < sizeof(QELExecCreateInfo)) return QEL_INVALID_ARGUMENT;
    if (info->device != 0) {
        qel_plugin::putText(err, errSize, "cpu-exec: only device 0 (host CPU) exists");
        return QEL_ERROR;
    }
    if (info->backend && std::strcmp(info->backend, "cpu") != 0) {
        qel_plugin::putText(err, errSize, "cpu-exec: backend must be 'cpu'");
        return QEL_ERROR;
    }
    auto* e = new (std::nothrow) QELExecOpaque;
    if (!e) {
        qel_plugin::putText(err, errSize, "cpu-exec: out of memory");
        return QEL_ERROR;
    }
    e->device = info->device;
    *out = e;
    return QEL_OK;
}

void cpuDestroy(QELExecOpaque* e) {
    delete e;
}

int cpuAlloc(QELExecOpaque* e, size_t size, QELBufferOpaque** out, char* err, size_t errSize) {
    if (!e || !out) return QEL_INVALID_ARGUMENT;
    // The C++ runtime rounds aligned requests up to the alignment; a size within one
    // alignment of the top of the address range would wrap around to a tiny block.
    const size_t bytes = size ? size : 1;
    void* mem = bytes <= SIZE_MAX - (kAlignBytes - 1) ? ::operator new(bytes, kAlign, std::nothrow)
                                                      : nullptr;
    if (!mem) {
        qel_plugin::putText(err, errSize, "cpu-exec: allocation failed");
        return QEL_ERROR;
    }
    auto* b = new (std::nothrow) QELBufferOpaque;
    if (!b) {
        ::operator delete(mem, kAlign);
        qel_plugin::putText(err, errSize, "cpu-exec: out of memory");
        return QEL_ERROR;
    }
    b->data = mem;
    b->size = size;
    e->bufferCount += 1;
    e->bytesAllocated += size;
    *out = b;
    return QEL_OK;
}

void cpuFree(QELExecOpaque* e, QELBufferOpaque* b) {
    if (!b) return;
    ::operator delete(b->data, kAlign);
    delete b;
    if (e && e->bufferCount > 0) e->bufferCount -= 1;
}

int cpuUpload(QELExecOpaque*, QELBufferOpaque* b, const void* src, size_t size, size_t offset) {
    if (!b || (!src && size)) return QEL_INVALID_ARGUMENT;
    if (!inRange(b, size, offset)) return QEL_INVALID_ARGUMENT;
    if (size) std::memcpy(static_cast<char*>(b->data) + offset, src, size);
    return QEL_OK;
}

int cpuDownload(QELExecOpaque*, QELBufferOpaque* b, void* dst, size_t size, size_t offset) {
    if (!b || (!dst && size)) return QEL_INVALID_ARGUMENT;
    if (!inRange(b, size, offset)) return QEL_INVALID_ARGUMENT;
    if (size) std::memcpy(dst, static_cast<const char*>(b->data) + offset, size);
    return QEL_OK;
}

int cpuSync(QELExecOpaque*) {
    return QEL_OK;
}

const QELPluginDescriptor kPlugin = {
    1, 1, "execution_cpu", "Real CPU execution plugin (S22-2)", nullptr, 0};

// Named fields; a constant expression, so the table is static data of the library.
constexpr QELExecutionDescriptor describe() {
    QELExecutionDescriptor d{};
    d.abi_version = 1;
    d.struct_size = sizeof(QELExecutionDescriptor);
    d.id = "cpu-exec";
    d.name = "CPU execution (host memory)";
    d.capabilities = 2;
    d.probe = cpuProbe;
    d.create = cpuCreate;
    d.destroy = cpuDestroy;
    d.alloc = cpuAlloc;
    d.free = cpuFree;
    d.upload = cpuUpload;
    d.download = cpuDownload;
    d.sync = cpuSync;
    return d;
}

constexpr QELExecutionDescriptor kExec = describe();

}  // namespace

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI*) {
    return &kPlugin;
}

extern "C" QEL_EXPORT const QELExecutionDescriptor* qel_plugin_executions(uint32_t* count) {
    if (count) *count = 1;
    return &kExec;
}
