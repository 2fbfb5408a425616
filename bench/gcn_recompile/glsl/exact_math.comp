#version 450
// Hand-written counterpart of the guest program exact_math: each step rounded on its own.
layout(local_size_x_id = 0) in;
layout(std430, binding = 0) readonly buffer In { vec2 pairs[]; };
layout(std430, binding = 1) writeonly buffer Out { vec4 results[]; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    const vec2 ab = pairs[i];
    precise float product = ab.x * ab.y;
    precise float first = (product + ab.x) - ab.y;
    precise float second = product + ab.y;
    precise float square = ab.x * ab.x;
    precise float third = square + ab.y;
    precise float modified = abs(ab.x) * -ab.y;
    precise float fourth = modified + min(ab.x, ab.y);
    results[i] = vec4(first, second, third, fourth);
}
