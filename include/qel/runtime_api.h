/* qel runtime plug-in interface, first revision: probing and the basic session entry points.
 * The host probes model files through this table and uses the second revision
 * (runtime_api_v2.h) for everything after. */
#ifndef QEL_RUNTIME_API_H
#define QEL_RUNTIME_API_H

#include "qel/plugin_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Capability bits of QELRuntimeDescriptor.capabilities. */
enum {
    QEL_RT_CPU = 1,
    QEL_RT_VULKAN = 2,
    QEL_RT_ROCM = 4,
    QEL_RT_CUDA = 8,
    QEL_RT_FP16 = 16,
    QEL_RT_BF16 = 32,
    QEL_RT_QUANT = 64,
    QEL_RT_KV_CACHE = 128,
    QEL_RT_STREAMING = 256,
    QEL_RT_LORA = 512,
    QEL_RT_TRAINING = 1024
};

/* One open model with its conversation and options; defined only inside the plug-in. */
typedef struct QELRuntimeHandle QELRuntimeHandle;

typedef struct QELRuntimeProbe {
    int32_t confidence;       /* 0: cannot run the file; higher is a better match */
    const char* architecture; /* may be empty or NULL */
    const char* backend;      /* e.g. "cpu", "vulkan": the head of the create hint */
    const char* reason;       /* one line for listings */
} QELRuntimeProbe;

typedef int (*QELRuntimeProbeFn)(const char* path, QELRuntimeProbe* probe);
/* backend_hint: "<backend>" or "<backend>;ctx=N;kv=TYPE;plan=g0:8,c0:all;" (items optional). */
typedef int (*QELRuntimeCreateFn)(const char* path, const char* backend_hint,
                                  QELRuntimeHandle** handle, char* err, size_t err_size);
typedef void (*QELRuntimeDestroyFn)(QELRuntimeHandle* handle);
typedef int (*QELRuntimeGenerateFn)(QELRuntimeHandle* handle, const char* prompt, char* out,
                                    size_t out_size);

typedef struct QELRuntimeDescriptor {
    uint32_t abi_version; /* 1 */
    const char* id;
    const char* name;
    uint64_t capabilities;     /* QEL_RT_* */
    QELRuntimeProbeFn probe;   /* required */
    QELRuntimeCreateFn create; /* required */
    QELRuntimeDestroyFn destroy;
    QELRuntimeGenerateFn generate;
} QELRuntimeDescriptor;

QEL_STATIC_ASSERT(sizeof(QELRuntimeProbe) == 32 && offsetof(QELRuntimeProbe, architecture) == 8 &&
                      offsetof(QELRuntimeProbe, backend) == 16 &&
                      offsetof(QELRuntimeProbe, reason) == 24,
                  "QELRuntimeProbe");
QEL_STATIC_ASSERT(sizeof(QELRuntimeDescriptor) == 64 && offsetof(QELRuntimeDescriptor, id) == 8 &&
                      offsetof(QELRuntimeDescriptor, name) == 16 &&
                      offsetof(QELRuntimeDescriptor, capabilities) == 24 &&
                      offsetof(QELRuntimeDescriptor, probe) == 32 &&
                      offsetof(QELRuntimeDescriptor, create) == 40 &&
                      offsetof(QELRuntimeDescriptor, destroy) == 48 &&
                      offsetof(QELRuntimeDescriptor, generate) == 56,
                  "QELRuntimeDescriptor");

#ifdef __cplusplus
}
#endif

#endif /* QEL_RUNTIME_API_H */
