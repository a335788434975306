// The container format "qel2" for `qel info`: opens a model container with the validating
// reader and answers its summary and its tensor index. Any container the reader accepts is
// described, whatever wrote it (the fixture builder, the importers, the trainers).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qel/plugin_api.h"
#include "qor/container/qel2_reader.h"

namespace {

struct Container {
    qor::QEL2Reader reader;
    uint64_t size = 0;
};

thread_local std::string openError;
thread_local std::string tensorName;

int fail(int status, std::string why) {
    openError = std::move(why);
    return status;
}

int fmtOpen(const char* path, void** handle) {
    openError.clear();
    if (!path || !handle) return fail(QEL_INVALID_ARGUMENT, "no path");
    *handle = nullptr;
    // The system's reason for a file that is not there or not readable says more than the
    // reader's "cannot open file".
    struct stat st;
    if (stat(path, &st) != 0) return fail(QEL_IO_ERROR, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail(QEL_IO_ERROR, "is a directory, not a container file");
    if (st.st_size == 0) return fail(QEL_ERROR, "the file is empty");
    auto* c = new Container;
    qor::Status s = c->reader.open(path);
    if (!s.ok()) {
        delete c;
        return fail(s.code() == qor::StatusCode::IOError ? QEL_IO_ERROR : QEL_ERROR, s.message());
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
    if (!handle || !s) return QEL_INVALID_ARGUMENT;
    const Container* c = static_cast<const Container*>(handle);
    s->version = c->reader.header().version;
    s->sections = c->reader.sectionCount();
    s->tensors = c->reader.tensorCount();
    s->size = c->size;
    return QEL_OK;
}

int fmtTensorInfo(void* handle, uint32_t index, QELFormatTensorInfo* info) {
    if (!handle || !info) return QEL_INVALID_ARGUMENT;
    const Container* c = static_cast<const Container*>(handle);
    if (index >= c->reader.tensorCount()) return QEL_INVALID_ARGUMENT;
    const qor::qel2::TensorEntry& t = c->reader.tensors()[index];
    tensorName.assign(t.name, strnlen(t.name, sizeof t.name));
    info->name = tensorName.c_str();
    info->dtype = t.dtype;
    info->ndim = t.ndim;
    info->size = t.size;
    return QEL_OK;
}

const char* fmtOpenError() {
    return openError.c_str();
}

const QELFormatDescriptor kFormats[] = {
    {1, "qel2", nullptr, fmtOpen, fmtClose, fmtSummary, nullptr, fmtTensorInfo, fmtOpenError},
};

const QELPluginDescriptor kDescriptor = {
    1, 1, "format-qel2", "QEL2 model container format (summary and tensor index)", nullptr, 0};

}  // namespace

extern "C" QEL_EXPORT const QELPluginDescriptor* qel_plugin_init(const QELHostAPI*) {
    return &kDescriptor;
}
extern "C" QEL_EXPORT const QELFormatDescriptor* qel_plugin_format(uint32_t* count) {
    if (count) *count = 1;
    return kFormats;
}
