// Product of f32 activations with Q4_0 weights (see gemm.glsl).
#version 450
#extension GL_GOOGLE_include_directive : require
#define WEIGHT(rowByte, k) q40Value((rowByte) + ((k) / 32u) * 18u, (k) % 32u)
#include "gemm.glsl"
