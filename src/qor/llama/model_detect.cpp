#include "qor/llama/model_detect.h"

#include <cstring>
#include <string>

#include "qor/container/qel_loader.h"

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

ModelArch detectArchitecture(const QELLoader& loader) {
    static const struct {
        const char* value;
        ModelArch arch;
    } kExact[] = {
        {"qwen", ModelArch::Qwen1},
        {"QwenForCausalLM", ModelArch::Qwen1},
        {"llama", ModelArch::Llama},
        {"llama2", ModelArch::Llama},
        {"llama3", ModelArch::Llama},
        {"llama3.1", ModelArch::Llama},
        {"llama3_1", ModelArch::Llama},
        {"LlamaForCausalLM", ModelArch::Llama},
        {"qwen2", ModelArch::Qwen2},
        {"qwen2.5", ModelArch::Qwen2},
        {"Qwen2ForCausalLM", ModelArch::Qwen2},
        {"gemma4", ModelArch::Gemma4},
        {"Gemma4ForCausalLM", ModelArch::Gemma4},
        {"mistral", ModelArch::Mistral},
        {"MistralForCausalLM", ModelArch::Mistral},
    };
    std::string s;
    if (loader.getMetaStr("general.architecture", s))
        for (const auto& e : kExact)
            if (s == e.value) return e.arch;
    uint32_t u;
    if (loader.getMetaU32("gemma4.block_count", u)) return ModelArch::Gemma4;
    if (loader.getMetaStr("general.name", s) && !s.empty()) {
        static const struct {
            const char* sub;
            ModelArch arch;
        } kNames[] = {{"Qwen2", ModelArch::Qwen2},     {"Qwen", ModelArch::Qwen1},
                      {"Llama", ModelArch::Llama},     {"Meta-Llama", ModelArch::Llama},
                      {"Mistral", ModelArch::Mistral}, {"Gemma", ModelArch::Gemma4}};
        for (const auto& e : kNames)
            if (s.find(e.sub) != std::string::npos) return e.arch;
    }
    if (loader.findTensor("transformer.h.0.attn.c_attn.weight")) return ModelArch::Qwen1;
    return ModelArch::Unknown;
}

}  // namespace qor
