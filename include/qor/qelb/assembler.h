// The assembler of the line-oriented assembly text (".qela").
#pragma once

#include <string>

#include "qor/qelb/module.h"

namespace qor::qelb {

// Builds `out` from assembly text. On failure returns false with `err` set to the first error
// ("line N: ..." or "no functions in input"); `out` then holds a partial module to discard.
bool assemble(const std::string& text, Module& out, std::string& err);

}  // namespace qor::qelb
