#version 460
// Sharpening of the synthetic model: a cross-shaped sharpening of upscaledColor in exposure-
// normalised colour with the lobe strength / 4, clamped to the range of the five texels, into
// the output.
#extension GL_GOOGLE_include_directive : require
#include "fsr4_synthetic.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

layout(set = 0, binding = 6) uniform texture2D exposure_texture;
layout(set = 0, binding = 18) uniform texture2D upscaled;
layout(set = 0, binding = 32, rgba16f) uniform writeonly image2D output_image;
layout(set = 0, binding = 35) uniform sampler linear_clamp;
layout(set = 0, binding = 43, std140) uniform SharpenConstants {
    float strength;
    uint strength_half2;  // the strength as a 16-bit float, in both halves
    uint unused0;
    uint unused1;
    float pre_exposure;
} s;

vec3 Texel(ivec2 at, ivec2 last, float scale) {
    return texelFetch(sampler2D(upscaled, linear_clamp), clamp(at, ivec2(0), last), 0).rgb * scale;
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(output_image);
    if (any(greaterThanEqual(p, size))) {
        return;
    }
    const float exposure = texelFetch(sampler2D(exposure_texture, linear_clamp), ivec2(0), 0).r;
    const float scale = ExposureScale(exposure, s.pre_exposure);
    const ivec2 last = size - 1;
    const vec3 centre = Texel(p, last, scale);
    const vec3 n = Texel(p + ivec2(0, -1), last, scale);
    const vec3 south = Texel(p + ivec2(0, 1), last, scale);
    const vec3 e = Texel(p + ivec2(1, 0), last, scale);
    const vec3 w = Texel(p + ivec2(-1, 0), last, scale);
    const float lobe = 0.25 * unpackHalf2x16(s.strength_half2).x;
    const vec3 sharpened = centre + lobe * (4.0 * centre - (n + south + e + w));
    const vec3 low = min(centre, min(min(n, south), min(e, w)));
    const vec3 high = max(centre, max(max(n, south), max(e, w)));
    imageStore(output_image, p, vec4(clamp(sharpened, low, high) / scale, 1.0));
}
