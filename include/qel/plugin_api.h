/* qel plug-in interface: status codes, host services, plug-in and command descriptors, and
 * the descriptors of the importer, trainer, tokenizer, execution, back-end, sampler and
 * container-format kinds.
 *
 * Plain data only: fixed-width integers, floats, doubles, pointers to zero-terminated UTF-8
 * strings and function pointers, laid out with natural alignment on x86-64. The offsets and
 * sizes pinned below are the contract with separately built plug-ins.
 *
 * Rules every entry point follows:
 *  - Descriptors, tables and their strings are static data of the plug-in, valid while it is
 *    loaded. Strings returned in probe or inspection answers stay valid until the plug-in's
 *    next call of that entry point on the same thread.
 *  - Output text goes into caller-owned buffers (pointer + capacity), cut to capacity - 1
 *    bytes and always terminated; nothing is written for a NULL buffer or a capacity of 0.
 *  - Handles are opaque, created and destroyed only by the plug-in.
 *  - Caller-filled structures begin with struct_size; a receiver rejects a size below what it
 *    needs and never reads beyond it.
 *  - All calls come from one host thread. */
#ifndef QEL_PLUGIN_API_H
#define QEL_PLUGIN_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define QEL_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QEL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#if defined(_WIN32)
#define QEL_EXPORT __declspec(dllexport)
#else
#define QEL_EXPORT __attribute__((visibility("default")))
#endif

/* Status codes returned (as int) by every entry point that can fail. */
enum {
    QEL_OK = 0,               /* success; the only value treated as success */
    QEL_ERROR = 1,            /* general failure */
    QEL_INVALID_ARGUMENT = 2, /* NULL pointer, or struct_size below what the callee needs */
    QEL_UNSUPPORTED = 3,      /* request not supported by this plug-in */
    QEL_NOT_FOUND = 4,        /* no loaded plug-in has the requested command */
    QEL_ABI_MISMATCH = 5,     /* interface version conflict */
    QEL_IO_ERROR = 6,         /* a file could not be opened, read or written */
    QEL_CORRUPT = 7           /* input data is malformed */
};

/* Host services, handed to qel_plugin_init; valid for the life of the process. */
typedef struct QELHostAPI {
    uint32_t abi_version;                    /* 1 */
    void (*log)(int level, const char* msg); /* one line to stderr; level ignored */
    void* (*alloc)(size_t size);             /* host C heap */
    void (*free)(void* ptr);                 /* releases a block from alloc */
} QELHostAPI;

/* One extra command a plug-in adds to the command line. */
typedef struct QELCommandDescriptor {
    const char* name;        /* command word, compared exactly */
    const char* description; /* one line for listings */
    /* argv[0] is the command's name, argv[argc] is NULL; ctx is NULL. QEL_NOT_FOUND means
     * "no such command", so a command reports its own failures with other values. */
    int (*execute)(void* ctx, int argc, const char** argv);
} QELCommandDescriptor;

/* Identity of a plug-in library, returned by qel_plugin_init. */
typedef struct QELPluginDescriptor {
    uint32_t abi_version;    /* must be 1 */
    uint32_t plugin_version; /* the plug-in's own version; listed only */
    const char* name;
    const char* description;
    const QELCommandDescriptor* commands; /* command_count entries, or NULL */
    uint32_t command_count;
} QELPluginDescriptor;

/* ---- importer ---- */

typedef struct QELProbeResult {
    int32_t confidence; /* 0: not this importer's input; higher wins */
    const char* format;
    const char* architecture;
    const char* reason;
} QELProbeResult;

typedef struct QELImportInfo {
    const char* format;
    const char* architecture;
    const char* tensor_count; /* decimal text */
} QELImportInfo;

typedef struct QELImportContext {
    uint32_t struct_size;  /* 56 from the host; importers require at least 48 */
    const char* dst_path;  /* model container to write */
    char* error;           /* one-line failure reason */
    uint64_t error_size;   /* capacity of error */
    uint64_t* out_tensors; /* tensors written, when not NULL */
    uint64_t* out_bytes;   /* size of the written file, when not NULL */
    uint64_t reserved;     /* 0 */
} QELImportContext;

