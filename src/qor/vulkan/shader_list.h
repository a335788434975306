// The embedded programs in ShaderId order: id, file name (data name without "_spv"), storage
// bindings, push-constant bytes, workgroup width, and whether the program computes (1) or only
// keeps its interface (0).
#pragma once

// Holds the program table as an X-macro: the user passes a macro taking six arguments and gets one
// expansion per row, so declarations and lookup tables generated from it keep the same order and
// cannot drift apart. Inserting or moving a row shifts the position of the rows after it. Each
// line but the last ends in a backslash, so a row appended at the end needs one added to its
// predecessor. Three bindings and at least 16 push-constant bytes, as in the Q4KGemvLlama row, are
// what recordRowProduct asks of a kernel.
#define QOR_VULKAN_SHADERS(X)                          \
    X(Add, add, 3, 4, 256, 1)                          \
    X(Mul, mul, 3, 4, 256, 1)                          \
    X(SiLU, silu, 2, 4, 256, 1)                        \
    X(SwiGLU, swiglu, 3, 4, 256, 1)                    \
    X(RMSNorm, rmsnorm, 3, 8, 256, 1)                  \
    X(Softmax, softmax, 2, 4, 256, 1)                  \
    X(RoPE, rope, 4, 8, 256, 1)                        \
    X(Q4_0Gemm, q4_0_gemm, 3, 20, 256, 1)              \
    X(Q4KGemm, q4k_gemm, 3, 20, 256, 1)                \
    X(Q5KGemm, q5k_gemm, 3, 20, 256, 1)                \
    X(Q6KGemm, q6k_gemm, 3, 20, 256, 1)                \
    X(Attention, attention, 5, 20, 256, 1)             \
    X(Embedding, embedding, 2, 16, 256, 0)             \
    X(GeluMul, gelu_mul, 3, 8, 256, 0)                 \
    X(Bf16Proj, bf16_proj, 3, 12, 256, 0)              \
    X(KvStore, kv_store, 4, 8, 256, 0)                 \
    X(AttentionGemma, attention_gemma, 4, 32, 512, 0)  \
    X(Softcap, softcap, 1, 8, 256, 0)                  \
    X(Residual, residual, 2, 4, 256, 0)                \
    X(RopeGemma, rope_gemma, 3, 20, 256, 0)            \
    X(Scale, scale, 1, 8, 256, 0)                      \
    X(Q4KGemmDecode, q4k_gemm_decode, 3, 16, 256, 0)   \
    X(Q4KDeqDiag, q4k_deq_diag, 2, 0, 1, 0)            \
    X(Q4KGemvV1, q4k_gemv_v1, 3, 16, 256, 0)           \
    X(Q4KGemvV2, q4k_gemv_v2, 3, 16, 128, 0)           \
    X(Q4KGemvV3, q4k_gemv_v3, 3, 16, 128, 0)           \
    X(Q4KGemvV4, q4k_gemv_v4, 3, 16, 128, 0)           \
    X(Q4KGemvV5, q4k_gemv_v5, 3, 16, 128, 0)           \
    X(Q4KGemvV6, q4k_gemv_v6, 3, 16, 128, 0)           \
    X(Q6KGemvV1, q6k_gemv_v1, 3, 16, 128, 0)           \
    X(Q6KGemvV2, q6k_gemv_v2, 3, 16, 256, 0)           \
    X(Q6KGemvLlama, q6k_gemv_llama, 3, 16, 64, 1)      \
    X(Bf16GemvV1, bf16_gemv_v1, 3, 20, 128, 0)         \
    X(Q4KGemvV7, q4k_gemv_v7, 3, 16, 128, 0)           \
    X(ArgmaxPartial, argmax_partial, 2, 4, 256, 0)     \
    X(Q4KGemvV8, q4k_gemv_v8, 3, 16, 256, 0)           \
    X(Q4KGemvLlama, q4k_gemv_llama, 3, 16, 64, 1)      \
    X(Q4KGemvLlamaSg, q4k_gemv_llama_sg, 3, 16, 64, 1) \
    X(RopeGemmaBatch, rope_gemma_batch, 3, 16, 256, 0) \
    X(ProbeRow, probe_row, 2, 16, 128, 0)              \
    X(ProbeFlat, probe_flat, 2, 16, 128, 0)            \
    X(Q4KGemvNative, q4k_gemv_native, 3, 16, 64, 0)    \
    X(Q6KGemvNative, q6k_gemv_native, 3, 16, 64, 0)
