#version 450
// Hand-written counterpart of the guest program buffer_offsets.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uvec4 results[]; };
layout(std430, binding = 2) readonly buffer Halves { uint pairs[]; };
layout(push_constant) uniform Params { uint shift; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const vec2 two = unpackHalf2x16(pairs[i / 2u]);
    const float h = (i & 1u) != 0u ? two.y : two.x;
    results[i] = uvec4(values[i + shift + 1u], values[i + 2u], values[1], floatBitsToUint(h));
}
