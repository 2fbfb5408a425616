#version 450
// Hand-written counterpart of the guest program wave_branch.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uint results[]; };
layout(push_constant) uniform Params { uint u; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    uint x = values[i];
    const bool t = (x & 0xFFu) == 0x42u;
    if (t) {
        x += 1u;
    }
    if (u != 0u) {
        x ^= 0x100u;
    }
    if (t) {
        x *= 3u;
    }
    results[i] = x;
}
