// Serialisation of a module into the ".qelb" layout.
#include <cstring>

#include "qor/qelb/module_io.h"

namespace qor::qelb {

namespace {
constexpr uint64_t roundUp8(uint64_t v) {
    return (v + 7) & ~uint64_t(7);
}
}  // namespace

std::vector<uint8_t> writeModule(const Header& h, const std::vector<FuncMeta>& funcs,
                                 const std::vector<Global>& globals,
                                 const std::vector<DataSeg>& segs, const std::string& names,
                                 const std::vector<uint8_t>& data, const std::vector<Insn>& code) {
    // Section offsets are not stored; readModule recomputes them from the counts, so the order and
    // padding here must match it exactly.
    const uint64_t funcsOff = sizeof(Header);
    const uint64_t globalsOff = funcsOff + sizeof(FuncMeta) * funcs.size();
    const uint64_t segsOff = globalsOff + sizeof(Global) * globals.size();
    const uint64_t namesOff = segsOff + sizeof(DataSeg) * segs.size();
    const uint64_t dataOff = roundUp8(namesOff + names.size());
    // readModule takes the data size from the furthest segment end, so `data` must end there, up
    // to the rounding. If segments end at 20 but `data` has 30 bytes, code is written 32 bytes
    // after dataOff and looked for at 24.
    const uint64_t codeOff = roundUp8(dataOff + data.size());
    const uint64_t total = codeOff + sizeof(Insn) * code.size();

    // Zero filling gives the padding bytes a fixed value, so equal input yields equal output.
    std::vector<uint8_t> out(total, 0);
    // Magic, version and sizes are overwritten below; other fields, such as entryFunc, pass
    // through from the caller.
    Header hh = h;
    std::memcpy(hh.magic, kMagic, 4);
    hh.version = kVersion;
    hh.funcCount = static_cast<uint32_t>(funcs.size());
    hh.globalCount = static_cast<uint32_t>(globals.size());
    hh.dataSegCount = static_cast<uint32_t>(segs.size());
    hh.nameBlobSize = static_cast<uint32_t>(names.size());
    hh.codeCount = code.size();
    std::memcpy(out.data(), &hh, sizeof hh);
    auto put = [&](uint64_t off, const void* src, size_t n) {
        if (n) std::memcpy(out.data() + off, src, n);
    };
    put(funcsOff, funcs.data(), sizeof(FuncMeta) * funcs.size());
    put(globalsOff, globals.data(), sizeof(Global) * globals.size());
    put(segsOff, segs.data(), sizeof(DataSeg) * segs.size());
    put(namesOff, names.data(), names.size());
    put(dataOff, data.data(), data.size());
    put(codeOff, code.data(), sizeof(Insn) * code.size());
    return out;
}

}  // namespace qor::qelb
