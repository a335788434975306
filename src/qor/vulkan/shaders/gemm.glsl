// out[r*N + c] = sum over k < K of act[r*K + k] * W[c][k]: f32 activations (M rows of K) times a
// matrix of N quantised rows of `rowBytes` bytes. Workgroup (x, y) computes the 64 x 64 tile of
// activation rows 64x.. and weight rows 64y..; activations and decoded weights are staged in
// shared memory 32 columns of K at a time. The including program defines WEIGHT(rowByte, k),
// the decoded weight k of the row starting at byte rowByte, and KQUANT for the super-block
// formats, whose single-row products (M = 1) take one invocation per output instead.
layout(local_size_x = 256) in;
layout(set = 0, binding = 0) readonly buffer A { float act[]; };
layout(set = 0, binding = 1) readonly buffer W { uint w[]; };
layout(set = 0, binding = 2) writeonly buffer O { float o[]; };
layout(push_constant) uniform Push { uint M; uint K; uint blocksPerRow; uint rowBytes; uint N; } pc;

#include "quant.glsl"

shared float sA[64 * 32];
shared float sW[64 * 32];

void main() {
    const uint t = gl_LocalInvocationID.x;
    const uint r0 = gl_WorkGroupID.x * 64u, c0 = gl_WorkGroupID.y * 64u;
#ifdef KQUANT
    if (pc.M == 1u) {
        const uint c = c0 + t;
        if (t >= 64u || c >= pc.N || r0 != 0u) return;
        float s = 0.0;
        for (uint k = 0u; k < pc.K; ++k) s += act[k] * WEIGHT(c * pc.rowBytes, k);
        o[c] = s;
        return;
    }
#endif
    const uint tr = t / 16u, tc = t % 16u;
    float acc[16];
    for (uint i = 0u; i < 16u; ++i) acc[i] = 0.0;
    for (uint kk = 0u; kk < pc.K; kk += 32u) {
        for (uint q = 0u; q < 8u; ++q) {
            const uint idx = t + 256u * q, row = idx / 32u, kc = idx % 32u, k = kk + kc;
            const bool inK = k < pc.K;
            sA[idx] = (inK && r0 + row < pc.M) ? act[(r0 + row) * pc.K + k] : 0.0;
            sW[idx] = (inK && c0 + row < pc.N) ? WEIGHT((c0 + row) * pc.rowBytes, k) : 0.0;
        }
        barrier();
        for (uint kc = 0u; kc < 32u; ++kc) {
            for (uint i = 0u; i < 4u; ++i) {
                const float a = sA[(tr * 4u + i) * 32u + kc];
                for (uint j = 0u; j < 4u; ++j) acc[i * 4u + j] += a * sW[(tc + 16u * j) * 32u + kc];
            }
        }
        barrier();
    }
    for (uint i = 0u; i < 4u; ++i) {
        const uint r = r0 + tr * 4u + i;
        if (r >= pc.M) continue;
        for (uint j = 0u; j < 4u; ++j) {
            const uint c = c0 + tc + 16u * j;
            if (c < pc.N) o[r * pc.N + c] = acc[i * 4u + j];
        }
    }
}
