// The disassembler: a module as assembly text that the assembler reads back.
#pragma once

#include <string>

#include "qor/qelb/module.h"

namespace qor::qelb {

// The summary line, then each function's line and its instructions. Never fails: what it cannot
// name prints as "?" or "<anon>".
std::string disassemble(const Module& m);

}  // namespace qor::qelb
