#version 450
// Hand-written counterpart of the guest program typed_formats.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint records[]; };
layout(std430, binding = 1) buffer Out { uint words[]; };
layout(std430, binding = 2) writeonly buffer Texels { uint texels[]; };
layout(push_constant) uniform Params { uint n; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint record = records[i];
    const vec2 halves = unpackHalf2x16(record);
    const vec2 unorms = unpackUnorm2x16(record);
    words[4u * i] = floatBitsToUint(halves.x);
    words[4u * i + 1u] = floatBitsToUint(halves.y);
    words[4u * i + 2u] = floatBitsToUint(unorms.x);
    words[4u * i + 3u] = floatBitsToUint(unorms.y);
    const uint source = 4u * n + 4u * i;
    const vec4 color = uintBitsToFloat(uvec4(words[source], words[source + 1u], words[source + 2u], words[source + 3u]));
    texels[i] = packUnorm4x8(color);
}
