// Numbered shard sets: files named <stem>-<i>-of-<n><suffix> in one directory (numbers in
// decimal, leading zeros allowed, the suffix compared without regard to ASCII case), together
// one model: safetensors shards (model-00001-of-00003.safetensors) and PyTorch checkpoint
// shards (pytorch_model-00001-of-00003.bin).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qor/base/status.h"

namespace qor {

// What a kind of shard set is called: the file suffix (lower case) and the name its messages
// begin with.
struct ShardKind {
    const char* suffix;
    const char* component;
};
inline constexpr ShardKind kSafetensorsShards{".safetensors", "safetensors"};
inline constexpr ShardKind kTorchShards{".bin", "pytorch"};

// The parts of one shard's file name.
struct ShardName {
    const ShardKind* kind = &kSafetensorsShards;
    std::string stem;       // everything before "-<i>-of-<n>.safetensors"; may be empty
    uint32_t index = 0;     // i, 1 to count
    uint32_t count = 0;     // n, at least 1
    size_t indexWidth = 0;  // digits of i as written (for naming missing shards)
    std::string countText;  // n as written
    std::string suffix;     // the suffix as written
};

// True and the parts when `baseName` (no directory) is a shard's name with 1 <= i <= n.
bool parseShardName(const std::string& baseName, ShardName& out,
                    const ShardKind& kind = kSafetensorsShards);

// Splits a path at its last separator ('/', and '\' on Windows): the directory part ("." when
// there is none) and the base name.
void splitPath(const std::string& path, std::string& dir, std::string& base);

// Lists `dir` for the shards of the set that `name` belongs to: every file whose name parses
// as the same kind with the same stem and count. Every index from 1 to n must be there exactly
// once; otherwise the failure names the repeated or missing shards. On success `paths` holds the
// shard paths (the directory part, '/', the entry name) in ascending byte order.
Status findShardSet(const std::string& dir, const ShardName& name, std::vector<std::string>& paths);

}  // namespace qor
