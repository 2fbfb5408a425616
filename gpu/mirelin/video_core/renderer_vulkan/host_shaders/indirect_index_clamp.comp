#version 450
// Copies indexed indirect draw commands {indexCount, instanceCount, firstIndex, vertexOffset,
// firstInstance} into a packed array and cuts each command's index count so that no index past
// the bound index buffer's count is read. One invocation per command.

layout(local_size_x = 64) in;

layout(push_constant) uniform Push {
    uint count;       // commands to process
    uint first;       // word of the first command within the bound source range
    uint stride;      // command stride in words
    uint max_indices; // indices the bound index buffer holds
};

layout(std430, set = 0, binding = 0) readonly buffer Source {
    uint src[];
};

layout(std430, set = 0, binding = 1) writeonly buffer Destination {
    uint dst[];
};

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= count) {
        return;
    }
    const uint s = first + i * stride;
    const uint d = i * 5u;
    const uint first_index = src[s + 2u];
    const uint available = max_indices > first_index ? max_indices - first_index : 0u;
    dst[d] = min(src[s], available);
    dst[d + 1u] = src[s + 1u];
    dst[d + 2u] = first_index;
    dst[d + 3u] = src[s + 3u];
    dst[d + 4u] = src[s + 4u];
}
