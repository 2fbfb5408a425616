#version 450
layout(location = 0) in vec4 g_color;
layout(location = 0) out vec4 frag_color;
void main() {
    frag_color = g_color;
}
