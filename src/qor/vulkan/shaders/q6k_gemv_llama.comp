// y = W x for Q6_K rows: 64 invocations per workgroup, rows 2g and 2g + 1. Invocation (b, s),
// b = tid / 16 and s = tid % 16, takes block i + b of every group of four blocks and covers its
// 16 elements 128 half + 32 iq + l0 + l (half = s / 8, l0 = 4 (s % 8), iq and l below 4). The
// blocks' signed scales are staged in shared memory, in two halves used alternately, so that one
// barrier per pass suffices; the remaining blocks past the last group of four take one more pass.
// 210-byte blocks leave rows unaligned, so every byte is read out of the word array.
#version 450
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) readonly buffer X { vec4 x[]; };
layout(set = 0, binding = 1) readonly buffer W { uint w[]; };
layout(set = 0, binding = 2) writeonly buffer Y { float y[]; };
layout(push_constant) uniform Push { uint n; uint k; uint blocksPerCol; uint colBytes; } pc;

#include "quant.glsl"

shared float sScale[2 * 4 * 16];
shared float sRed[64];

float blockSum(uint base, uint blk, uint b, uint s, uint buf) {
    const uint half_ = s / 8u, l0 = 4u * (s % 8u), is = l0 / 16u;
    float total = 0.0;
    for (uint iq = 0u; iq < 4u; ++iq) {
        const uint lo = base + 64u * half_ + (iq & 1u) * 32u + l0;
        const uint hi = base + 128u + 32u * half_ + l0;
        const vec4 xv = x[(256u * blk + 128u * half_ + 32u * iq + l0) / 4u];
        vec4 q;
        for (uint l = 0u; l < 4u; ++l) {
            const uint lb = wbyte(lo + l);
            const uint nib = iq >= 2u ? (lb >> 4) : (lb & 15u);
            const uint h2 = (wbyte(hi + l) >> (2u * iq)) & 3u;
            q[l] = float(int(nib | (h2 << 4)) - 32);
        }
        total += sScale[(buf * 4u + b) * 16u + 8u * half_ + is + 2u * iq] * dot(q, xv);
    }
    return f16ToF32(wu16(base + 208u)) * total;
}

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint s = tid % 16u, b = tid / 16u;
    const uint full = pc.blocksPerCol - pc.blocksPerCol % 4u;
    uint buf = 0u;
    for (uint rr = 0u; rr < 2u; ++rr) {
        const uint row = gl_WorkGroupID.x * 2u + rr;
        const bool live = row < pc.n;
        const uint rowByte = row * pc.colBytes;
        float sum = 0.0;
        for (uint i = 0u; i < pc.blocksPerCol; i += 4u) {
            const uint blk = i + b;
            const bool has = live && (i < full || blk < pc.blocksPerCol);
            const uint base = rowByte + blk * 210u;
            if (has) sScale[(buf * 4u + b) * 16u + s] = float((int(wbyte(base + 192u + s)) << 24) >> 24);
            barrier();
            if (has) sum += blockSum(base, blk, b, s, buf);
            buf ^= 1u;
        }
        sRed[tid] = sum;
        barrier();
        for (uint st = 32u; st > 0u; st >>= 1) {
            if (tid < st) sRed[tid] += sRed[tid + st];
            barrier();
        }
        if (tid == 0u && live) y[row] = sRed[0];
        barrier();
    }
}
