// Reads element i of a typed buffer view as the host converts it, and stores the four
// components' bits.
#version 450
layout(local_size_x = 1) in;
layout(binding = 0) uniform usamplerBuffer src;
layout(binding = 1) buffer Out {
    uvec4 texels[];
};
void main() {
    const uint i = gl_GlobalInvocationID.x;
    texels[i] = texelFetch(src, int(i));
}
