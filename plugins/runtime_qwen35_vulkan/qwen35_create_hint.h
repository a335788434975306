// The create hint of the Qwen3.5 Vulkan runtime: the back-end word, then ';'-separated options
// "ctx=N", "kv=f16|q8_0|q4_0" and "plan=PLAN". A hint without ';' sets nothing; empty, unknown
// and malformed pieces are ignored; a later piece overrides an earlier one.
#pragma once

#include <cstddef>
#include <string>

namespace qwen35gpu {

struct CreateHintOpts {
    size_t ctx = 0;   // 0: not given
    int gpuDev = -1;  // -1: the Vulkan layer chooses (no piece sets it)
    int kv = 0;       // cache-type code: f16 0, q8_0 1, q4_0 2
    bool kvSet = false;
    std::string plan;  // layer plan text, empty when not given
};

CreateHintOpts parseCreateHint(const char* hint);

}  // namespace qwen35gpu