typedef struct QELImporterDescriptor {
    uint32_t abi_version; /* 1 */
    const char* id;
    const char* name;
    uint64_t capabilities;
    const char* extensions;                                 /* comma-separated, without dots */
    int (*probe)(const char* path, QELProbeResult* result); /* required */
    int (*inspect)(const char* path, QELImportInfo* info);  /* may be NULL */
    int (*import)(const char* src, QELImportContext* ctx);  /* may be NULL */
} QELImporterDescriptor;

/* ---- trainer ---- */

typedef struct QELTrainerProbe {
    int32_t confidence; /* 0: only when named by id; higher wins */
    const char* kind;
    const char* reason;
} QELTrainerProbe;

typedef struct QELTuneContext {
    uint32_t struct_size; /* 64 from the host; trainers require at least 48 */
    const char* model_path;
    const char* data_path;
    const char* out_path;
    char* error;
    uint64_t error_size;
    uint64_t* out_tensors;
    uint32_t force_cpu; /* read only when struct_size covers it */
} QELTuneContext;

typedef struct QELTrainerDescriptor {
    uint32_t abi_version; /* 1 */
    uint32_t struct_size; /* 48 */
    const char* id;
    const char* name;
    uint64_t capabilities;
    int (*probe)(const char* model_path, QELTrainerProbe* probe); /* required */
    int (*tune)(QELTuneContext* ctx);                             /* required */
} QELTrainerDescriptor;

/* ---- tokenizer ---- */

typedef struct QELTokenizerOpaque QELTokenizerOpaque;

typedef struct QELTokenizerDescriptor {
    uint32_t abi_version; /* 1 */
    uint32_t struct_size; /* 96 */
    const char* id;
    const char* name;
    uint64_t capabilities;
    const char* format; /* blob format that create reads */
    int (*create)(const uint8_t* data, size_t size, QELTokenizerOpaque** out, char* err,
                  size_t err_size); /* required */
    void (*destroy)(QELTokenizerOpaque* t);
    /* The ids and the text belong to the instance until its next call or destroy. */
    int (*encode)(QELTokenizerOpaque* t, const char* text, const int** ids,
                  size_t* count); /* required */
    int (*decode)(QELTokenizerOpaque* t, const int* ids, size_t count,
                  const char** text); /* required */
    int (*token_count)(QELTokenizerOpaque* t, const char* text, size_t* count);
    size_t (*vocab_size)(QELTokenizerOpaque* t);
    const char* (*chat_template)(QELTokenizerOpaque* t);
} QELTokenizerDescriptor;

/* ---- execution ---- */

typedef struct QELExecOpaque QELExecOpaque;
typedef struct QELBufferOpaque QELBufferOpaque;

typedef struct QELExecCreateInfo {
    uint32_t struct_size; /* at least 24 */
    const char* backend;  /* NULL, or the back-end name expected */
    uint32_t device;
} QELExecCreateInfo;

typedef struct QELExecutionDescriptor {
    uint32_t abi_version; /* 1 */
    uint32_t struct_size; /* 96 */
    const char* id;
    const char* name;
    uint64_t capabilities;
    int (*probe)(const QELHostAPI* host);
    int (*create)(const QELExecCreateInfo* info, QELExecOpaque** out, char* err, size_t err_size);
    void (*destroy)(QELExecOpaque* e);
    int (*alloc)(QELExecOpaque* e, size_t size, QELBufferOpaque** out, char* err,
                 size_t err_size); /* required */
    void (*free)(QELExecOpaque* e, QELBufferOpaque* b);
    int (*upload)(QELExecOpaque* e, QELBufferOpaque* b, const void* src, size_t size,
                  size_t offset); /* required */
    int (*download)(QELExecOpaque* e, QELBufferOpaque* b, void* dst, size_t size, size_t offset);
    int (*sync)(QELExecOpaque* e);
} QELExecutionDescriptor;

/* ---- back end ---- */

typedef struct QELBackendOpaque QELBackendOpaque;

