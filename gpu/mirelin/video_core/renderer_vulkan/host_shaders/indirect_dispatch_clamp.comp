#version 450
// Copies an indirect dispatch's group counts {x, y, z}, each cut to the device's largest group
// count in that dimension (counts past it are undefined on the host). One invocation per word.

layout(local_size_x = 3) in;

layout(push_constant) uniform Push {
    uint first;     // word of the group counts within the bound source range
    uint max_x;
    uint max_y;
    uint max_z;
};

layout(std430, set = 0, binding = 0) readonly buffer Source {
    uint src[];
};

layout(std430, set = 0, binding = 1) writeonly buffer Destination {
    uint dst[];
};

void main() {
    const uint i = gl_LocalInvocationID.x;
    const uint limit = i == 0u ? max_x : (i == 1u ? max_y : max_z);
    dst[i] = min(src[first + i], limit);
}
