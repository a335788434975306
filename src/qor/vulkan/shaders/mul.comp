// out2[i] = in0[i] * in1[i] for i < n.
#version 450
#extension GL_GOOGLE_include_directive : require
#define BINARY
#define OP(x, y) ((x) * (y))
#include "elementwise.glsl"
