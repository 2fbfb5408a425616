#version 450
// Reads a storage image, samples a texture through a separate sampler, reads a uniform buffer and
// a push constant, and writes the storage image back.
layout(local_size_x = 4, local_size_y = 4) in;
layout(set = 0, binding = 0, r32ui) uniform uimage2D dst;
layout(set = 0, binding = 1) uniform texture2D src;
layout(set = 0, binding = 2) uniform sampler smp;
layout(set = 0, binding = 3) uniform Params { uint add; } params;
layout(push_constant) uniform Push { uint mul; } pc;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    vec2 uv = (vec2(p) + 0.5) / vec2(imageSize(dst));
    vec4 t = texture(sampler2D(src, smp), uv);
    uint v = imageLoad(dst, p).x;
    imageStore(dst, p, uvec4(v * pc.mul + uint(t.g * 255.0 + 0.5) + params.add));
}
