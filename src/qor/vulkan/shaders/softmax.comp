// One workgroup per row g of n elements: out = e^(x - max) / sum, the sum at least 1e-30.
#version 450
layout(local_size_x = 256) in;
layout(set = 0, binding = 0) readonly buffer X { float x[]; };
layout(set = 0, binding = 1) writeonly buffer O { float o[]; };
layout(push_constant) uniform Push { uint n; } pc;
shared float sMax[256];
shared float sSum[256];

void main() {
    const uint t = gl_LocalInvocationID.x;
    const uint base = gl_WorkGroupID.x * pc.n;
    float m = -1e30;
    for (uint j = t; j < pc.n; j += 256u) m = max(m, x[base + j]);
    sMax[t] = m;
    barrier();
    for (uint h = 128u; h > 0u; h >>= 1) {
        if (t < h) sMax[t] = max(sMax[t], sMax[t + h]);
        barrier();
    }
    const float mx = sMax[0];
    float s = 0.0;
    for (uint j = t; j < pc.n; j += 256u) s += exp(x[base + j] - mx);
    sSum[t] = s;
    barrier();
    for (uint h = 128u; h > 0u; h >>= 1) {
        if (t < h) sSum[t] += sSum[t + h];
        barrier();
    }
    const float sum = max(sSum[0], 1e-30);
    for (uint j = t; j < pc.n; j += 256u) o[base + j] = exp(x[base + j] - mx) / sum;
}
