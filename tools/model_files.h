// What a newcomer's model path is, when it is no qel container, and the one-line answers that
// name the next step.
#pragma once

#include <string>

namespace qel {

// "a GGUF file", "a safetensors file", "a PyTorch checkpoint" or "a Hugging Face model
// directory" when `path` is one of those, else null.
const char* foreignModelKind(const std::string& path);

// When `path` is a foreign model: says so for command `cmd` in one line naming the conversion,
// and returns true.
bool saidForeignModel(const char* cmd, const std::string& path);

// When no plug-in was loaded at all: says so for command `cmd` in one line with where qel
// looked, and returns true.
bool saidNoPlugins(const char* cmd);

}  // namespace qel
