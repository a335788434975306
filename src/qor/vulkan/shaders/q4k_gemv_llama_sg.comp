// Q4_K matrix-vector product with subgroup reductions (see q4k_gemv_llama.glsl).
#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#define USE_SUBGROUP
#include "q4k_gemv_llama.glsl"
