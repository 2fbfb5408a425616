#version 450
layout(location = 0) flat in vec4 o_pos;
layout(location = 1) flat in vec4 o_attr;
layout(location = 2) flat in vec4 o_clip;
layout(location = 0) out vec4 c_pos;
layout(location = 1) out vec4 c_attr;
layout(location = 2) out vec4 c_clip;
void main() {
    c_pos = o_pos;
    c_attr = o_attr;
    c_clip = o_clip;
}
