// No exception leaves a runtime plug-in: each entry point of its tables is wrapped so that an
// exception (std::bad_alloc from a model whose sizes the host cannot hold, or any other) becomes
// QEL_ERROR with its reason, in the caller's error buffer for create and on the plug-in's log
// line otherwise. Header-only, for the runtime plug-ins.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <string>

#include "../common/caller_text.h"
#include "qel/runtime_api_v2.h"

namespace qel_edge {

// The reason of the exception being handled; call only inside a catch block.
inline std::string exceptionReason() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unexpected internal error";
    }
}

// Guarded<Fn, Report>::call has Fn's signature. Report receives one line.
template <auto Fn, auto Report>
struct Guarded;

template <class... A, int (*Fn)(A...), void (*Report)(const char*)>
struct Guarded<Fn, Report> {
    static int call(A... a) noexcept {
        try {
            return Fn(a...);
        } catch (...) {
            Report(exceptionReason().c_str());
            return QEL_ERROR;
        }
    }
};

template <class... A, void (*Fn)(A...), void (*Report)(const char*)>
struct Guarded<Fn, Report> {
    static void call(A... a) noexcept {
        try {
            Fn(a...);
        } catch (...) {
            Report(exceptionReason().c_str());
        }
    }
};

// Create reports into the caller's buffer.
template <int (*Fn)(const char*, const char*, QELRuntimeHandle**, char*, size_t),
          void (*Report)(const char*)>
struct Guarded<Fn, Report> {
    static int call(const char* path, const char* hint, QELRuntimeHandle** handle, char* err,
                    size_t errSize) noexcept {
        try {
            return Fn(path, hint, handle, err, errSize);
        } catch (...) {
            const std::string why = exceptionReason();
            qel_plugin::putText(err, errSize, "runtime create failed: " + why);
            Report(why.c_str());
            return QEL_ERROR;
        }
    }
};

}  // namespace qel_edge
