// The family codes of the runtime classes and their display names (the architectures a
// container may state are in arch_table.h).
#pragma once

#include <cstdint>

namespace qor {

enum class ModelArch : uint8_t {
    Unknown = 0,
    Gemma4 = 1,
    Llama = 2,
    Qwen1 = 3,
    Qwen2 = 4,
    Mistral = 5,
};

const char* archName(ModelArch arch);

}  // namespace qor
