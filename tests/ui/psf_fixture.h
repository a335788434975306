// Small console fonts for tests: PSF2 and PSF1 files with a deterministic bit pattern per
// glyph, and gzip compression of any bytes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ui_test {

inline void putLe32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// Glyph g, byte k: a pattern that differs from glyph to glyph and row to row.
inline uint8_t glyphByte(uint32_t g, uint32_t k) {
    return uint8_t((g * 37u + k * 11u + 5u) * 2654435761u >> 24);
}

// The glyph area alone, `bytesPer` bytes per glyph.
inline std::vector<uint8_t> glyphArea(uint32_t count, uint32_t bytesPer) {
    std::vector<uint8_t> out;
    for (uint32_t g = 0; g < count; ++g)
        for (uint32_t k = 0; k < bytesPer; ++k) out.push_back(glyphByte(g, k));
    return out;
}

struct Psf2 {
    uint32_t width = 8, height = 8, count = 128;
    uint32_t bytesPer = 0;     // 0: height * ceil(width / 8)
    uint32_t headerSize = 32;  // the glyphs start here (the gap is zero bytes)
    int64_t cut = 0;           // bytes left off the end

    // A Unicode table: per glyph, its entry's bytes (UTF-8 code points, 0xFE before each
    // sequence); each entry ends with 0xFF. Empty: no table (flags 0).
    std::vector<std::string> unicode;

    uint32_t glyphBytes() const { return bytesPer ? bytesPer : height * ((width + 7) / 8); }
    std::string bytes() const {
        std::string s = "\x72\xB5\x4A\x86";
        putLe32(s, 0);
        putLe32(s, headerSize);
        putLe32(s, unicode.empty() ? 0 : 1);
        putLe32(s, count);
        putLe32(s, glyphBytes());
        putLe32(s, height);
        putLe32(s, width);
        s.resize(headerSize > s.size() ? headerSize : s.size(), '\0');
        const std::vector<uint8_t> g = glyphArea(count, glyphBytes());
        s.append(g.begin(), g.end());
        if (unicode.empty()) s += "unicode table, ignored";  // flags 0: not read
        for (const std::string& e : unicode) s += e + "\xFF";
        if (cut) s.resize(size_t(int64_t(s.size()) - cut));
        return s;
    }
};

// mode bit 0: 512 glyphs, else 256; width 8, height = charSize.
inline std::string psf1(uint8_t mode, uint8_t charSize, int64_t cut = 0) {
    std::string s = "\x36\x04";
    s.push_back(char(mode));
    s.push_back(char(charSize));
    const std::vector<uint8_t> g = glyphArea((mode & 1) ? 512 : 256, charSize);
    s.append(g.begin(), g.end());
    if (cut) s.resize(size_t(int64_t(s.size()) - cut));
    return s;
}

// A PSF1 font of 256 glyphs with the Unicode table bit set (mode 0x02), the table holding per
// glyph its 16-bit code points (0xFFFE before each sequence), each entry ended by 0xFFFF.
inline std::string psf1Unicode(uint8_t charSize, const std::vector<std::vector<uint16_t>>& table) {
    std::string s = psf1(0x02, charSize);
    for (size_t g = 0; g < 256; ++g) {
        if (g < table.size())
            for (uint16_t u : table[g]) s += {char(u & 0xFF), char(u >> 8)};
        s += "\xFF\xFF";
    }
    return s;
}

inline std::string gzip(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);  // gzip wrapper
    std::string out(deflateBound(&z, uLong(in.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace ui_test
