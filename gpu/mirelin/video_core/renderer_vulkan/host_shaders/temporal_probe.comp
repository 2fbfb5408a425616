#version 450
// The temporal probe's pass, one pixel per invocation: resolves the scene colour (the mean of its
// samples) into this frame's image, and for a pixel that moves compares its luma with the previous
// frame's resolved colour fetched at the same place, along the velocity and against it. The
// quantised errors and the counts are summed with 64-bit atomic additions.
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#extension GL_EXT_shader_atomic_int64 : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform texture2DMS scene_color;
layout(set = 0, binding = 1) uniform texture2D velocity;
layout(set = 0, binding = 2) uniform sampler2D previous;
layout(set = 0, binding = 3, rgba16f) uniform writeonly image2D resolved;
layout(set = 0, binding = 4, std430) buffer Sums {
    uint64_t error[3]; // no motion, along the velocity, against it
    uint64_t pixels;
    uint64_t saturated;
    uint64_t moving;
} sums;

layout(push_constant) uniform Constants {
    uvec2 size;
    float scale;
    uint samples;
    uint has_previous;
};

float Luma(vec3 c) {
    const vec3 p = max(c, vec3(0.0));
    return dot(p / (1.0 + p), vec3(0.299, 0.587, 0.114));
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (gl_GlobalInvocationID.x >= size.x || gl_GlobalInvocationID.y >= size.y) {
        return;
    }

    vec3 color = vec3(0.0);
    for (uint s = 0u; s < samples; ++s) {
        color += max(texelFetch(scene_color, p, int(s)).rgb, vec3(0.0));
    }
    color /= float(samples);
    imageStore(resolved, p, vec4(color, 1.0));
    if (has_previous == 0u) {
        return;
    }

    const vec4 v = texelFetch(velocity, p, 0);
    const uint signs = uint(round(v.a * 3.0));
    const vec2 motion = vec2((signs & 1u) != 0u ? v.r : -v.r, (signs & 2u) != 0u ? v.g : -v.g);
    const float magnitude = max(abs(motion.x), abs(motion.y));
    if (magnitude >= 0.98) {
        atomicAdd(sums.saturated, 1ul);
        return;
    }
    if (magnitude * scale < 0.75) {
        return;
    }
    atomicAdd(sums.moving, 1ul);

    const vec2 centre = vec2(p) + 0.5;
    const vec2 taps[3] = vec2[3](centre, centre + motion * scale, centre - motion * scale);
    const float luma = Luma(color);
    const vec2 extent = vec2(size);
    float delta[3];
    for (int i = 0; i < 3; ++i) {
        const vec2 t = taps[i];
        if (t.x < 1.0 || t.y < 1.0 || t.x > extent.x - 1.0 || t.y > extent.y - 1.0) {
            return;
        }
        delta[i] = abs(Luma(textureLod(previous, t / extent, 0.0).rgb) - luma);
    }
    for (int i = 0; i < 3; ++i) {
        atomicAdd(sums.error[i], uint64_t(delta[i] * 4096.0 + 0.5));
    }
    atomicAdd(sums.pixels, 1ul);
}
