// The compute programs compiled into the library. Each is a SPIR-V 1.5 module with one entry
// point "main", storage buffers at bindings 0..N-1 of set 0 and at most one push-constant block
// of 32-bit fields at offset 0. Ids are stable: new programs are only ever appended.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor::vulkan {

enum class ShaderId : uint8_t {
    Add = 0,
    Mul,
    SiLU,
    SwiGLU,
    RMSNorm,
    Softmax,
    RoPE,
    Q4_0Gemm,
    Q4KGemm,
    Q5KGemm,
    Q6KGemm,
    Attention,
    Embedding,
    GeluMul,
    Bf16Proj,
    KvStore,
    AttentionGemma,
    Softcap,
    Residual,
    RopeGemma,
    Scale,
    Q4KGemmDecode,
    Q4KDeqDiag,
    Q4KGemvV1,
    Q4KGemvV2,
    Q4KGemvV3,
    Q4KGemvV4,
    Q4KGemvV5,
    Q4KGemvV6,
    Q6KGemvV1,
    Q6KGemvV2,
    Q6KGemvLlama,
    Bf16GemvV1,
    Q4KGemvV7,
    ArgmaxPartial,
    Q4KGemvV8,
    Q4KGemvLlama,
    Q4KGemvLlamaSg,
    RopeGemmaBatch,
    ProbeRow,
    ProbeFlat,
    Q4KGemvNative,
    Q6KGemvNative,
    Count,  // 43: marks "no program"
};
constexpr uint32_t kShaderCount = uint32_t(ShaderId::Count);

struct EmbeddedShader {
    const uint32_t* code;
    size_t wordCount;
};

// What a kernel made from a program needs: its storage-buffer bindings, its push-constant bytes
// and its workgroup width. `live` is false for the programs that only keep their interface and
// compute nothing (no component dispatches them).
struct ShaderInterface {
    const char* name;
    uint32_t bindings;
    uint32_t pushBytes;
    uint32_t localSizeX;
    bool live;
};

// Entry `id` of the embedded table; `id` must be below Count.
const EmbeddedShader& embeddedShader(ShaderId id);
const ShaderInterface& shaderInterface(ShaderId id);

}  // namespace qor::vulkan
