#version 450
// The plain dispatch the upscaler's recording is measured against: one storage image copied
// into another, one invocation per output texel.
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0, rgba16f) uniform readonly image2D source;
layout(binding = 1, rgba16f) uniform writeonly image2D target;

void main() {
    const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
    imageStore(target, texel, imageLoad(source, texel * imageSize(source) / imageSize(target)));
}
