#version 450
// Samples the bound texture at the given points: (u, v, lod) in, four floats out.
layout(local_size_x = 1) in;

layout(set = 0, binding = 0) uniform sampler2D tex;
layout(std430, set = 0, binding = 1) readonly buffer Points {
    vec4 points[];
};
layout(std430, set = 0, binding = 2) writeonly buffer Results {
    vec4 results[];
};

void main() {
    const uint i = gl_GlobalInvocationID.x;
    results[i] = textureLod(tex, points[i].xy, points[i].z);
}
