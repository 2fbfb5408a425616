// Push constants of both passes (48 bytes), laid out as `PassParams` of fsr3_upscaler.cpp.
layout(push_constant) uniform Params {
    ivec2 render_size;   // valid region of the render-size inputs
    ivec2 upscale_size;  // output size
    vec2 jitter;         // render pixels: texel i was rendered at i + 0.5 + jitter
    vec2 motion_scale;   // raw motion times this is the motion
    vec2 motion_to_uv;   // motion times this is a texture-coordinate offset to the previous frame
    uint flags;          // bit 0: inverted depth (nearer is larger)
    uint reset;          // 1: the history is discarded
} params;

const uint kFlagDepthInverted = 1u;
