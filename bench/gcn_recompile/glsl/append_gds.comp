#version 450
// Hand-written counterpart of the guest program append_gds: the counters in a buffer of their
// own, one atomic per taking invocation.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uint marks[]; };
layout(std430, binding = 2) buffer Counters { uint counters[3]; };
layout(push_constant) uniform Params { uint threshold; uint n; };

void main() {
    if (values[gl_GlobalInvocationID.x] > threshold) {
        for (uint k = 0u; k < 3u; ++k) {
            marks[k * n + atomicAdd(counters[k], 1u)] = 1u;
        }
    }
}
