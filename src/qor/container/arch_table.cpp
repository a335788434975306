// The architecture table and its lookups.
#include "qor/container/arch_table.h"

#include "qor/container/qel_loader.h"

namespace qor {

namespace {

using L = TensorLayout;
using T = TurnFormat;
using R = ArchRuntime;

// clang-format off
const ArchRow kRows[] = {
    // name        Hugging Face names                            prefix       tensors          turns          runtime    GGUF pairs
    {"llama",      {"LlamaForCausalLM", "llama2", nullptr},      "llama",     L::LlamaBlocks,  T::Header,     R::Llama,  true},
    {"qwen2",      {"Qwen2ForCausalLM", nullptr},                "qwen2",     L::LlamaBlocks,  T::TurnMarker, R::Llama,  false},
    {"mistral",    {"MistralForCausalLM", nullptr},              "mistral",   L::LlamaBlocks,  T::Bracket,    R::Llama,  false},
    {"qwen35",     {nullptr},                                    "qwen35",    L::Qwen35Hybrid, T::TurnMarker, R::Qwen35, false},
    {"qwen35moe",  {nullptr},                                    "qwen35moe", L::Qwen35Hybrid, T::TurnMarker, R::None,   false},
    {"gemma4",     {"Gemma4ForCausalLM", nullptr},               "gemma4",    L::Gemma,        T::GemmaTurn,  R::None,   false},
};
// clang-format on

}  // namespace

const ArchRow* archRows(size_t& count) {
    count = sizeof kRows / sizeof kRows[0];
    return kRows;
}

const ArchRow* findArch(const std::string& name) {
    for (const ArchRow& r : kRows) {
        if (name == r.name) return &r;
        for (const char* const* h = r.hfNames; *h; ++h)
            if (name == *h) return &r;
    }
    return nullptr;
}

const ArchRow* archOf(const QELLoader& loader, std::string* name) {
    std::string s;
    const bool stated = loader.getMetaStr("general.architecture", s);
    if (name) *name = stated ? s : std::string();
    return stated ? findArch(s) : nullptr;
}

std::string normalisedArchName(const std::string& name) {
    const ArchRow* r = findArch(name);
    return r ? r->name : name;
}

const char* runtimeName(ArchRuntime r) {
    switch (r) {
        case ArchRuntime::Llama:
            return "llama-cpu";
        case ArchRuntime::Qwen35:
            return "qwen35-cpu";
        default:
            return "";
    }
}

}  // namespace qor
