#version 450
// Sample i of the depth target takes component i of the colour texel under it. Past four samples
// the components repeat (sample i takes component i & 3).
#extension GL_EXT_samplerless_texture_functions : require

layout(set = 0, binding = 0) uniform texture2D src;
layout(location = 0) in vec2 uv;

void main() {
    const ivec2 coord = ivec2(uv * vec2(textureSize(src, 0)));
    const vec4 texel = texelFetch(src, coord, 0);
    gl_FragDepth = texel[gl_SampleID & 3];
}
