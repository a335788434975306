// Model families the CPU inference core tells apart, and a guess of an opened model's family.
#pragma once

#include <cstdint>

namespace qor {

class QELLoader;

enum class ModelArch : uint8_t {
    Unknown = 0,
    Gemma4 = 1,
    Llama = 2,
    Qwen1 = 3,
    Qwen2 = 4,
    Mistral = 5,
};

const char* archName(ModelArch arch);
ModelArch detectArchitecture(const QELLoader& loader);

}  // namespace qor
