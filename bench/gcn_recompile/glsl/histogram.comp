#version 450
// Hand-written counterpart of the guest program histogram.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) buffer Out { uint bins[16]; };

void main() {
    atomicAdd(bins[values[gl_GlobalInvocationID.x] & 15u], 1u);
}
