// Text made fit for a terminal line.
#include "qor/base/text.h"

namespace qor {

std::string printable(const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                escape(c);
            else
                out += char(c);
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence passes, except the C1 controls U+0080..U+009F.
        size_t len = c >= 0xc2 && c <= 0xdf   ? 2
                     : c >= 0xe0 && c <= 0xef ? 3
                     : c >= 0xf0 && c <= 0xf4 ? 4
                                              : 0;
        bool good = len && i + len <= s.size();
        for (size_t k = 1; good && k < len; ++k)
            good = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
        if (good && len == 3) {
            const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            good = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
        }
        if (good && len == 4) {
            const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            good = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
        }
        if (good && len == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0)
            good = false;
        if (!good) {
            escape(c);
            ++i;
            continue;
        }
        out.append(s, i, len);
        i += len;
    }
    return out;
}

}  // namespace qor