typedef struct QELBackendDeviceInfo {
    uint32_t struct_size; /* 64, written by the back end */
    uint32_t index;
    const char* id;
    const char* name;
    uint8_t reserved[16];
    uint64_t memory; /* bytes */
    uint32_t api_major;
    uint32_t api_minor;
    uint64_t capabilities;
} QELBackendDeviceInfo;

typedef struct QELBackendDeviceList {
    uint32_t count;    /* devices the back end has (written by enumerate) */
    uint32_t capacity; /* entries the caller provides */
    QELBackendDeviceInfo* devices;
} QELBackendDeviceList;

typedef struct QELBackendCreateInfo {
    uint32_t struct_size;
    uint32_t device;
} QELBackendCreateInfo;

typedef struct QELBackendDescriptor {
    uint32_t abi_version; /* 1 */
    uint32_t struct_size; /* 80 */
    const char* id;
    const char* name;
    const char* version;
    uint64_t capabilities; /* bit 0: left out of device listings */
    int (*probe)(const QELHostAPI* host);
    int (*enumerate)(QELBackendDeviceList* list);
    int (*create)(const QELBackendCreateInfo* info, QELBackendOpaque** out, char* err,
                  size_t err_size);       /* required */
    void (*destroy)(QELBackendOpaque* b); /* required */
    int (*get_device_info)(QELBackendOpaque* b, QELBackendDeviceInfo* info);
} QELBackendDescriptor;

/* ---- sampler ---- */

typedef struct QELSamplerDescriptor {
    uint32_t abi_version; /* 1 */
    const char* id;
    const char* name;
    uint64_t capabilities;
    void* entry0; /* required */
    void* entry1;
    void* entry2; /* required */
    void* entry3;
    void* entry4;
} QELSamplerDescriptor;

/* ---- container format ---- */

typedef struct QELFormatSummary {
    uint32_t reserved0;
    uint32_t version;
    uint32_t sections;
    uint32_t tensors;
    uint64_t size; /* file size in bytes */
} QELFormatSummary;

typedef struct QELFormatTensorInfo {
    const char* name; /* NULL is shown as "?" */
    uint16_t dtype;
    uint16_t ndim;
    uint8_t detail[44];
    uint64_t size;
} QELFormatTensorInfo;

typedef struct QELFormatDescriptor {
    uint32_t abi_version; /* 1 */
    const char* id;       /* the host looks for "qel2" */
    void* reserved0;
    int (*open)(const char* path, void** handle); /* required */
    int (*close)(void* handle);                   /* required */
    int (*summary)(void* handle, QELFormatSummary* summary);
    void* reserved1;
    int (*tensor_info)(void* handle, uint32_t index, QELFormatTensorInfo* info);
    /* May be NULL. Why the calling thread's last failed open failed, as one line (a constant
     * or thread-local text of the plug-in); NULL or empty when there is nothing to add. */
    const char* (*open_error)(void);
} QELFormatDescriptor;

/* Exports of a plug-in library (plain names, looked up by name). qel_plugin_init is required;
 * every other export is optional. Table getters write the entry count into *count and return
 * the first of that many entries, which lie back to back with the kind's fixed entry size. */
typedef const QELPluginDescriptor* (*QELPluginInitFn)(const QELHostAPI* host);
typedef uint64_t (*QELPluginCapabilitiesFn)(void);
typedef const void* (*QELTableGetterFn)(uint32_t* count);

/* Layout of the interface. */
QEL_STATIC_ASSERT(sizeof(QELHostAPI) == 32, "QELHostAPI");
QEL_STATIC_ASSERT(offsetof(QELHostAPI, log) == 8 && offsetof(QELHostAPI, free) == 24, "QELHostAPI");
QEL_STATIC_ASSERT(sizeof(QELCommandDescriptor) == 24, "QELCommandDescriptor");
QEL_STATIC_ASSERT(offsetof(QELCommandDescriptor, execute) == 16, "QELCommandDescriptor");
QEL_STATIC_ASSERT(sizeof(QELPluginDescriptor) == 40, "QELPluginDescriptor");
QEL_STATIC_ASSERT(offsetof(QELPluginDescriptor, name) == 8 &&
                      offsetof(QELPluginDescriptor, commands) == 24 &&
                      offsetof(QELPluginDescriptor, command_count) == 32,
                  "QELPluginDescriptor");
