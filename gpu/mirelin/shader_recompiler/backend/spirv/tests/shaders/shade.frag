#version 450
// Writes the interpolated attribute; with EMUL it first drops fragments with a negative clip
// distance, as the recompiled fragment stage does under clip-distance emulation.
layout(location = ATTR_LOC) in vec4 v_attr;
#ifdef EMUL
layout(location = 0) in vec4 v_clip;
#endif
layout(location = 0) out vec4 color;
void main() {
#ifdef EMUL
    if (any(lessThan(v_clip, vec4(0.0)))) {
        discard;
    }
#endif
    color = v_attr;
}
