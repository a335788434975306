// Keeps the interface of a program that no component dispatches: the bindings and push
// constants below, and no effect.
#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) readonly buffer B0 { uint v[]; } b0;
layout(set = 0, binding = 1) writeonly buffer B1 { float v[]; } b1;
void main() {
    if (gl_GlobalInvocationID.x != 0xFFFFFFFFu) return;
    const float t = float(b0.v[0]);
    b1.v[0] = t;
}
