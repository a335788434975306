// Keeps the interface of a program that no component dispatches: the bindings and push
// constants below, and no effect.
#version 450
layout(local_size_x = 256) in;
layout(set = 0, binding = 0) readonly buffer B0 { float v[]; } b0;
layout(set = 0, binding = 1) readonly buffer B1 { uint v[]; } b1;
layout(set = 0, binding = 2) writeonly buffer B2 { float v[]; } b2;
layout(push_constant) uniform Push { uint p0; uint p1; uint p2; uint p3; } pc;
void main() {
    if (gl_GlobalInvocationID.x != 0xFFFFFFFFu) return;
    const float t = b0.v[0] + float(b1.v[0]) + float(pc.p0) + float(pc.p1) + float(pc.p2) + float(pc.p3);
    b2.v[0] = t;
}
