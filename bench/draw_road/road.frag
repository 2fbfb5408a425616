#version 450
// The runtime's pixel program in GLSL: one colour, from push constants.
layout(push_constant) uniform Colour {
    vec4 colour;
};
layout(location = 0) out vec4 target;

void main() {
    target = colour;
}
