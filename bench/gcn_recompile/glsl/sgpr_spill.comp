#version 450
// Hand-written counterpart of the guest program sgpr_spill.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uvec2 results[]; };
layout(push_constant) uniform Params { uint kept; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    uint sum = values[i];
    for (uint k = 0u; k < 4u; ++k) {
        sum += 0x111u;
    }
    results[i] = uvec2(sum + kept, gl_WorkGroupID.x * gl_WorkGroupSize.x);
}
