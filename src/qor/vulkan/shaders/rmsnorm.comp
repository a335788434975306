// One workgroup per row g of n elements: out[g*n + j] = x[g*n + j] * r * weight[j] with
// r = 1 / sqrt(mean of squares + eps).
#version 450
layout(local_size_x = 256) in;
layout(set = 0, binding = 0) readonly buffer X { float x[]; };
layout(set = 0, binding = 1) readonly buffer Wt { float weight[]; };
layout(set = 0, binding = 2) writeonly buffer O { float o[]; };
layout(push_constant) uniform Push { uint n; float eps; } pc;
shared float sRed[256];

void main() {
    const uint t = gl_LocalInvocationID.x;
    const uint base = gl_WorkGroupID.x * pc.n;
    float s = 0.0;
    for (uint j = t; j < pc.n; j += 256u) s += x[base + j] * x[base + j];
    sRed[t] = s;
    barrier();
    for (uint h = 128u; h > 0u; h >>= 1) {
        if (t < h) sRed[t] += sRed[t + h];
        barrier();
    }
    const float r = 1.0 / sqrt(sRed[0] / float(pc.n) + pc.eps);
    for (uint j = t; j < pc.n; j += 256u) o[base + j] = x[base + j] * r * weight[j];
}
