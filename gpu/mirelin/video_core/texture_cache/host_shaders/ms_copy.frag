#version 450
// Copies the source texel under the fragment: sample gl_SampleID of a multisampled source
// (SRC_MSAA), level 0 of a single-sample one; unsigned-integer formats with UINT_FORMAT.
#extension GL_EXT_samplerless_texture_functions : require

#if UINT_FORMAT
#define TEXTURE utexture2D
#define TEXTURE_MS utexture2DMS
#define TEXEL uvec4
#else
#define TEXTURE texture2D
#define TEXTURE_MS texture2DMS
#define TEXEL vec4
#endif

#if SRC_MSAA
layout(set = 0, binding = 0) uniform TEXTURE_MS in_tex;
#else
layout(set = 0, binding = 0) uniform TEXTURE in_tex;
#endif
layout(location = 0) in vec2 uv;
layout(location = 0) out TEXEL out_color;

void main() {
#if SRC_MSAA
    out_color = texelFetch(in_tex, ivec2(gl_FragCoord.xy), gl_SampleID);
#else
    out_color = texelFetch(in_tex, ivec2(gl_FragCoord.xy), 0);
#endif
}
