#version 450
// Hand-written counterpart of the guest program grid_2d, in the benchmark's 8 x 8 workgroups.
layout(local_size_x = 8, local_size_y = 8) in;
layout(std430, binding = 0) readonly buffer In { uint values[]; };
layout(std430, binding = 1) writeonly buffer Out { uint results[]; };
layout(push_constant) uniform Params { uint columns; };

void main() {
    const uvec2 xy = gl_GlobalInvocationID.xy;
    const uint k = xy.y * columns + xy.x;
    results[k] = values[k] + ((xy.x << 16) | xy.y);
}
