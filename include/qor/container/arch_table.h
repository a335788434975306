// The model architectures this system knows, one row each: the name a container states in
// "general.architecture", the Hugging Face class names (and older spellings) that mean it, the
// prefix of its metadata keys, how its layer tensors are named, its chat turn format, the
// runtime that runs it and the rotary row order of its GGUF files. Importers, runtime probes and
// the Llama runtime's configuration all read this table; a new Llama-shaped family is one more row.
#pragma once

#include <cstdint>
#include <string>

namespace qor {

class QELLoader;

enum class TurnFormat : uint8_t {
    Plain = 0,       // "User: ..." / "Assistant:" with no markers
    UserTag = 1,     // "<|user|>" ... "<|assistant|>"
    TurnMarker = 2,  // "<|im_start|>user" ... "<|im_end|>"
    Bracket = 3,     // "[INST] ... [/INST]"
    Header = 4,      // "<|start_header_id|>user<|end_header_id|>" ... "<|eot_id|>"
    GemmaTurn = 5,   // "<|turn>user" ... "<turn|>"
};

enum class ArchRuntime : uint8_t { None = 0, Llama = 1, Qwen35 = 2 };

// How the layer tensors of a container are named and shaped.
enum class TensorLayout : uint8_t {
    LlamaBlocks = 0,   // blk.N.attn_q/k/v/output, ffn_gate/up/down, attn_norm, ffn_norm
    Qwen35Hybrid = 1,  // delta-net and gated attention layers
    Gemma = 2,
};

struct ArchRow {
    const char* name;
    const char* hfNames[4];  // Hugging Face classes and older spellings; null-terminated
    const char* metaPrefix;  // "<prefix>.block_count", "<prefix>.embedding_length", ...
    TensorLayout tensors;
    TurnFormat turns;
    ArchRuntime runtime;
    // GGUF files of this family store the attn_q / attn_k rows in the adjacent-pair rotary
    // order (converted back to the rotate-half order the runtimes use).
    bool ggufAdjacentPairs;
};

// Every row, the Llama-shaped ones first, in the order their metadata keys are consulted.
const ArchRow* archRows(size_t& count);

// The row whose name or one of whose Hugging Face names is exactly `name` (case-sensitive);
// null for an architecture not in the table.
const ArchRow* findArch(const std::string& name);

// The row of an opened container's "general.architecture"; null when the entry is absent or
// names an architecture not in the table. `name` receives the stated text ("" when absent).
const ArchRow* archOf(const QELLoader& loader, std::string* name = nullptr);

// The table name for an importer: the row's name for any of its spellings, else `name` as given.
std::string normalisedArchName(const std::string& name);

const char* runtimeName(ArchRuntime r);  // "llama-cpu", "qwen35-cpu"; "" for None

}  // namespace qor
