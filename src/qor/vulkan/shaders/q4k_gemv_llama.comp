// Q4_K matrix-vector product of the GPU path (see q4k_gemv_llama.glsl).
#version 450
#extension GL_GOOGLE_include_directive : require
#include "q4k_gemv_llama.glsl"
