// y = W x for Q5_K rows: 64 invocations per workgroup, rows 2g and 2g + 1. The thread mapping is
// that of the Q4_K product: invocation tid covers, in blocks ix, ix + 4, ..., the 16 elements
// y_off + j, y_off + 32 + j, y_off + 128 + j and y_off + 160 + j (j < 4) of each super-block,
// with the scales and minima of groups 2v, 2v + 1, 2v + 4 and 2v + 5. A 176-byte block holds d
// and dmin, 12 scale bytes, 32 bytes of fifth bits (element e: bit e / 32 of byte e % 32) and
// 128 bytes of nibbles; blocks keep rows word-aligned.
#version 450
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) readonly buffer X { vec4 x[]; };
layout(set = 0, binding = 1) readonly buffer W { uint w[]; };
layout(set = 0, binding = 2) writeonly buffer Y { float y[]; };
layout(push_constant) uniform Push { uint n; uint k; uint blocksPerCol; uint colBytes; } pc;

#include "quant.glsl"

shared float sRed[64];

// Four 5-bit codes: the nibbles at `shift` of the bytes of q, plus 16 where bit `bit` of the
// matching byte of h is set.
vec4 codes(uint q, uint shift, uint h, uint bit) {
    return vec4(float(((q >> shift) & 15u) | (((h >> bit) & 1u) << 4)),
                float(((q >> (shift + 8u)) & 15u) | (((h >> (bit + 8u)) & 1u) << 4)),
                float(((q >> (shift + 16u)) & 15u) | (((h >> (bit + 16u)) & 1u) << 4)),
                float(((q >> (shift + 24u)) & 15u) | (((h >> (bit + 24u)) & 1u) << 4)));
}

float hsum(vec4 v) {
    return v.x + v.y + v.z + v.w;
}

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint itid = tid % 16u, ix = tid / 16u;
    const uint il = itid / 4u, ir = itid % 4u;
    const uint v_im = il / 2u;
    const uint l0 = 4u * (2u * ir + il % 2u);
    const uint q_off = 32u * v_im + l0, y_off = 64u * v_im + l0;
    const uint g0 = 2u * v_im;

    for (uint rr = 0u; rr < 2u; ++rr) {
        const uint row = gl_WorkGroupID.x * 2u + rr;
        float sum = 0.0;
        if (row < pc.n) {
            const uint rowWord = row * (pc.colBytes / 4u);
            for (uint i = ix; i < pc.blocksPerCol; i += 4u) {
                const uint bw = rowWord + i * 44u;
                const uint dw = w[bw];
                const float d = f16ToF32(dw & 0xFFFFu), dmin = f16ToF32(dw >> 16);
                float sc0, m0, sc1, m1, sc4, m4, sc5, m5;
                const uint sb = bw * 4u + 4u;
                scaleMinK4(sb, g0, sc0, m0);
                scaleMinK4(sb, g0 + 1u, sc1, m1);
                scaleMinK4(sb, g0 + 4u, sc4, m4);
                scaleMinK4(sb, g0 + 5u, sc5, m5);
                const uint h = w[bw + 4u + l0 / 4u];
                const uint q1 = w[bw + 12u + q_off / 4u], q2 = w[bw + 12u + (q_off + 64u) / 4u];
                const uint xb = (256u * i + y_off) / 4u;
                const vec4 x1 = x[xb], x2 = x[xb + 8u], x3 = x[xb + 32u], x4 = x[xb + 40u];
                const float qx = sc0 * dot(codes(q1, 0u, h, g0), x1) +
                                 sc1 * dot(codes(q1, 4u, h, g0 + 1u), x2) +
                                 sc4 * dot(codes(q2, 0u, h, g0 + 4u), x3) +
                                 sc5 * dot(codes(q2, 4u, h, g0 + 5u), x4);
                const float mx = m0 * hsum(x1) + m1 * hsum(x2) + m4 * hsum(x3) + m5 * hsum(x4);
                sum += d * qx - dmin * mx;
            }
        }
        sRed[tid] = sum;
        barrier();
        for (uint s = 32u; s > 0u; s >>= 1) {
            if (tid < s) sRed[tid] += sRed[tid + s];
            barrier();
        }
        if (tid == 0u && row < pc.n) y[row] = sRed[0];
        barrier();
    }
}
