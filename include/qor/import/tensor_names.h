// Mapping of Hugging Face and GPT-2 style tensor names onto the model container's names:
// embeddings become "token_embd", the head "output", the final norm "output_norm", and every
// per-layer tensor moves under "blk." and its layer number. A fused query-key-value tensor is
// answered with three target names, one per slice, which the weight conversion cuts apart.
#pragma once

#include <string>
#include <vector>

namespace qor::adapter {

struct Slice {
    std::string name;
};

struct Mapping {
    bool ok = false;            // false only for an empty tensor name
    std::string name;           // the single target; empty when slices are used
    std::vector<Slice> slices;  // query, key, value for a fused tensor; else empty
};

// Pure: reads only its two arguments. The architecture matters only for Gemma ("gemma"
// followed by anything), whose post-attention norm keeps a name of its own.
Mapping toQelName(const std::string& architecture, const std::string& tensorName);

}  // namespace qor::adapter
