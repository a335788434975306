// Keeps the interface of a program that no component dispatches: the bindings and push
// constants below, and no effect.
#version 450
layout(local_size_x = 512) in;
layout(set = 0, binding = 0) readonly buffer B0 { float v[]; } b0;
layout(set = 0, binding = 1) readonly buffer B1 { float v[]; } b1;
layout(set = 0, binding = 1) readonly buffer B1b { vec4 v[]; } b1b;
layout(set = 0, binding = 2) readonly buffer B2 { float v[]; } b2;
layout(set = 0, binding = 3) writeonly buffer B3 { float v[]; } b3;
layout(push_constant) uniform Push { uint p0; uint p1; uint p2; uint p3; float p4; uint p5; uint p6; uint p7; } pc;
void main() {
    if (gl_GlobalInvocationID.x != 0xFFFFFFFFu) return;
    const float t = b0.v[0] + b1.v[0] + b1b.v[0].x + b2.v[0] + float(pc.p0) + float(pc.p1) + float(pc.p2) + float(pc.p3) + pc.p4 + float(pc.p5) + float(pc.p6) + float(pc.p7);
    b3.v[0] = t;
}
