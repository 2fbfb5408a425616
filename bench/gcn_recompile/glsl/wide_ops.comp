#version 450
#extension GL_ARB_gpu_shader_int64 : require
// Hand-written counterpart of the guest program wide_ops.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { uint64_t pairs[]; };
layout(std430, binding = 1) writeonly buffer Out { uint64_t results[]; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const uint64_t x = pairs[2u * i];
    const uint64_t y = pairs[2u * i + 1u];
    const uint shift = uint(x) & 63u;
    const double dx = uint64BitsToDouble(x);
    const double dy = uint64BitsToDouble(y);
    precise double sum = dx + dy;
    precise double product = dx * dy;
    results[8u * i] = x << shift;
    results[8u * i + 1u] = x >> shift;
    results[8u * i + 2u] = uint64_t(int64_t(x) >> shift);
    results[8u * i + 3u] = x + y;
    results[8u * i + 4u] = uint64_t(uint(x)) * uint64_t(uint(y)) + y;
    results[8u * i + 5u] = doubleBitsToUint64(sum);
    results[8u * i + 6u] = doubleBitsToUint64(product);
    results[8u * i + 7u] = doubleBitsToUint64(double(uint(x)));
}
