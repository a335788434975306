// out1[i] = x / (1 + e^-x) with x = in0[i], for i < n.
#version 450
#extension GL_GOOGLE_include_directive : require
#define OP(x, y) silu(x)
#include "elementwise.glsl"
