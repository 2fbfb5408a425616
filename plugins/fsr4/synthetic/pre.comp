#version 460
// Pre pass of the synthetic model: per output pixel, the colour at its render position blended
// with the reprojected history where the features say the history is valid, written to
// prePassOutput (with the depth in alpha), and the blend mixed by the pre-pass weights, quantised
// to four int8 lanes and packed into region 0 of the tensor.
#define FSR4_MAIN_CONSTANTS
#extension GL_GOOGLE_include_directive : require
#include "fsr4_synthetic.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

layout(set = 0, binding = 0) uniform texture2D history_color;
layout(set = 0, binding = 1) uniform texture2D motion_vectors;
layout(set = 0, binding = 2) uniform texture2D depth_texture;
layout(set = 0, binding = 3) uniform texture2D color_texture;
layout(set = 0, binding = 4) uniform texture2D current_features;
layout(set = 0, binding = 6) uniform texture2D exposure_texture;
layout(set = 0, binding = 24, rgba16f) uniform writeonly image2D pre_pass_output;
layout(set = 0, binding = 32, std430) writeonly buffer Tensor {
    uint words[];
} tensor;
// w[0]: quantisation scale per lane; w[1] to w[4]: the rows of the 4x4 matrix applied to
// (r, g, b, 1); the rest is not read.
layout(set = 0, binding = 34, std140) uniform PrePassWeights {
    vec4 w[64];
} weights;
layout(set = 0, binding = 35) uniform sampler linear_clamp;

void main() {
    const uvec2 p = gl_GlobalInvocationID.xy;
    if (p.x >= c.padded_width || p.y >= c.padded_height) {
        return;
    }
    const uint index = p.y * c.padded_width + p.x;
    const bool in_tensor = index < RegionWords(tensor.words.length());
    const uvec2 upscale = UpscaleSize();
    if (any(greaterThanEqual(p, upscale))) {
        if (in_tensor) {
            tensor.words[index] = 0u;
        }
        return;
    }

    const float exposure = texelFetch(sampler2D(exposure_texture, linear_clamp), ivec2(0), 0).r;
    const vec2 render_position = (vec2(p) + 0.5) * c.render_over_upscale - c.jitter;
    const vec2 color_uv = render_position / vec2(textureSize(sampler2D(color_texture, linear_clamp), 0));
    const vec3 color = textureLod(sampler2D(color_texture, linear_clamp), color_uv, 0.0).rgb *
                       ExposureScale(exposure, c.pre_exposure);
    const float depth = textureLod(sampler2D(depth_texture, linear_clamp), color_uv, 0.0).r;
    const vec2 motion = textureLod(sampler2D(motion_vectors, linear_clamp), color_uv, 0.0).rg * c.motion_scale;

    const vec2 history_screen = (vec2(p) + 0.5) * c.inv_upscale + motion;
    const vec2 history_uv =
        history_screen * vec2(upscale) / vec2(textureSize(sampler2D(history_color, linear_clamp), 0));
    const vec3 history = textureLod(sampler2D(history_color, linear_clamp), history_uv, 0.0).rgb;
    const vec4 features = textureLod(sampler2D(current_features, linear_clamp), history_uv, 0.0);
    const bool valid = c.reset == 0u && abs(depth - features.g) < 1.0 / 64.0;
    const vec3 blended = mix(color, history, valid ? 0.5 * features.r : 0.0);
    imageStore(pre_pass_output, ivec2(p), vec4(blended, depth));

    const vec4 v = vec4(blended, 1.0);
    const vec4 mixed = vec4(dot(weights.w[1], v), dot(weights.w[2], v), dot(weights.w[3], v), dot(weights.w[4], v));
    const vec4 q = clamp(roundEven(mixed * weights.w[0]), vec4(-128.0), vec4(127.0));
    if (in_tensor) {
        tensor.words[index] = Pack4(ivec4(q));
    }
}
