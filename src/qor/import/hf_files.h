// Whole-file reads of the Hugging Face directory reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qor/base/json.h"

namespace qor::hf {

constexpr size_t kJsonDepth = 64;

// The whole file; false when it cannot be opened or read, is empty, or is larger than
// HfImporter::kMaxFile. The size is taken in 64 bits.
bool readFile(const std::string& path, std::vector<uint8_t>& out);

// The file parsed as JSON; false when it cannot be read or parsed. `raw`, when given, receives
// the bytes (also when they do not parse).
bool readJson(const std::string& path, json::Value& out, std::vector<uint8_t>* raw = nullptr);

}  // namespace qor::hf
