// How importer plug-ins report a qor::Status through the plug-in interface: the status code
// mapped to a plug-in status code, the message into the caller's error buffer.
#pragma once

#include <cstdint>
#include <cstdio>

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
inline void putImportError(char* buf, uint64_t size, const char* text) {
    if (!buf || size == 0) return;
    std::snprintf(buf, size_t(size), "%s", text ? text : "");
}

// The failing status's message, or `fallback` when it is empty; returns the mapped code.
inline int reportImportFailure(const QELImportContext* ctx, const Status& s, const char* fallback) {
    const char* m = s.message();
    putImportError(ctx->error, ctx->error_size, m && *m ? m : fallback);
    return importStatusCode(s.code());
}

}  // namespace qor
