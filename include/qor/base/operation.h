// Graph operation codes and value kinds, shared by the layers that run graph operations.
#pragma once

#include <cstdint>

namespace qor {

enum class Opcode : uint8_t {
    Add = 0,
    Mul = 1,
    Constant = 2,
    Sub = 3,
    Div = 4,
    Relu = 5,
    MatMul = 6,
    Reshape = 7,
    Transpose = 8,
    Concat = 9,
    Cast = 10,
    Conv = 11,
    RMSNorm = 12,
    LayerNorm = 13,
    Softmax = 14,
    Attention = 15,
    RotaryEmbedding = 16,
    Embedding = 17,
    GELU = 18,
    SwiGLU = 19,
    FusedRMSNormLinear = 20,
    SiLU = 21,
    MatMulQ4_0 = 22,
    MatMulQ8_0 = 23,
    MatMulQ4_K = 24,
    MatMulQ5_K = 25,
    MatMulQ6_K = 26,
};
constexpr uint32_t kOpcodeCount = 27;

enum class ValueKind : uint8_t {
    Value = 0,
    Tensor = 1,
    QuantTensor = 2,
    User = 3,
    Operation = 4,
    Node = 5,
};

}  // namespace qor
