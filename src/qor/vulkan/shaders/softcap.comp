// Keeps the interface of a program that no component dispatches: the bindings and push
// constants below, and no effect.
#version 450
layout(local_size_x = 256) in;
layout(set = 0, binding = 0) buffer B0 { float v[]; } b0;
layout(push_constant) uniform Push { uint p0; float p1; } pc;
void main() {
    if (gl_GlobalInvocationID.x != 0xFFFFFFFFu) return;
    const float t = b0.v[0] + float(pc.p0) + pc.p1;
    b0.v[0] = t;
}
