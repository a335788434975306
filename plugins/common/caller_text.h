// Texts into buffers the caller owns (error reasons, answers): cut to the capacity less one byte
// and terminated; nothing for a null buffer or a capacity of 0. Header-only, for every plug-in
// (no CMakeLists.txt: not a plug-in of its own).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace qel_plugin {

// Zero bytes within `text` are copied as they are.
inline void putText(char* out, uint64_t cap, std::string_view text) {
    if (!out || cap == 0) return;
    const size_t n = text.size() < cap - 1 ? text.size() : size_t(cap - 1);
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

inline void putText(char* out, uint64_t cap, const char* text) {
    putText(out, cap, std::string_view(text ? text : ""));
}

inline void putText(char* out, uint64_t cap, const std::string& text) {
    putText(out, cap, std::string_view(text));
}

// The same for a printf-style format.
inline void putTextf(char* out, uint64_t cap, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

inline void putTextf(char* out, uint64_t cap, const char* fmt, ...) {
    if (!out || cap == 0) return;
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text(n > 0 ? size_t(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size(), fmt, again);
    va_end(again);
    text.resize(n > 0 ? size_t(n) : 0);
    putText(out, cap, text);
}

}  // namespace qel_plugin