QEL_STATIC_ASSERT(sizeof(QELProbeResult) == 32 && offsetof(QELProbeResult, format) == 8 &&
                      offsetof(QELProbeResult, reason) == 24,
                  "QELProbeResult");
QEL_STATIC_ASSERT(sizeof(QELImportInfo) == 24 && offsetof(QELImportInfo, tensor_count) == 16,
                  "QELImportInfo");
QEL_STATIC_ASSERT(sizeof(QELImportContext) == 56 && offsetof(QELImportContext, dst_path) == 8 &&
                      offsetof(QELImportContext, error) == 16 &&
                      offsetof(QELImportContext, error_size) == 24 &&
                      offsetof(QELImportContext, out_tensors) == 32 &&
                      offsetof(QELImportContext, out_bytes) == 40 &&
                      offsetof(QELImportContext, reserved) == 48,
                  "QELImportContext");
QEL_STATIC_ASSERT(sizeof(QELImporterDescriptor) == 64 && offsetof(QELImporterDescriptor, id) == 8 &&
                      offsetof(QELImporterDescriptor, capabilities) == 24 &&
                      offsetof(QELImporterDescriptor, extensions) == 32 &&
                      offsetof(QELImporterDescriptor, probe) == 40 &&
                      offsetof(QELImporterDescriptor, inspect) == 48 &&
                      offsetof(QELImporterDescriptor, import) == 56,
                  "QELImporterDescriptor");
QEL_STATIC_ASSERT(sizeof(QELTrainerProbe) == 24 && offsetof(QELTrainerProbe, kind) == 8 &&
                      offsetof(QELTrainerProbe, reason) == 16,
                  "QELTrainerProbe");
QEL_STATIC_ASSERT(sizeof(QELTuneContext) == 64 && offsetof(QELTuneContext, model_path) == 8 &&
                      offsetof(QELTuneContext, data_path) == 16 &&
                      offsetof(QELTuneContext, out_path) == 24 &&
                      offsetof(QELTuneContext, error) == 32 &&
                      offsetof(QELTuneContext, error_size) == 40 &&
                      offsetof(QELTuneContext, out_tensors) == 48 &&
                      offsetof(QELTuneContext, force_cpu) == 56,
                  "QELTuneContext");
QEL_STATIC_ASSERT(sizeof(QELTrainerDescriptor) == 48 &&
                      offsetof(QELTrainerDescriptor, struct_size) == 4 &&
                      offsetof(QELTrainerDescriptor, id) == 8 &&
                      offsetof(QELTrainerDescriptor, capabilities) == 24 &&
                      offsetof(QELTrainerDescriptor, probe) == 32 &&
                      offsetof(QELTrainerDescriptor, tune) == 40,
                  "QELTrainerDescriptor");
QEL_STATIC_ASSERT(sizeof(QELTokenizerDescriptor) == 96 &&
                      offsetof(QELTokenizerDescriptor, capabilities) == 24 &&
                      offsetof(QELTokenizerDescriptor, format) == 32 &&
                      offsetof(QELTokenizerDescriptor, create) == 40 &&
                      offsetof(QELTokenizerDescriptor, destroy) == 48 &&
                      offsetof(QELTokenizerDescriptor, encode) == 56 &&
                      offsetof(QELTokenizerDescriptor, decode) == 64 &&
                      offsetof(QELTokenizerDescriptor, token_count) == 72 &&
                      offsetof(QELTokenizerDescriptor, vocab_size) == 80 &&
                      offsetof(QELTokenizerDescriptor, chat_template) == 88,
                  "QELTokenizerDescriptor");
QEL_STATIC_ASSERT(sizeof(QELExecCreateInfo) == 24 && offsetof(QELExecCreateInfo, backend) == 8 &&
                      offsetof(QELExecCreateInfo, device) == 16,
                  "QELExecCreateInfo");
