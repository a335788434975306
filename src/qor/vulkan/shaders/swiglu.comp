// out2[i] = silu(gate[i]) * up[i] for i < n (gate at binding 0, up at binding 1).
#version 450
#extension GL_GOOGLE_include_directive : require
#define BINARY
#define OP(x, y) (silu(x) * (y))
#include "elementwise.glsl"
