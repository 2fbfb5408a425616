#version 450
// Hand-written counterpart of the guest program pack_norm.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { vec2 pairs[]; };
layout(std430, binding = 1) writeonly buffer Out { uvec2 results[]; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    vec2 pair = pairs[i];
    pair = mix(pair, vec2(0.0), isnan(pair));
    results[i] = uvec2(packUnorm2x16(pair), packSnorm2x16(pair));
}
