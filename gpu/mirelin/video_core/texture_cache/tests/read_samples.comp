#version 450
// Every sample of every texel of a multisampled image, in texel order, samples innermost:
// four floats each, or four unsigned integers with UINT_TEXELS.
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 1) in;

#if UINT_TEXELS
layout(set = 0, binding = 0) uniform utexture2DMS src;
layout(std430, set = 0, binding = 1) writeonly buffer Samples { uvec4 samples[]; };
#else
layout(set = 0, binding = 0) uniform texture2DMS src;
layout(std430, set = 0, binding = 1) writeonly buffer Samples { vec4 samples[]; };
#endif

void main() {
    const ivec2 coord = ivec2(gl_GlobalInvocationID.xy);
    const int count = textureSamples(src);
    const int width = textureSize(src).x;
    for (int s = 0; s < count; ++s) {
        samples[(coord.y * width + coord.x) * count + s] = texelFetch(src, coord, s);
    }
}
