// How the importer plug-ins report a qor::Status at the plug-in interface: the status code
// mapped to a plug-in status code, the message into the caller's error buffer. The importer
// core knows nothing of the interface; only the plug-ins include this.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "../common/caller_text.h"
#include "qel/plugin_api.h"
#include "qor/base/status.h"

namespace qor {

inline int importStatusCode(StatusCode code) {
    switch (code) {
        case StatusCode::Ok:
            return QEL_OK;
        case StatusCode::InvalidFormat:
            return QEL_INVALID_ARGUMENT;
        case StatusCode::Unsupported:
            return QEL_UNSUPPORTED;
        case StatusCode::Corrupted:
            return QEL_CORRUPT;
        case StatusCode::IOError:
            return QEL_IO_ERROR;
    }
    return QEL_ERROR;
}

// Writes `text` into the caller's buffer, cut to size - 1 bytes and terminated; nothing for a
// null buffer or a size of 0.
using qel_plugin::putText;

// The failing status's message, or `fallback` when it is empty; returns the mapped code.
inline int reportImportFailure(const QELImportContext* ctx, const Status& s, const char* fallback) {
    const char* m = s.message();
    putText(ctx->error, ctx->error_size, m && *m ? m : fallback);
    return importStatusCode(s.code());
}

// The results of a successful import: the tensor count, and the size of the written file
// when the file system reports it (left as it was otherwise).
inline int reportImportSuccess(const QELImportContext* ctx, uint64_t tensors) {
    if (ctx->out_tensors) *ctx->out_tensors = tensors;
    if (ctx->out_bytes) {
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(ctx->dst_path, ec);
        if (!ec) *ctx->out_bytes = uint64_t(size);
    }
    return QEL_OK;
}

// Runs the body of an interface entry point so that no exception crosses the plug-in
// interface: one that escapes (out of memory, or any other) becomes QEL_ERROR, with a one-line
// message naming `component` in the error buffer when there is one.
template <class Body>
int guardEntry(char* err, uint64_t errSize, const char* component, Body&& body) noexcept {
    const char* what = "unexpected failure";
    try {
        return body();
    } catch (const std::bad_alloc&) {
        what = "out of memory";
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    putText(err, errSize, std::string(component) + ": " + what);
    return QEL_ERROR;
}

// The error buffer of an import context, when the context is large enough to hold one.
inline char* importErrorBuffer(const QELImportContext* ctx) {
    return ctx && ctx->struct_size >= 48 ? ctx->error : nullptr;
}
inline uint64_t importErrorSize(const QELImportContext* ctx) {
    return ctx && ctx->struct_size >= 48 ? ctx->error_size : 0;
}

}  // namespace qor
