// Text made fit for a terminal line, UTF-8 decoding, and the help language of a command line.
#include "qor/base/text.h"

#include <cstring>

namespace qor {

size_t utf8At(const std::string& s, size_t i, uint32_t& cp) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    const size_t len = c >= 0xc2 && c <= 0xdf   ? 2
                       : c >= 0xe0 && c <= 0xef ? 3
                       : c >= 0xf0 && c <= 0xf4 ? 4
                                                : 0;
    if (!len || i + len > s.size()) return 0;
    uint32_t v = c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) return 0;
        v = v << 6 | (b & 0x3f);
    }
    // Overlong forms, UTF-16 halves and values past U+10FFFF are not UTF-8.
    static const uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kLeast[len] || (v >= 0xd800 && v <= 0xdfff) || v > 0x10ffff) return 0;
    cp = v;
    return len;
}

size_t utf8BadLength(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t len = c >= 0xc2 && c <= 0xdf   ? 2
                       : c >= 0xe0 && c <= 0xef ? 3
                       : c >= 0xf0 && c <= 0xf4 ? 4
                                                : 1;
    // The second byte's range keeps out overlong forms, UTF-16 halves and values past U+10FFFF.
    const unsigned char lo = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
    size_t n = 1;
    while (n < len && i + n < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i + n]);
        if (n == 1 ? (b < lo || b > hi) : (b & 0xc0) != 0x80) break;
        ++n;
    }
    return n;
}

namespace {

std::string escaped(const std::string& s, bool keepLines) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0;
        const size_t len = utf8At(s, i, cp);
        // Printable ASCII and well-formed UTF-8 pass, except the C1 controls U+0080..U+009F.
        const bool line = keepLines && (cp == '\t' || cp == '\n');
        if (len == 0 || (cp < 0x20 && !line) || (cp >= 0x7f && cp <= 0x9f)) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            ++i;
            continue;
        }
        out.append(s, i, len);
        i += len;
    }
    return out;
}

}  // namespace

std::string printable(const std::string& s) {
    return escaped(s, false);
}

std::string printableLines(const std::string& s) {
    return escaped(s, true);
}

bool helpWantsZh(int argc, char** argv, int first) {
    bool zh = false;
    for (int i = first; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-c") || !std::strcmp(argv[i], "--cn")) zh = true;
        if (!std::strcmp(argv[i], "-e") || !std::strcmp(argv[i], "--en")) zh = false;
    }
    return zh;
}

}  // namespace qor