QEL_STATIC_ASSERT(sizeof(QELExecutionDescriptor) == 96 &&
                      offsetof(QELExecutionDescriptor, probe) == 32 &&
                      offsetof(QELExecutionDescriptor, create) == 40 &&
                      offsetof(QELExecutionDescriptor, destroy) == 48 &&
                      offsetof(QELExecutionDescriptor, alloc) == 56 &&
                      offsetof(QELExecutionDescriptor, free) == 64 &&
                      offsetof(QELExecutionDescriptor, upload) == 72 &&
                      offsetof(QELExecutionDescriptor, download) == 80 &&
                      offsetof(QELExecutionDescriptor, sync) == 88,
                  "QELExecutionDescriptor");
QEL_STATIC_ASSERT(sizeof(QELBackendDeviceInfo) == 64 &&
                      offsetof(QELBackendDeviceInfo, index) == 4 &&
                      offsetof(QELBackendDeviceInfo, id) == 8 &&
                      offsetof(QELBackendDeviceInfo, name) == 16 &&
                      offsetof(QELBackendDeviceInfo, reserved) == 24 &&
                      offsetof(QELBackendDeviceInfo, memory) == 40 &&
                      offsetof(QELBackendDeviceInfo, api_major) == 48 &&
                      offsetof(QELBackendDeviceInfo, api_minor) == 52 &&
                      offsetof(QELBackendDeviceInfo, capabilities) == 56,
                  "QELBackendDeviceInfo");
QEL_STATIC_ASSERT(sizeof(QELBackendDeviceList) == 16 &&
                      offsetof(QELBackendDeviceList, capacity) == 4 &&
                      offsetof(QELBackendDeviceList, devices) == 8,
                  "QELBackendDeviceList");
QEL_STATIC_ASSERT(sizeof(QELBackendCreateInfo) == 8 && offsetof(QELBackendCreateInfo, device) == 4,
                  "QELBackendCreateInfo");
QEL_STATIC_ASSERT(sizeof(QELBackendDescriptor) == 80 &&
                      offsetof(QELBackendDescriptor, version) == 24 &&
                      offsetof(QELBackendDescriptor, capabilities) == 32 &&
                      offsetof(QELBackendDescriptor, probe) == 40 &&
                      offsetof(QELBackendDescriptor, enumerate) == 48 &&
                      offsetof(QELBackendDescriptor, create) == 56 &&
                      offsetof(QELBackendDescriptor, destroy) == 64 &&
                      offsetof(QELBackendDescriptor, get_device_info) == 72,
                  "QELBackendDescriptor");
QEL_STATIC_ASSERT(sizeof(QELSamplerDescriptor) == 72 &&
                      offsetof(QELSamplerDescriptor, capabilities) == 24 &&
                      offsetof(QELSamplerDescriptor, entry0) == 32 &&
                      offsetof(QELSamplerDescriptor, entry2) == 48 &&
                      offsetof(QELSamplerDescriptor, entry4) == 64,
                  "QELSamplerDescriptor");
QEL_STATIC_ASSERT(sizeof(QELFormatSummary) == 24 && offsetof(QELFormatSummary, version) == 4 &&
                      offsetof(QELFormatSummary, tensors) == 12 &&
                      offsetof(QELFormatSummary, size) == 16,
                  "QELFormatSummary");
QEL_STATIC_ASSERT(sizeof(QELFormatTensorInfo) == 64 && offsetof(QELFormatTensorInfo, dtype) == 8 &&
                      offsetof(QELFormatTensorInfo, ndim) == 10 &&
                      offsetof(QELFormatTensorInfo, size) == 56,
                  "QELFormatTensorInfo");
QEL_STATIC_ASSERT(sizeof(QELFormatDescriptor) == 72 && offsetof(QELFormatDescriptor, id) == 8 &&
                      offsetof(QELFormatDescriptor, open) == 24 &&
                      offsetof(QELFormatDescriptor, close) == 32 &&
                      offsetof(QELFormatDescriptor, summary) == 40 &&
                      offsetof(QELFormatDescriptor, tensor_info) == 56 &&
                      offsetof(QELFormatDescriptor, open_error) == 64,
                  "QELFormatDescriptor");

#ifdef __cplusplus
}
#endif

#endif /* QEL_PLUGIN_API_H */
