#version 460
// Automatic exposure of the synthetic model: each work group averages log2 of the luminance of
// its 64x64 render pixels (pre-exposure taken out) into luminanceMip; the last group to finish,
// found through the atomic counter, averages the tiles, weighted by their pixels, and writes the
// exposure 0.18 / 2^average to texel 0 and the average to texel 1 of the exposure texture, then
// sets the counter back to 0.

layout(local_size_x = 16, local_size_y = 16) in;

layout(set = 0, binding = 0) uniform texture2D color_texture;
layout(set = 0, binding = 21, r32ui) uniform coherent uimage2D spd_counter;
layout(set = 0, binding = 22, r32f) uniform coherent image2D luminance_mip;
layout(set = 0, binding = 23, r32f) uniform writeonly image2D exposure_texture;
layout(set = 0, binding = 35) uniform sampler linear_clamp;
layout(set = 0, binding = 43, std140) uniform ExposureConstants {
    uint mip_count;
    uint group_count;
    uint unused0;
    uint unused1;
    vec2 inv_render;
    float pre_exposure;
} e;

shared float partial[256];
shared bool last_group;

const uint kTile = 64;

float Reduce(float value) {
    const uint i = gl_LocalInvocationIndex;
    partial[i] = value;
    barrier();
    for (uint stride = 128; stride > 0; stride >>= 1) {
        if (i < stride) {
            partial[i] += partial[i + stride];
        }
        barrier();
    }
    const float total = partial[0];
    barrier();
    return total;
}

// Render pixels of a tile.
float PixelsOf(uvec2 tile, uvec2 render) {
    const uvec2 extent = min(uvec2(kTile), render - min(render, tile * kTile));
    return float(extent.x * extent.y);
}

void main() {
    const uvec2 render = uvec2(round(1.0 / e.inv_render));
    const uvec2 origin = gl_WorkGroupID.xy * kTile + gl_LocalInvocationID.xy * 4;
    float sum = 0.0;
    for (uint y = 0; y < 4; ++y) {
        for (uint x = 0; x < 4; ++x) {
            const uvec2 at = origin + uvec2(x, y);
            if (all(lessThan(at, render))) {
                const vec3 color = texelFetch(sampler2D(color_texture, linear_clamp), ivec2(at), 0).rgb /
                                   e.pre_exposure;
                sum += log2(max(dot(color, vec3(0.2126, 0.7152, 0.0722)), 1.0e-5));
            }
        }
    }
    const float tile_total = Reduce(sum);
    if (gl_LocalInvocationIndex == 0) {
        imageStore(luminance_mip, ivec2(gl_WorkGroupID.xy), vec4(tile_total / max(PixelsOf(gl_WorkGroupID.xy, render), 1.0)));
        memoryBarrierImage();
        last_group = imageAtomicAdd(spd_counter, ivec2(0), 1u) == e.group_count - 1;
    }
    barrier();
    if (!last_group) {
        return;
    }
    memoryBarrierImage();
    float weighted = 0.0;
    const uint tiles = gl_NumWorkGroups.x * gl_NumWorkGroups.y;
    for (uint t = gl_LocalInvocationIndex; t < tiles; t += 256) {
        const uvec2 tile = uvec2(t % gl_NumWorkGroups.x, t / gl_NumWorkGroups.x);
        weighted += imageLoad(luminance_mip, ivec2(tile)).r * PixelsOf(tile, render);
    }
    const float average = Reduce(weighted) / float(render.x * render.y);
    if (gl_LocalInvocationIndex == 0) {
        imageStore(exposure_texture, ivec2(0, 0), vec4(0.18 / max(exp2(average), 1.0e-4)));
        imageStore(exposure_texture, ivec2(1, 0), vec4(average));
        imageAtomicExchange(spd_counter, ivec2(0), 0u);
    }
}
