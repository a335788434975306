// The byte-level vocabularies' fixed byte-to-character table: bytes 0x21-0x7E, 0xA1-0xAC and
// 0xAE-0xFF stand for the characters of the same code; the other 68 byte values, in increasing
// order, for U+0100, U+0101, ... (so space is U+0120 and line feed U+010A).
#pragma once

#include <cstdint>

namespace qor::bytechars {

inline uint32_t codepointOf(uint8_t b) {
    static const struct Table {
        uint32_t cp[256];
        Table() {
            uint32_t n = 0;
            for (int i = 0; i < 256; ++i) {
                bool same = (i >= 0x21 && i <= 0x7E) || (i >= 0xA1 && i <= 0xAC) || i >= 0xAE;
                cp[i] = same ? uint32_t(i) : 0x100 + n++;
            }
        }
    } table;
    return table.cp[b];
}

// The byte a character stands for, or -1 when it is not in the table.
inline int byteOf(uint32_t cp) {
    if ((cp >= 0x21 && cp <= 0x7E) || (cp >= 0xA1 && cp <= 0xAC) || (cp >= 0xAE && cp <= 0xFF))
        return int(cp);
    static const struct Reverse {
        int16_t b[68];
        Reverse() {
            for (int i = 0; i < 256; ++i) {
                uint32_t c = codepointOf(uint8_t(i));
                if (c >= 0x100) b[c - 0x100] = int16_t(i);
            }
        }
    } rev;
    return cp >= 0x100 && cp < 0x100 + 68 ? rev.b[cp - 0x100] : -1;
}

}  // namespace qor::bytechars
