// Rotary embedding of rows of d elements, one invocation per pair: i = row * d/2 + j, with the
// angle's cosine and sine at cosv[i] and sinv[i]. The pair is (2j, 2j + 1) when interleaved,
// else (j, j + d/2). Invocations past the cosine table or the rows are idle, so the dispatch may
// round the pair count up to whole workgroups.
#version 450
layout(local_size_x = 256) in;
layout(set = 0, binding = 0) readonly buffer X { float x[]; };
layout(set = 0, binding = 1) readonly buffer C { float cosv[]; };
layout(set = 0, binding = 2) readonly buffer S { float sinv[]; };
layout(set = 0, binding = 3) writeonly buffer O { float o[]; };
layout(push_constant) uniform Push { uint d; uint interleaved; } pc;

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint half_ = pc.d / 2u;
    if (half_ == 0u || i >= uint(cosv.length()) || i >= uint(sinv.length())) return;
    const uint row = i / half_, j = i % half_;
    if ((row + 1u) * pc.d > uint(x.length()) || (row + 1u) * pc.d > uint(o.length())) return;
    uint a, b;
    if (pc.interleaved != 0u) {
        a = row * pc.d + 2u * j;
        b = a + 1u;
    } else {
        a = row * pc.d + j;
        b = a + half_;
    }
    const float c = cosv[i], s = sinv[i], xa = x[a], xb = x[b];
    o[a] = xa * c - xb * s;
    o[b] = xa * s + xb * c;
}
