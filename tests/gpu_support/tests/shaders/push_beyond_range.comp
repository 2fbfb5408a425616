#version 450
// Reads a push constant past the 128 bytes of the pipeline layout: the validation layer must
// report it.
layout(local_size_x = 1) in;
layout(push_constant) uniform Push { uint words[32]; uint beyond; } pc;
layout(set = 0, binding = 0) buffer Out { uint value; } out_buffer;

void main() {
    out_buffer.value = pc.words[0] + pc.beyond;
}
