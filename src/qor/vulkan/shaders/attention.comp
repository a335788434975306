// Single-query attention, one workgroup per head h over L cached positions:
//   score(p) = (masked(p) ? -1e30 : q_h . k_(p,h)) * scale, softmax over p as in Softmax,
//   out[h*D + t] = sum over p of prob(p) * v[(p*H + h)*D + t] for t < D (D at most 256).
// Keys and values are laid out [position][head][D]; mask[p] <= -1e20 masks position p when the
// mask flag is set. Probabilities are formed in tiles of 256 positions in shared memory.
#version 450
layout(local_size_x = 256) in;
layout(set = 0, binding = 0) readonly buffer Q { float q[]; };
layout(set = 0, binding = 1) readonly buffer K { float k[]; };
layout(set = 0, binding = 2) readonly buffer V { float v[]; };
layout(set = 0, binding = 3) readonly buffer M { float mask[]; };
layout(set = 0, binding = 4) writeonly buffer O { float o[]; };
layout(push_constant) uniform Push { uint L; uint H; uint D; float scale; uint useMask; } pc;
shared float sRed[256];
shared float sProb[256];

float score(uint h, uint p) {
    const uint qb = h * pc.D, kb = (p * pc.H + h) * pc.D;
    float s = 0.0;
    uint d = 0u;
    for (; d + 4u <= pc.D; d += 4u) {
        s += dot(vec4(q[qb + d], q[qb + d + 1u], q[qb + d + 2u], q[qb + d + 3u]),
                 vec4(k[kb + d], k[kb + d + 1u], k[kb + d + 2u], k[kb + d + 3u]));
    }
    for (; d < pc.D; ++d) s += q[qb + d] * k[kb + d];
    if (pc.useMask != 0u && mask[p] <= -1e20) s = -1e30;
    return s * pc.scale;
}

void main() {
    const uint t = gl_LocalInvocationID.x;
    const uint h = gl_WorkGroupID.x;
    float m = -1e30;
    for (uint p = t; p < pc.L; p += 256u) m = max(m, score(h, p));
    sRed[t] = m;
    barrier();
    for (uint s = 128u; s > 0u; s >>= 1) {
        if (t < s) sRed[t] = max(sRed[t], sRed[t + s]);
        barrier();
    }
    const float mx = sRed[0];
    barrier();
    float sum = 0.0;
    for (uint p = t; p < pc.L; p += 256u) sum += exp(score(h, p) - mx);
    sRed[t] = sum;
    barrier();
    for (uint s = 128u; s > 0u; s >>= 1) {
        if (t < s) sRed[t] += sRed[t + s];
        barrier();
    }
    const float total = max(sRed[0], 1e-30);
    float acc = 0.0;
    for (uint base = 0u; base < pc.L; base += 256u) {
        const uint p = base + t;
        sProb[t] = p < pc.L ? exp(score(h, p) - mx) / total : 0.0;
        barrier();
        if (t < pc.D) {
            const uint count = min(256u, pc.L - base);
            for (uint j = 0u; j < count; ++j)
                acc += sProb[j] * v[((base + j) * pc.H + h) * pc.D + t];
        }
        barrier();
    }
    if (t < pc.D) o[h * pc.D + t] = acc;
}
