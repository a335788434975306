// Turning a Module into the bytes of a ".qelb" file and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/qelb/module.h"

namespace qor::qelb {

// Serialises the parts of a module. The header's magic, version and counts are set from the
// arguments; everything else in it is written unchanged. Nothing is checked: `data` must end at
// the furthest segment end for the result to read back.
std::vector<uint8_t> writeModule(const Header& h, const std::vector<FuncMeta>& funcs,
                                 const std::vector<Global>& globals,
                                 const std::vector<DataSeg>& segs, const std::string& names,
                                 const std::vector<uint8_t>& data, const std::vector<Insn>& code);
inline std::vector<uint8_t> writeModule(const Module& m) {
    return writeModule(m.h, m.funcs, m.globals, m.segs, m.names, m.data, m.code);
}

// Parses and checks the layout of a module. On failure `err` gets the reason ("qelb: ...") and
// `out` is left untouched. Only the layout is checked; indices and code are checked by the
// loader and the interpreter.
bool readModule(const uint8_t* data, size_t size, Module& out, std::string& err);

}  // namespace qor::qelb
