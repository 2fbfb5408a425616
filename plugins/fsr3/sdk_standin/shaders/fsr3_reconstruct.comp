#version 450
// Reconstruct pass, at render size: the nearest depth of each pixel's 3x3 neighbourhood and the
// motion of that neighbour go into the dilated images; the nearest depth is also scattered to the
// pixel's position in the previous frame by an atomic minimum of its ordering key (the float's
// bits, inverted for reversed depth), into an image cleared to 0xFFFFFFFF beforehand.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D depth_input;
layout(set = 0, binding = 1) uniform sampler2D motion_input;
layout(set = 0, binding = 2, r32f) uniform writeonly image2D dilated_depth;
layout(set = 0, binding = 3, rg16f) uniform writeonly image2D dilated_motion;
layout(set = 0, binding = 4, r32ui) uniform coherent uimage2D previous_nearest_depth;

#include "fsr3_params.glsl"

void main() {
    const ivec2 pos = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pos, params.render_size))) {
        return;
    }
    const bool inverted = (params.flags & kFlagDepthInverted) != 0u;
    // The centre first, then the others row by row; only a strictly nearer depth replaces it.
    ivec2 nearest = pos;
    float nearest_depth = texelFetch(depth_input, pos, 0).r;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const ivec2 at = clamp(pos + ivec2(dx, dy), ivec2(0), params.render_size - 1);
            const float d = texelFetch(depth_input, at, 0).r;
            if (inverted ? d > nearest_depth : d < nearest_depth) {
                nearest_depth = d;
                nearest = at;
            }
        }
    }
    const vec2 motion = texelFetch(motion_input, nearest, 0).rg;
    imageStore(dilated_depth, pos, vec4(nearest_depth, 0.0, 0.0, 0.0));
    imageStore(dilated_motion, pos, vec4(motion, 0.0, 0.0));

    const vec2 offset = motion * params.motion_scale * params.motion_to_uv * vec2(params.render_size);
    const ivec2 previous = ivec2(floor(vec2(pos) + 0.5 + offset));
    if (all(greaterThanEqual(previous, ivec2(0))) && all(lessThan(previous, params.render_size))) {
        const uint bits = floatBitsToUint(nearest_depth);
        imageAtomicMin(previous_nearest_depth, previous, inverted ? ~bits : bits);
    }
}
