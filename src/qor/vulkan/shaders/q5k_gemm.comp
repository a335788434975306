// Product of f32 activations with Q5_K weights (see gemm.glsl).
#version 450
#extension GL_GOOGLE_include_directive : require
#define KQUANT
#define WEIGHT(rowByte, k) q5kValue((rowByte) + ((k) / 256u) * 176u, (k) % 256u)
#include "gemm.glsl"
