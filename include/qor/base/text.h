// Small text helpers shared across the core and the programs.
#pragma once

#include <cstring>
#include <string>

namespace qor {

inline bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

inline bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// True when `s` ends with `suffix`, ASCII letters of `s` compared in lower case (`suffix` is
// given in lower case).
inline bool endsWithNoCase(const char* s, const char* suffix) {
    const size_t n = std::strlen(s), k = std::strlen(suffix);
    if (n < k) return false;
    for (size_t i = 0; i < k; ++i) {
        char c = s[n - k + i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// `s` fit for a terminal line: control bytes, DEL, C1 controls and bytes that are not UTF-8
// become \xNN escapes; printable text and UTF-8 sequences stay as they are.
std::string printable(const std::string& s);

}  // namespace qor
