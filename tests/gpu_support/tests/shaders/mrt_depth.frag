#version 450
// Two colour targets of different formats and a replaced depth.
layout(location = 0) out vec4 color;
layout(location = 1) out uint index;
void main() {
    color = vec4(0.25, 0.5, 0.75, 1.0);
    index = uint(gl_FragCoord.x) + 16u * uint(gl_FragCoord.y);
    gl_FragDepth = gl_FragCoord.x / 16.0;
}
