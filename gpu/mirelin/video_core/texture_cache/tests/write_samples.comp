#version 450
// Writes a value of its own to every sample of a multisampled RGBA8 image:
// (x, y, sample, 255) / 255.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, rgba8) uniform writeonly image2DMS dst;

void main() {
    const ivec2 coord = ivec2(gl_GlobalInvocationID.xy);
    for (int s = 0; s < imageSamples(dst); ++s) {
        imageStore(dst, coord, s, vec4(coord.x, coord.y, s, 255) / 255.0);
    }
}
