// Console fonts (PSF1 and PSF2, plain or gzip-compressed, with their Unicode tables) and UTF-8
// text. A glyph's ink is filled run by run (one rectangle per stretch of set bits in a glyph
// row), and glyphs that lie wholly off the canvas are skipped; pen positions are 64-bit, so no
// scale or coordinate can wrap them back onto the canvas or make a text cost more than its
// visible part.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor/base/file_io.h"
#include "qor/base/text.h"

#include "qor/ui/runtime_host.h"

namespace qor::qelui {

const char* const kFontFiles[5] = {
    "/usr/share/consolefonts/CyrSlav-VGA28x16.psf.gz",
    "/usr/share/consolefonts/CyrSlav-VGA14.psf.gz",
    "/usr/share/consolefonts/FullCyrSlav-Fixed13.psf.gz",
    "/usr/share/consolefonts/default8x16.psf.gz",
    "/usr/share/consolefonts/LatArCyrHeb-16.psf.gz",
};

namespace {

constexpr uint32_t kOpaqueBlack = 0xFF000000u;

uint32_t le32(const std::string& b, size_t off) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + off;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The file's bytes, decompressed when `gz`; false when it cannot be read, is not gzip data
// (with `gz`) or is larger than `cap`.
bool readFontFile(const char* path, bool gz, size_t cap, std::string& out) {
    out.clear();
    char buf[4096];
    if (gz) {
        gzFile f = gzopen(path, "rb");
        if (!f) return false;
        bool ok = true;
        for (;;) {
            const int n = gzread(f, buf, sizeof buf);
            if (n < 0) ok = false;
            if (n <= 0) break;
            if (gzdirect(f) || out.size() + size_t(n) > cap) {
                ok = false;
                break;
            }
            out.append(buf, size_t(n));
        }
        gzclose(f);
        return ok;
    }
    FILE* f = openRegularFile(path);
    if (!f) return false;
    bool ok = true;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (out.size() + n > cap) {
            ok = false;
            break;
        }
        out.append(buf, n);
    }
    if (std::ferror(f)) ok = false;
    std::fclose(f);
    return ok;
}

// The Unicode table after the glyphs: each glyph's entry lists the code points it shows, then
// optional sequences (each introduced by `seq`) that are not single code points and are passed
// over, then `end`. PSF2 writes the code points in UTF-8 with the bytes 0xFE and 0xFF as `seq`
// and `end`; PSF1 as 16-bit little-endian words with 0xFFFE and 0xFFFF. A code point keeps
// the first glyph that lists it; a table cut short keeps the entries read so far.
std::vector<std::pair<uint32_t, uint32_t>> unicodeTable(const std::string& b, size_t at,
                                                        uint32_t count, bool psf2) {
    std::vector<std::pair<uint32_t, uint32_t>> t;
    uint32_t glyph = 0;
    bool inSeq = false;
    for (size_t i = at; i < b.size() && glyph < count;) {
        uint32_t cp;
        if (psf2) {
            const unsigned char c = static_cast<unsigned char>(b[i]);
            if (c == 0xFF || c == 0xFE) {
                ++i;
                cp = c == 0xFF ? 0xFFFF : 0xFFFE;
            } else {
                const size_t n = utf8At(b, i, cp);
                i += n ? n : 1;
                if (!n) continue;  // a damaged entry: the byte is passed over
            }
        } else {
            if (i + 1 >= b.size()) break;
            cp = uint32_t(static_cast<unsigned char>(b[i])) |
                 uint32_t(static_cast<unsigned char>(b[i + 1])) << 8;
            i += 2;
        }
        if (cp == 0xFFFF) {
            ++glyph;
            inSeq = false;
        } else if (cp == 0xFFFE) {
            inSeq = true;
        } else if (!inSeq) {
            t.emplace_back(cp, glyph);
        }
    }
    std::stable_sort(t.begin(), t.end(),
                     [](const auto& a, const auto& c) { return a.first < c.first; });
    t.erase(std::unique(t.begin(), t.end(),
                        [](const auto& a, const auto& c) { return a.first == c.first; }),
            t.end());
    return t;
}

// Fills the part of [x, x + w) x [y, y + h) that lies on the canvas.
void fillClipped(ui::Canvas& c, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t colour) {
    const int64_t left = std::max<int64_t>(x, 0), top = std::max<int64_t>(y, 0);
    const int64_t right = std::min<int64_t>(x + w, c.w), bottom = std::min<int64_t>(y + h, c.h);
    if (left >= right || top >= bottom) return;
    c.fillRect(int32_t(left), int32_t(top), int32_t(right - left), int32_t(bottom - top), colour);
}

}  // namespace

void RuntimeHost::loadFont() {
    fontTried_ = true;
    const char* env = std::getenv("QEL_UI_FONT");
    if (env && env[0] && loadOne(env)) return;
    for (const char* path : kFontFiles)
        if (loadOne(path)) return;
}

bool RuntimeHost::loadOne(const char* path) {
    const size_t len = std::strlen(path);
    const bool gz = len >= 4 && std::strcmp(path + len - 3, ".gz") == 0;
    std::string bytes;
    if (!readFontFile(path, gz, kMaxFontBytes, bytes) || bytes.empty()) return false;
    return parsePsf(bytes);
}

