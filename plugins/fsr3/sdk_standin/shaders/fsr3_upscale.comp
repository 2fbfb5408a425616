#version 450
// Upscale pass, at output size: Lanczos-2 of the jitter-corrected colour; unless the history is
// reset, the history reprojected by the dilated motion (bilinear, clamped to the edges), clamped
// to the range of the colour's 3x3 neighbourhood, and blended with the colour by 0.1. The result
// goes into the output and into the history the next frame reads.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D color_input;
layout(set = 0, binding = 1, rg16f) uniform readonly image2D dilated_motion;
layout(set = 0, binding = 2, rgba16f) uniform readonly image2D history_input;
layout(set = 0, binding = 3) uniform writeonly image2D upscaled_output;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D history_output;

#include "fsr3_params.glsl"

const float kPi = 3.14159265358979;
const float kHistoryBlend = 0.1;

float Lanczos2(float x) {
    const float ax = abs(x);
    if (ax >= 2.0) {
        return 0.0;
    }
    if (ax < 1e-6) {
        return 1.0;
    }
    const float px = kPi * x;
    return 2.0 * sin(px) * sin(0.5 * px) / (px * px);
}

vec4 Color(ivec2 at) {
    return texelFetch(color_input, clamp(at, ivec2(0), params.render_size - 1), 0);
}

vec4 History(ivec2 at) {
    return imageLoad(history_input, clamp(at, ivec2(0), params.upscale_size - 1));
}

void main() {
    const ivec2 pos = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pos, params.upscale_size))) {
        return;
    }
    const vec2 uv = (vec2(pos) + 0.5) / vec2(params.upscale_size);
    // The output pixel's centre in the colour's texel space, where texel i sits at i.
    const vec2 t = uv * vec2(params.render_size) - 0.5 - params.jitter;
    const ivec2 base = ivec2(floor(t));
    const vec2 f = t - vec2(base);
    vec4 sum = vec4(0.0);
    float weight_sum = 0.0;
    for (int j = -1; j <= 2; ++j) {
        const float wy = Lanczos2(f.y - float(j));
        for (int i = -1; i <= 2; ++i) {
            const float w = Lanczos2(f.x - float(i)) * wy;
            sum += w * Color(base + ivec2(i, j));
            weight_sum += w;
        }
    }
    const vec4 color = sum / weight_sum;

    vec4 result = color;
    if (params.reset == 0u) {
        const ivec2 nearest = clamp(ivec2(floor(t + 0.5)), ivec2(0), params.render_size - 1);
        vec4 low = Color(nearest);
        vec4 high = low;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const vec4 c = Color(nearest + ivec2(dx, dy));
                low = min(low, c);
                high = max(high, c);
            }
        }
        const vec2 motion = imageLoad(dilated_motion, nearest).rg * params.motion_scale * params.motion_to_uv;
        const vec2 h = (uv + motion) * vec2(params.upscale_size) - 0.5;
        const ivec2 h0 = ivec2(floor(h));
        const vec2 hf = h - vec2(h0);
        const vec4 history = mix(mix(History(h0), History(h0 + ivec2(1, 0)), hf.x),
                                 mix(History(h0 + ivec2(0, 1)), History(h0 + ivec2(1, 1)), hf.x), hf.y);
        result = mix(clamp(history, low, high), color, kHistoryBlend);
    }
    imageStore(upscaled_output, pos, result);
    imageStore(history_output, pos, result);
}
