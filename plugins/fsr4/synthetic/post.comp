#version 460
// Post pass of the synthetic model: the gain the network left in lane 3 of the tensor (region 0),
// as lane / 127, applied to the pre pass's blend, clamped to the range of the 2x2 colour texels
// around the render position; written to the history (exposure-normalised), to the output (or to
// upscaledColor when sharpening follows) and, as (1, depth, 0, 1), to the next feature texture.
#define FSR4_MAIN_CONSTANTS
#extension GL_GOOGLE_include_directive : require
#include "fsr4_synthetic.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

layout(set = 0, binding = 3) uniform texture2D color_texture;
layout(set = 0, binding = 6) uniform texture2D exposure_texture;
layout(set = 0, binding = 9) uniform texture2D pre_pass_output;
layout(set = 0, binding = 22, rgba16f) uniform writeonly image2D history_color;
layout(set = 0, binding = 23, rgba16f) uniform writeonly image2D upscaled;
layout(set = 0, binding = 27, rgba8) uniform writeonly image2D next_features;
layout(set = 0, binding = 32, std430) readonly buffer Tensor {
    uint words[];
} tensor;
layout(set = 0, binding = 35) uniform sampler linear_clamp;

void main() {
    const uvec2 p = gl_GlobalInvocationID.xy;
    if (any(greaterThanEqual(p, UpscaleSize()))) {
        return;
    }
    const vec4 blended = texelFetch(sampler2D(pre_pass_output, linear_clamp), ivec2(p), 0);
    const uint index = p.y * c.padded_width + p.x;
    const uint word = index < RegionWords(tensor.words.length()) ? tensor.words[index] : 0u;
    const float gain = float(Lane(word, 3)) / 127.0;

    const float exposure = texelFetch(sampler2D(exposure_texture, linear_clamp), ivec2(0), 0).r;
    const float scale = ExposureScale(exposure, c.pre_exposure);
    const vec2 render_position = (vec2(p) + 0.5) * c.render_over_upscale - c.jitter - 0.5;
    const ivec2 base = ivec2(floor(render_position));
    const ivec2 last = ivec2(c.render_width, c.render_height) - 1;
    vec3 low = vec3(3.0e38);
    vec3 high = vec3(-3.0e38);
    for (int i = 0; i < 4; ++i) {
        const ivec2 at = clamp(base + ivec2(i & 1, i >> 1), ivec2(0), last);
        const vec3 texel = texelFetch(sampler2D(color_texture, linear_clamp), at, 0).rgb * scale;
        low = min(low, texel);
        high = max(high, texel);
    }
    const vec3 result = clamp(blended.rgb * gain, low, high);
    imageStore(history_color, ivec2(p), vec4(result, 1.0));
    imageStore(upscaled, ivec2(p), vec4(result / scale, 1.0));
    imageStore(next_features, ivec2(p), vec4(1.0, blended.a, 0.0, 1.0));
}
