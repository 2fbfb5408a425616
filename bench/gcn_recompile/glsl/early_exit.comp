#version 450
// Hand-written counterpart of the guest program early_exit.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uint results[]; };
layout(push_constant) uniform Params { uint enabled; };

void main() {
    if (enabled == 0u) {
        return;
    }
    const uint i = gl_GlobalInvocationID.x;
    const uint a = values[i];
    if ((a & 1u) != 0u) {
        return;
    }
    results[i] = a + 1u;
}
