// Product of f32 activations with Q6_K weights (see gemm.glsl).
#version 450
#extension GL_GOOGLE_include_directive : require
#define KQUANT
#define WEIGHT(rowByte, k) q6kValue((rowByte) + ((k) / 256u) * 210u, (k) % 256u)
#include "gemm.glsl"
