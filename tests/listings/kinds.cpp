// A plug-in with descriptors of every kind for the inspection commands: runtimes, back ends
// with and without devices, an execution, importers, a trainer, tokenizers, a sampler and a
// "qel2" container format that reads containers with the library's reader.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qel/runtime_api.h"
#include "qor/container/qel2_reader.h"

namespace {

// Compares the last m characters of s, case included. The length check has to come first, because
// n - m would wrap round for a text shorter than the suffix. With "m.bare.qel" and ".qel", n is 10
// and m is 4, so the comparison starts at offset 6.
bool endsWith(const char* s, const char* suffix) {
    size_t n = std::strlen(s), m = std::strlen(suffix);
    return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

// ---- runtimes: ".qel" files with confidence 7; ".bare.qel" answers without texts ----

int rtProbe(const char* path, QELRuntimeProbe* p) {
    // A path with another ending is still a successful probe. The record is not cleared here,
    // unlike in impProbe and trProbe, so the caller finds in it whatever it put there.
    if (!endsWith(path, ".qel")) return QEL_OK;
    p->confidence = 7;
    // ".bare.qel" also ends in ".qel", so the confidence is already 7 at this point and just the
    // texts stay unset.
    if (endsWith(path, ".bare.qel")) return QEL_OK;
    p->architecture = "llama";
    p->backend = "cpu";
    p->reason = "kinds: .qel file";
    return QEL_OK;
}
int rtNever(const char*, QELRuntimeProbe*) {
    return QEL_OK;
}
// Refuses each session and leaves the handle unwritten. The message goes out only if there is a
// buffer with room, cut to n bytes including the terminator.
int rtCreate(const char*, const char*, QELRuntimeHandle**, char* err, size_t n) {
    if (err && n) std::snprintf(err, n, "kinds: no sessions");
    return QEL_UNSUPPORTED;
}

// The second entry has a null id and a null name, which a listing has to print as blank columns.
const QELRuntimeDescriptor kRuntimes[] = {
    {1, "kinds-rt", "Kinds runtime", QEL_RT_CPU | QEL_RT_QUANT, rtProbe, rtCreate, nullptr,
     nullptr},
    {1, nullptr, nullptr, 0, rtNever, rtCreate, nullptr, nullptr},
};

// ---- back ends ----

int beCreate(const QELBackendCreateInfo*, QELBackendOpaque**, char*, size_t) {
    return QEL_UNSUPPORTED;
}
void beDestroy(QELBackendOpaque*) {}

// Stores the text pointers without copying, so the arguments must outlive the record; the callers
// here pass literals or null.
void fill(QELBackendDeviceInfo& d, uint32_t index, const char* id, const char* name,
          uint64_t memory, uint32_t major, uint32_t minor, uint64_t caps) {
    d.struct_size = 64;
    d.index = index;
    d.id = id;
    d.name = name;
    d.memory = memory;
    d.api_major = major;
    d.api_minor = minor;
    d.capabilities = caps;
}

// Two devices, filled up to the capacity.
int enumTwo(QELBackendDeviceList* l) {
    if (!l) return QEL_INVALID_ARGUMENT;
    // The count is set before the buffer is looked at, so a caller can pass null devices to learn
    // the number, allocate, and call again.
    l->count = 2;
    if (!l->devices) return QEL_OK;
    // Each slot has its own check: with a capacity of 1 only kg0 is written while the count still
    // says 2. The ull suffix matters, since 8 << 30 does not fit a 32-bit int; here it gives
    // 8589934592.
    if (l->capacity > 0) fill(l->devices[0], 0, "kg0", "Kinds Alpha", 8ull << 30, 1, 3, 0x3);
    if (l->capacity > 1) fill(l->devices[1], 1, "kg1", "Kinds Beta", 1ull << 30, 1, 2, 0x1);
    return QEL_OK;
}
// The pretend Vulkan back end: one device, but left out of the device listing.
int enumVk(QELBackendDeviceList* l) {
    l->count = 1;
    if (l->devices && l->capacity) fill(l->devices[0], 0, "vk0", "Pretend Vulkan", 0, 1, 0, 0);
    return QEL_OK;
}
// Success with nothing found, which a caller must tell apart from the failed count of
// enumCountFails.
int enumNone(QELBackendDeviceList* l) {
    l->count = 0;
    return QEL_OK;
}
int enumCountFails(QELBackendDeviceList*) {
    return QEL_UNSUPPORTED;
}
// Counts one device but fails to fill it.
int enumFillFails(QELBackendDeviceList* l) {
    l->count = 1;
    // Null devices mark the counting pass, which succeeds; the error comes only in the pass that
    // brings a buffer.
    return l->devices ? QEL_IO_ERROR : QEL_OK;
}
// Counts one device, then claims three while filling only the one it was given room for.
int enumGrows(QELBackendDeviceList* l) {
    if (!l->devices) {
        l->count = 1;
        return QEL_OK;
    }
    l->count = 3;
    // The index 5 differs from the array position 0 and the id is null, so a listing has to print
    // the device's own index and cope with an absent text.
    fill(l->devices[0], 5, nullptr, "Kinds Grow", 4096, 2, 0, 0);
    return QEL_OK;
}

// The rows differ mainly in how enumeration answers, down to a null function in kinds-noenum. Bit
// 0 of the capability word keeps a back end out of ls devices, and kinds-vk with 0x1 is the one
// row that sets it. kinds-empty has a null version.
const QELBackendDescriptor kBackends[] = {
    {1, 80, "kinds-gpu", "Kinds GPU", "2.1", 0x6, nullptr, enumTwo, beCreate, beDestroy, nullptr},
    {1, 80, "kinds-vk", "Pretend Vulkan", "0.1", 0x1, nullptr, enumVk, beCreate, beDestroy,
     nullptr},
    {1, 80, "kinds-empty", "No devices", nullptr, 0x4, nullptr, enumNone, beCreate, beDestroy,
     nullptr},
    {1, 80, "kinds-noenum", "Cannot enumerate", "1", 0, nullptr, nullptr, beCreate, beDestroy,
     nullptr},
    {1, 80, "kinds-nocount", "Count fails", "1", 0, nullptr, enumCountFails, beCreate, beDestroy,
     nullptr},
    {1, 80, "kinds-nofill", "Fill fails", "1", 0, nullptr, enumFillFails, beCreate, beDestroy,
     nullptr},
    {1, 80, "kinds-grow", "Grows", "1", 0x2, nullptr, enumGrows, beCreate, beDestroy, nullptr},
};

// ---- execution ----

int exAlloc(QELExecOpaque*, size_t, QELBufferOpaque**, char*, size_t) {
    return QEL_UNSUPPORTED;
}
int exUpload(QELExecOpaque*, QELBufferOpaque*, const void*, size_t, size_t) {
    return QEL_UNSUPPORTED;
}

// exAlloc and exUpload both refuse, and the other entries are null, so a caller must test an entry
// before calling through it.
const QELExecutionDescriptor kExecs[] = {
    {1, 96, "kinds-exec", "Kinds execution", 0x10, nullptr, nullptr, nullptr, exAlloc, nullptr,
     exUpload, nullptr, nullptr},
};

// ---- importers: ".kin" files with confidence 5 ----

int impProbe(const char* path, QELProbeResult* r) {
    if (!path || !r) return QEL_INVALID_ARGUMENT;
    // Clearing comes before the ending is tested, so a declined path reads as confidence 0 with
    // null texts, whatever the record held before.
    std::memset(r, 0, sizeof *r);
    if (!endsWith(path, ".kin")) return QEL_OK;
    r->confidence = 5;
    r->format = "kin";
    r->architecture = "toy";
    r->reason = "kinds: .kin file";
    return QEL_OK;
}
int impNever(const char*, QELProbeResult* r) {
    std::memset(r, 0, sizeof *r);
    return QEL_OK;
}

const QELImporterDescriptor kImporters[] = {
    {1, "kinds-imp", "Kinds importer", 0x8, "kin,kdz", impProbe, nullptr, nullptr},
    {1, "kinds-imp2", "Second importer", 0, nullptr, impNever, nullptr, nullptr},
};

// ---- trainer: ".qel" files with confidence 4 ----

int trProbe(const char* path, QELTrainerProbe* p) {
    std::memset(p, 0, sizeof *p);
    if (!endsWith(path, ".qel")) return QEL_OK;
    // rtProbe answers 7 for the same ending; runtimes and trainers are probed by separate
    // commands, so the two values do not compete.
    p->confidence = 4;
    p->kind = "lora";
    p->reason = "kinds trainer";
    return QEL_OK;
}
int trTune(QELTuneContext*) {
    return QEL_UNSUPPORTED;
}

const QELTrainerDescriptor kTrainers[] = {
    {1, 48, "kinds-tr", "Kinds trainer", 0x20, trProbe, trTune},
};

// ---- tokenizers ----

int tkCreate(const uint8_t*, size_t, QELTokenizerOpaque**, char*, size_t) {
    return QEL_UNSUPPORTED;
}
int tkEncode(QELTokenizerOpaque*, const char*, const int**, size_t*) {
    return QEL_UNSUPPORTED;
}
int tkDecode(QELTokenizerOpaque*, const int*, size_t, const char**) {
    return QEL_UNSUPPORTED;
}

const QELTokenizerDescriptor kTokenizers[] = {
    {1, 96, "kinds-tok", "Kinds tokenizer", 0x40, "kinds-blob", tkCreate, nullptr, tkEncode,
     tkDecode, nullptr, nullptr, nullptr},
    {1, 96, "kinds-tok2", "No format", 0, nullptr, tkCreate, nullptr, tkEncode, tkDecode, nullptr,
     nullptr, nullptr},
};

// ---- sampler ----

int smpEntry() {
    return QEL_OK;
}

// The casts drop the function type. smpEntry serves as a non-null address here, and calling it
// through another signature would be undefined.
const QELSamplerDescriptor kSamplers[] = {
    {1, "kinds-smp", "Kinds sampler", 0x80, reinterpret_cast<void*>(smpEntry), nullptr,
     reinterpret_cast<void*>(smpEntry), nullptr, nullptr},
};

// ---- container format "qel2" ----

struct Container {
    qor::QEL2Reader reader;
    uint64_t size = 0;
};

int fmtOpen(const char* path, void** handle) {
    if (!path || !handle) return QEL_INVALID_ARGUMENT;
    Container* c = new Container;
    struct stat st;
    // Both failures share one exit that frees the container and leaves *handle unwritten, so a
    // caller has nothing to close after an error. On success the caller owns the handle until
    // fmtClose.
    if (stat(path, &st) != 0 || !c->reader.open(path).ok()) {
        delete c;
        return QEL_IO_ERROR;
    }
    c->size = uint64_t(st.st_size);
    *handle = c;
    return QEL_OK;
}
int fmtClose(void* handle) {
    delete static_cast<Container*>(handle);
    return QEL_OK;
}
int fmtSummary(void* handle, QELFormatSummary* s) {
    const Container* c = static_cast<const Container*>(handle);
    s->version = c->reader.header().version;
    s->sections = c->reader.sectionCount();
    s->tensors = c->reader.tensorCount();
    s->size = c->size;
    return QEL_OK;
}
int fmtTensorInfo(void* handle, uint32_t index, QELFormatTensorInfo* info) {
    const Container* c = static_cast<const Container*>(handle);
    if (index >= c->reader.tensorCount()) return QEL_INVALID_ARGUMENT;
    const qor::qel2::TensorEntry& t = c->reader.tensors()[index];
    // info->name points into this buffer, so a name holds until the next call on the same thread;
    // a caller that keeps it longer must copy it.
    thread_local std::string name;
    // strnlen stops at the end of the fixed array, so a name that fills it without a terminator is
    // still read correctly.
    name.assign(t.name, strnlen(t.name, sizeof t.name));
    info->name = name.c_str();
    info->dtype = t.dtype;
    info->ndim = t.ndim;
    info->size = t.size;
    return QEL_OK;
}

const QELFormatDescriptor kFormats[] = {
    {1, "qel2", nullptr, fmtOpen, fmtClose, fmtSummary, nullptr, fmtTensorInfo, nullptr},
};

const QELCommandDescriptor kCommands[] = {
    {"kinds-hello", "says hello", nullptr},
    {nullptr, nullptr, nullptr},
};
// The closing 2 is the length of kCommands, kept in step by hand. It includes the row of nulls,
// which is thus a command to list and not an end mark.
const QELPluginDescriptor kDesc = {1, 7, "kinds", "one descriptor of every kind", kCommands, 2};

// N is deduced from the array, so a descriptor added to a table is counted without another edit. A
// plain pointer does not compile here.
template <class T, size_t N>
const T* table(const T (&t)[N], uint32_t* count) {
    if (count) *count = uint32_t(N);
    return t;
}

}  // namespace

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI*) {
    // Lets tests see whether a command loaded the plug-ins at all.
    if (const char* mark = std::getenv("QEL_TEST_INIT_MARK")) {
        // Each call appends one line, and a mark file that cannot be opened is passed over, so the
        // plug-in loads either way.
        if (FILE* f = std::fopen(mark, "a")) {
            std::fputs("init\n", f);
            std::fclose(f);
        }
    }
    return &kDesc;
}
extern "C" QEL_EXPORT uint64_t qel_plugin_capabilities(void) {
    return 0x2a;
}
extern "C" QEL_EXPORT const QELRuntimeDescriptor* qel_plugin_runtimes(uint32_t* count) {
    return table(kRuntimes, count);
}
extern "C" QEL_EXPORT const QELBackendDescriptor* qel_plugin_backends(uint32_t* count) {
    return table(kBackends, count);
}
extern "C" QEL_EXPORT const QELExecutionDescriptor* qel_plugin_executions(uint32_t* count) {
    return table(kExecs, count);
}
extern "C" QEL_EXPORT const QELImporterDescriptor* qel_plugin_importers(uint32_t* count) {
    return table(kImporters, count);
}
extern "C" QEL_EXPORT const QELTrainerDescriptor* qel_plugin_trainers(uint32_t* count) {
    return table(kTrainers, count);
}
extern "C" QEL_EXPORT const QELTokenizerDescriptor* qel_plugin_tokenizers(uint32_t* count) {
    return table(kTokenizers, count);
}
extern "C" QEL_EXPORT const QELSamplerDescriptor* qel_plugin_samplers(uint32_t* count) {
    return table(kSamplers, count);
}
extern "C" QEL_EXPORT const QELFormatDescriptor* qel_plugin_format(uint32_t* count) {
    return table(kFormats, count);
}
