// C[m * N + n] = sum over kk < K, in order, of op(A)[m][kk] * op(B)[kk][n], every product and sum
// rounded to f32 (precise: never fused). op(A) is A[m * aCols + kk], or A[kk * aCols + m] with
// flags bit 0; op(B) is B[kk * bCols + n], or B[n * bCols + kk] with flags bit 1. A workgroup
// computes the 8 x 8 tile of C at (8 x, 8 y) with the operands staged 8 values of K at a time;
// invocations past row M - 1 or column N - 1 take part in the staging and write nothing.
#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0) readonly buffer BufA { float a[]; };
layout(set = 0, binding = 1) readonly buffer BufB { float b[]; };
layout(set = 0, binding = 2) writeonly buffer BufC { float c[]; };
layout(push_constant) uniform PC {
    uint M;
    uint N;
    uint K;
    uint aCols;
    uint bCols;
    uint flags;
    uint pad0;
    uint pad1;
} pc;

shared float sA[8][8];  // [local m][k within the step]
shared float sB[8][8];  // [k within the step][local n]

void main() {
    const uint lx = gl_LocalInvocationID.x, ly = gl_LocalInvocationID.y;
    const uint m = gl_GlobalInvocationID.x, n = gl_GlobalInvocationID.y;
    const uint m0 = gl_WorkGroupID.x * 8u, n0 = gl_WorkGroupID.y * 8u;
    const bool transA = (pc.flags & 1u) != 0u, transB = (pc.flags & 2u) != 0u;
    precise float acc = 0.0;
    for (uint k0 = 0u; k0 < pc.K; k0 += 8u) {
        // Invocation (lx, ly) stages A[m0 + lx][k0 + ly] and B[k0 + lx][n0 + ly].
        const uint ka = k0 + ly, kb = k0 + lx;
        const uint am = m0 + lx, bn = n0 + ly;
        float va = 0.0, vb = 0.0;
        if (am < pc.M && ka < pc.K) va = transA ? a[ka * pc.aCols + am] : a[am * pc.aCols + ka];
        if (bn < pc.N && kb < pc.K) vb = transB ? b[bn * pc.bCols + kb] : b[kb * pc.bCols + bn];
        sA[lx][ly] = va;
        sB[lx][ly] = vb;
        barrier();
        const uint steps = min(8u, pc.K - k0);
        for (uint j = 0u; j < steps; ++j) {
            precise float p = sA[lx][j] * sB[j][ly];
            acc = acc + p;
        }
        barrier();
    }
    if (m < pc.M && n < pc.N) c[m * pc.N + n] = acc;
}
