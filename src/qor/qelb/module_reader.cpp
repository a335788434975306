// Parsing of the ".qelb" layout. Every offset is computed in 64 bits with overflow checks, and
// nothing is read before it is known to lie inside the buffer.
#include <cstring>

#include "qor/qelb/module_io.h"

namespace qor::qelb {

namespace {

// a + b, false on 64-bit overflow.
inline bool addOk(uint64_t a, uint64_t b, uint64_t& out) {
    // The builtin returns true on overflow, hence the negation. On failure `out` holds the wrapped
    // sum and must not be used.
    return !__builtin_add_overflow(a, b, &out);
}

// Next multiple of 8: 41 gives 48, and 48 stays 48. The last seven values are refused because
// adding 7 could wrap to a small offset that would pass later bounds checks.
inline bool roundUp8(uint64_t v, uint64_t& out) {
    if (v > UINT64_MAX - 7) return false;
    out = (v + 7) & ~uint64_t(7);
    return true;
}

// T must be trivially copyable, and the caller must already have checked that `count` records lie
// inside the buffer.
template <class T>
void copyRecords(const uint8_t* src, uint64_t count, std::vector<T>& out) {
    out.resize(count);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (count) std::memcpy(out.data(), src, count * sizeof(T));
}

}  // namespace

bool readModule(const uint8_t* data, size_t size, Module& out, std::string& err) {
    if (size < sizeof(Header)) {
        err = "qelb: too small";
        return false;
    }
    Header h;
    std::memcpy(&h, data, sizeof h);
    if (std::memcmp(h.magic, kMagic, 4) != 0) {
        err = "qelb: bad magic";
        return false;
    }
    if (h.version != kVersion) {
        err = "qelb: unsupported version " + std::to_string(h.version);
        return false;
    }
    // The three tables have u32 counts: their offsets cannot overflow 64 bits.
    const uint64_t funcsOff = sizeof(Header);
    const uint64_t globalsOff = funcsOff + uint64_t(sizeof(FuncMeta)) * h.funcCount;
    const uint64_t segsOff = globalsOff + uint64_t(sizeof(Global)) * h.globalCount;
    const uint64_t namesOff = segsOff + uint64_t(sizeof(DataSeg)) * h.dataSegCount;
    auto truncated = [&] {
        err = "qelb: truncated module";
        return false;
    };
    // Has to come before the loop below, which reads the segment table straight from the buffer.
    if (namesOff > size) return truncated();
    uint64_t dataOff = 0;
    if (!roundUp8(namesOff + h.nameBlobSize, dataOff)) return truncated();
    // The data size is derived as the furthest segment end: segments at 0 with size 16 and at 8
    // with size 24 give 32. No segments give 0.
    uint64_t dataSize = 0;
    for (uint32_t i = 0; i < h.dataSegCount; ++i) {
        DataSeg s;
        std::memcpy(&s, data + segsOff + uint64_t(sizeof(DataSeg)) * i, sizeof s);
        uint64_t segEnd;
        if (!addOk(s.dataOff, s.size, segEnd)) return truncated();
        if (segEnd > dataSize) dataSize = segEnd;
    }
    uint64_t codeOff = 0, codeBytes = 0, end = 0;
    if (!addOk(dataOff, dataSize, codeOff) || !roundUp8(codeOff, codeOff)) return truncated();
    if (__builtin_mul_overflow(h.codeCount, uint64_t(sizeof(Insn)), &codeBytes)) return truncated();
    // Code comes last, so this one bound also covers names and data. It must precede the copies,
    // or a huge codeCount could trigger a huge allocation.
    if (!addOk(codeOff, codeBytes, end) || end > size) return truncated();

    // Filled locally and moved at the end, so `out` keeps its old contents if anything fails.
    Module m;
    m.h = h;
    copyRecords(data + funcsOff, h.funcCount, m.funcs);
    copyRecords(data + globalsOff, h.globalCount, m.globals);
    copyRecords(data + segsOff, h.dataSegCount, m.segs);
    m.names.assign(reinterpret_cast<const char*>(data + namesOff), h.nameBlobSize);
    m.data.assign(data + dataOff, data + dataOff + dataSize);
    copyRecords(data + codeOff, h.codeCount, m.code);
    out = std::move(m);
    return true;
}

}  // namespace qor::qelb
