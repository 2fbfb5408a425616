#version 450
// Reads and writes a buffer through device addresses taken from a storage buffer and from the push
// constants, scaled by a specialization constant.
#extension GL_EXT_buffer_reference : require
layout(local_size_x = 1) in;
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Words { uint w[]; };
layout(set = 0, binding = 0) buffer Table { Words pages[2]; } table;
layout(set = 0, binding = 1) buffer Out { uint v[3]; } out_buffer;
layout(push_constant) uniform Push { Words direct; } pc;
layout(constant_id = 0) const uint kScale = 1;

void main() {
    out_buffer.v[0] = table.pages[0].w[0] * kScale;
    out_buffer.v[1] = table.pages[1].w[0] * kScale;
    out_buffer.v[2] = pc.direct.w[1];
    pc.direct.w[3] = 77;
}
