// Element-wise programs: out[i] = OP(a[i], b[i]) for i below n, one invocation per element.
// The including program defines BINARY (two inputs, output at binding 2) or not (one input,
// output at binding 1), and OP(a, b).
layout(local_size_x = 256) in;
layout(set = 0, binding = 0) readonly buffer A { float a[]; };
#ifdef BINARY
layout(set = 0, binding = 1) readonly buffer B { float b[]; };
layout(set = 0, binding = 2) writeonly buffer O { float o[]; };
#else
layout(set = 0, binding = 1) writeonly buffer O { float o[]; };
#endif
layout(push_constant) uniform Push { uint n; } pc;

float silu(float x) {
    return x / (1.0 + exp(-x));
}

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= pc.n) return;
#ifdef BINARY
    o[i] = OP(a[i], b[i]);
#else
    o[i] = OP(a[i], 0.0);
#endif
}
