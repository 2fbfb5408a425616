#version 450
// The display transfer function: HDR passes through; otherwise sRGB-encoded input is decoded
// first and the colour is encoded for an sRGB display, with the game's gamma adjustment
// (gamma 1.0 gives the standard sRGB curve). Alpha is kept.
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

layout(set = 0, binding = 0) uniform sampler2D input_image;

layout(push_constant) uniform Settings {
    float gamma;
    uint hdr;
    uint srgb_input;
} settings;

float Decode(float x) {
    return x < 0.0031308 * 12.92 ? x / 12.92 : pow(max(x + 0.055, 0.0) / 1.055, 2.4);
}

float Encode(float x, float g) {
    return x < 0.0031308 ? x * 12.92 / g : 1.055 * pow(x, 1.0 / (3.4 - g)) - 0.055;
}

void main() {
    vec4 c = texture(input_image, uv);
    if (settings.hdr != 0u) {
        color = c;
        return;
    }
    if (settings.srgb_input != 0u) {
        c.rgb = vec3(Decode(c.r), Decode(c.g), Decode(c.b));
    }
    const float g = settings.gamma;
    color = vec4(Encode(c.r, g), Encode(c.g, g), Encode(c.b, g), c.a);
}
