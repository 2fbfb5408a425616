#version 450
// Prepares the inputs of the upscaler that replaces Vardenne's temporal resolve, one pixel per
// invocation: the scene colour's samples averaged with luma weights (in the game's linear,
// unexposed colour), the velocity image's magnitudes signed and scaled to pixels, and sample 0 of
// the scene depth, inverted when the upscaler wants reversed depth and the scene does not give
// it that way already.
#extension GL_EXT_samplerless_texture_functions : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2DMS color_tex;
layout(set = 0, binding = 1) uniform texture2D velocity_tex;
layout(set = 0, binding = 2) uniform texture2DMS depth_tex;
layout(set = 0, binding = 3) uniform texture2D exposure_tex;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D color_out;
layout(set = 0, binding = 5, rg16f) uniform writeonly image2D motion_out;
layout(set = 0, binding = 6, r32f) uniform writeonly image2D depth_out;

layout(push_constant) uniform Constants {
    uvec2 size;
    float velocity_scale;
    float log2_exposure;
    uint samples;
    uint exposure_from_texture;
    uint invert_depth;
};

const vec3 LumaWeights = vec3(0.299, 0.587, 0.114);

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (gl_GlobalInvocationID.x >= size.x || gl_GlobalInvocationID.y >= size.y) {
        return;
    }

    const float e =
        exposure_from_texture != 0u ? texelFetch(exposure_tex, ivec2(0), 0).r : log2_exposure;
    const float exposure = exp2(e);
    vec3 sum = vec3(0.0);
    float weight_sum = 0.0;
    for (int s = 0; s < int(samples); ++s) {
        const vec3 c = max(texelFetch(color_tex, p, s).rgb, vec3(0.0));
        const float w = 1.0 / (1.0 + exposure * dot(c, LumaWeights));
        sum += c * w;
        weight_sum += w;
    }
    imageStore(color_out, p, vec4(sum / max(weight_sum, 0.00001), 1.0));

    // Magnitudes in the 10-bit channels, the two signs in the 2-bit alpha channel.
    const vec4 v = texelFetch(velocity_tex, p, 0);
    const uint signs = uint(round(v.a * 3.0));
    const float x = (signs & 1u) != 0u ? v.r : -v.r;
    const float y = (signs & 2u) != 0u ? v.g : -v.g;
    imageStore(motion_out, p, vec4(x * velocity_scale, y * velocity_scale, 0.0, 0.0));

    float d = texelFetch(depth_tex, p, 0).r;
    if (invert_depth != 0u) {
        d = 1.0 - d;
    }
    imageStore(depth_out, p, vec4(d));
}
