#version 450
// Hand-written counterpart of the guest program float_ops.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { float values[]; };
layout(std430, binding = 1) writeonly buffer Out { uvec4 results[]; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const float a = values[3u * i];
    const float b = values[3u * i + 1u];
    const float c = values[3u * i + 2u];
    const int k = int(i & 15u) - 8;
    int exponent;
    const float mantissa = frexp(a, exponent);
    precise float sum = a + b;
    precise float product = -a * abs(b);
    results[4u * i] = floatBitsToUint(vec4(floor(a), ceil(a), trunc(a), roundEven(a)));
    results[4u * i + 1u] = uvec4(floatBitsToUint(ldexp(a, k)), floatBitsToUint(mantissa), uint(exponent),
                                 floatBitsToUint(max(min(a, b), min(max(a, b), c))));
    results[4u * i + 2u] = uvec4(floatBitsToUint(min(a, min(b, c))), floatBitsToUint(max(a, max(b, c))),
                                 floatBitsToUint(sum * 2.0), floatBitsToUint(product * 0.5));
    results[4u * i + 3u] = uvec4(0u);
}
