#version 450
// A vertex stage in front of the rectangle- and quad-list helpers. ATTR_LOC: where the attribute
// goes; EMUL: clip distances written as the recompiler's emulation does (component k of location 0):
// distance 0 = x, distance 1 = NaN, distance 2 = 0.
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 attr;
#ifdef ATTR_LOC
layout(location = ATTR_LOC) out vec4 v_attr;
#endif
#ifdef EMUL
layout(location = 0) out vec4 v_clip;
#endif
void main() {
    gl_Position = vec4(position, 0.5, 1.0);
#ifdef ATTR_LOC
    v_attr = attr;
#endif
#ifdef EMUL
    v_clip = vec4(position.x, uintBitsToFloat(0x7fc00000u), 0.0, 0.0);
#endif
}
