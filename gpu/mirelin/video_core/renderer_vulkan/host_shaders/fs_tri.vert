#version 450
// A triangle that covers the whole viewport, from the vertex index alone: (0, 0), (4, 0) and
// (0, 4) before the shift to clip space, clockwise in framebuffer space, with uv running from 0
// to 1 across the viewport.
layout(location = 0) out vec2 uv;

void main() {
    const vec2 p = vec2(float((gl_VertexIndex & 1) << 2), float((gl_VertexIndex & 2) << 1));
    gl_Position = vec4(p.x - 1.0, p.y - 1.0, 0.0, 1.0);
    uv = p * 0.5;
}
