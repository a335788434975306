// Small text helpers shared across the core and the programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// The UTF-8 sequence starting at byte i (< s.size()) of `s`: its length in bytes with its code
// point in `cp`, or 0 when the bytes there are no well-formed sequence (a stray continuation
// byte, a cut or overlong sequence, a UTF-16 half, a value past U+10FFFF).
size_t utf8At(const std::string& s, size_t i, uint32_t& cp);
// Where utf8At finds no sequence: the bytes that stand for one replacement character, the
// longest start of a well-formed sequence there, at least one byte.
size_t utf8BadLength(const std::string& s, size_t i);

// The thread count a text names, as OMP_NUM_THREADS gives it: its leading positive integer
// (the first entry of a list such as "4,2"), at most 65535; 0 for null and for any other text.
inline int threadCountOf(const char* text) {
    if (!text) return 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || (*end != '\0' && *end != ',') || n <= 0) return 0;
    return n > 65535 ? 65535 : int(n);
}

// `s` fit for a terminal line: control bytes, DEL, C1 controls and bytes that are not UTF-8
// become \xNN escapes; printable text and UTF-8 sequences stay as they are.
std::string printable(const std::string& s);
// The same for text of several lines: TAB and LF stay as they are.
std::string printableLines(const std::string& s);

// The help language of a command line: true (Chinese) when the last of the language words among
// argv[first..] is "-c" or "--cn", false (English, the default) when it is "-e" or "--en".
bool helpWantsZh(int argc, char** argv, int first);

}  // namespace qor
