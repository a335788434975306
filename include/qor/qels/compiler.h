// The compiler of the app language (".qels" source) into bytecode modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qor/qelb/module.h"

namespace qor::qels {

// Limits of one compilation. Past any of them the compile fails with a "line N: ..." message
// instead of growing without bound.
inline constexpr size_t kMaxSourceBytes = 16u << 20;  // source text
inline constexpr size_t kMaxStringBytes = 1u << 20;   // one string literal
inline constexpr uint32_t kMaxFieldBytes = 1u << 20;  // the text buffer of one `field`
inline constexpr size_t kMaxDataBytes = 64u << 20;    // the whole data segment
inline constexpr size_t kMaxCodeInsns = 1u << 24;     // instructions of the module
inline constexpr int kMaxFuncSlots = 1 << 20;         // slots of one function
inline constexpr int kMaxExprDepth = 100;             // nesting of expressions
inline constexpr int kMaxBlockDepth = 100;
// A function's name goes into the module and onto its line of the disassembly, which holds 255
// characters.
inline constexpr size_t kMaxFuncNameBytes = 128;  // nesting of blocks

// Compiles the whole source into `out`. On success `out` is a complete module (entry function
// 0, one data segment at guest address 1024 when there is data). On failure returns false with
// `err` set to the first error, "line N: ..." (or "no func in the source"); `out` is then
// incomplete and must not be used. Reentrant: all state lives in the call.
bool compile(const std::string& src, qelb::Module& out, std::string& err);

}  // namespace qor::qels
