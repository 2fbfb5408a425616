#version 450
// Reads back the control points: corner (u, v) of the quad becomes one point at pixel (u, v) of a
// 2 × 2 target, carrying control point v * 2 + u's position, attribute and clip vector.
layout(quads, point_mode) in;
#ifdef ATTR_LOC
layout(location = ATTR_LOC) in vec4 attr[];
#endif
#ifdef EMUL
layout(location = 0) in vec4 clip[];
#endif
layout(location = 0) out vec4 o_pos;
layout(location = 1) out vec4 o_attr;
layout(location = 2) out vec4 o_clip;
void main() {
    int i = int(gl_TessCoord.y) * 2 + int(gl_TessCoord.x);
    o_pos = gl_in[i].gl_Position;
    o_attr = vec4(0.0);
    o_clip = vec4(0.0);
#ifdef ATTR_LOC
    o_attr = attr[i];
#endif
#ifdef EMUL
    o_clip = clip[i];
#endif
    gl_Position = vec4(gl_TessCoord.x - 0.5, gl_TessCoord.y - 0.5, 0.5, 1.0);
    gl_PointSize = 1.0;
}
