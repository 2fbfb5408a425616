#version 450
// The runtime's heavy pixel program in GLSL: the colour times the texel at the image's centre.
layout(push_constant) uniform Colour {
    vec4 colour;
};
layout(set = 0, binding = 0) uniform sampler2D image;
layout(location = 0) out vec4 target;

void main() {
    target = colour * textureLod(image, vec2(0.5), 0.0);
}
