#version 450
// Many buffer copies in one dispatch: workgroup r copies region r, 64 dwords per step.
// A region is {source dword, destination dword, dword count, unused}.

layout(local_size_x = 64) in;

layout(push_constant) uniform Push {
    uint count;
};

layout(std430, set = 0, binding = 0) readonly buffer Source {
    uint src[];
};

layout(std430, set = 0, binding = 1) writeonly buffer Destination {
    uint dst[];
};

layout(std430, set = 0, binding = 2) readonly buffer Regions {
    uvec4 regions[];
};

void main() {
    const uint r = gl_WorkGroupID.x;
    if (r >= count) {
        return;
    }
    const uvec4 region = regions[r];
    for (uint i = gl_LocalInvocationID.x; i < region.z; i += 64u) {
        dst[region.y + i] = src[region.x + i];
    }
}
