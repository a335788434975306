# The program sources in shaders/, one <name>.comp each, in ShaderId order (shader_list.h).
set(QEL_VULKAN_SHADER_FILES
  add mul silu swiglu rmsnorm softmax rope q4_0_gemm q4k_gemm q5k_gemm q6k_gemm attention
  embedding gelu_mul bf16_proj kv_store attention_gemma softcap residual rope_gemma scale
  q4k_gemm_decode q4k_deq_diag q4k_gemv_v1 q4k_gemv_v2 q4k_gemv_v3 q4k_gemv_v4 q4k_gemv_v5
  q4k_gemv_v6 q6k_gemv_v1 q6k_gemv_v2 q6k_gemv_llama bf16_gemv_v1 q4k_gemv_v7 argmax_partial
  q4k_gemv_v8 q4k_gemv_llama q4k_gemv_llama_sg rope_gemma_batch probe_row probe_flat
  q4k_gemv_native q6k_gemv_native)
