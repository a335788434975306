#include "qor/llama/model_detect.h"

namespace qor {

const char* archName(ModelArch arch) {
    switch (arch) {
        case ModelArch::Gemma4:
            return "Gemma4";
        case ModelArch::Llama:
            return "Llama";
        case ModelArch::Qwen1:
            return "Qwen1";
        case ModelArch::Qwen2:
            return "Qwen2";
        case ModelArch::Mistral:
            return "Mistral";
        default:
            return "Unknown";
    }
}

}  // namespace qor