bool RuntimeHost::parsePsf(const std::string& b) {
    const size_t n = b.size();
    const auto* u = reinterpret_cast<const unsigned char*>(b.data());
    if (n >= 9 && u[0] == 0x72 && u[1] == 0xB5 && u[2] == 0x4A && u[3] == 0x86) {
        if (n < 32) return false;
        const uint32_t headerSize = le32(b, 8), count = le32(b, 16), bytesPer = le32(b, 20);
        const uint32_t height = le32(b, 24), width = le32(b, 28);
        if (headerSize == 0 || count == 0 || bytesPer == 0) return false;
        const unsigned __int128 area = static_cast<unsigned __int128>(count) * bytesPer;
        if (headerSize + area > n) return false;
        if (width < 1 || width > 64 || height < 1 || height > 64) return false;
        // Every row of every glyph must lie inside the glyph's bytes.
        if (bytesPer < height * ((width + 7) / 8)) return false;
        glyphs_.assign(b.begin() + headerSize, b.begin() + headerSize + size_t(area));
        const bool hasTable = le32(b, 12) & 1;
        setUnicode(hasTable ? unicodeTable(b, headerSize + size_t(area), count, true)
                            : std::vector<std::pair<uint32_t, uint32_t>>());
        glyphCount_ = int32_t(count);
        glyphBytes_ = int32_t(bytesPer);
        glyphH_ = int32_t(height);
        glyphW_ = int32_t(width);
        return true;
    }
    if (n >= 5 && u[0] == 0x36 && u[1] == 0x04) {
        const size_t count = (u[2] & 1) ? 512 : 256, size = u[3];
        if (size == 0 || 4 + count * size > n) return false;
        glyphs_.assign(b.begin() + 4, b.begin() + 4 + count * size);
        const bool hasTable = u[2] & 0x06;  // a table, with or without sequences
        setUnicode(hasTable ? unicodeTable(b, 4 + count * size, uint32_t(count), false)
                            : std::vector<std::pair<uint32_t, uint32_t>>());
        glyphCount_ = int32_t(count);
        glyphBytes_ = glyphH_ = int32_t(size);
        glyphW_ = 8;
        return true;
    }
    return false;
}

void RuntimeHost::setUnicode(std::vector<std::pair<uint32_t, uint32_t>> table) {
    unicode_ = std::move(table);
    replacement_ = kNoGlyph;  // what glyphFor answers for U+FFFD when the table lacks it too
    replacement_ = glyphFor(0xFFFD);
}

uint32_t RuntimeHost::glyphFor(uint32_t cp) const {
    if (unicode_.empty()) return cp < 0x80 ? cp : kNoGlyph;
    const auto it = std::lower_bound(unicode_.begin(), unicode_.end(), cp,
                                     [](const auto& e, uint32_t v) { return e.first < v; });
    return it != unicode_.end() && it->first == cp ? it->second : replacement_;
}

void RuntimeHost::text(int x, int y, const std::string& s, uint32_t colour, int scale) {
    if (!window_) return;
    const int64_t sc = scale < 1 ? 1 : scale;
    int64_t penX = x, penY = y;
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0xFFFD;
        const size_t n = utf8At(s, i, cp);
        i += n ? n : utf8BadLength(s, i);
        if (cp == '\n') {
            penX = x;
            penY += glyphH_ * sc;
            continue;
        }
        drawGlyphAt(penX, penY, glyphFor(cp), colour, sc);
        penX += glyphW_ * sc;
    }
}

void RuntimeHost::drawGlyph(int x, int y, uint32_t glyph, uint32_t colour, int scale) {
    if (window_) drawGlyphAt(x, y, glyph, colour, scale);
}

void RuntimeHost::drawGlyphAt(int64_t x, int64_t y, uint32_t c, uint32_t colour, int64_t s) {
    ui::Canvas& cv = window_->canvas;
    const int64_t gw = glyphW_, gh = glyphH_;
    if (x >= cv.w || y >= cv.h || x + gw * s <= 0 || y + gh * s <= 0) return;  // off the canvas
    if (glyphs_.empty() || c >= uint32_t(glyphCount_)) {
        fillClipped(cv, x, y, gw * s, gh * s, colour);
        fillClipped(cv, x + s, y + s, (gw - 2) * s, (gh - 2) * s, kOpaqueBlack);
        return;
    }
    if (gw < 1 || gh < 1) return;
    const size_t rowBytes = size_t(gw + 7) / 8;
    const uint8_t* g = glyphs_.data() + size_t(c) * size_t(glyphBytes_);
    for (int64_t i = 0; i < gh; ++i) {
        const uint8_t* row = g + size_t(i) * rowBytes;
        const int64_t top = y + i * s;
        if (top >= cv.h) break;
        if (top + s <= 0) continue;
        for (int64_t j = 0; j < gw;) {
            if (!(row[j / 8] & (0x80 >> (j % 8)))) {
                ++j;
                continue;
            }
            const int64_t start = j;
            while (j < gw && (row[j / 8] & (0x80 >> (j % 8)))) ++j;
            fillClipped(cv, x + start * s, top, (j - start) * s, s, colour);
        }
    }
}

}  // namespace qor::qelui
