#version 450
// The scene of the temporal-resolve tests, sample by sample (sample shading): colour and depth
// from the pixel, the sample and the push constants, exactly as SceneColor and SceneDepth of
// temporal_resolve_test.cpp compute them. Every value is exact in half precision.
layout(push_constant) uniform Scene {
    int shift; // the picture is moved this far in x
    int kind;  // 0: a pattern that differs per sample; 1: a texture moving as a whole
};

layout(location = 0) out vec4 color;

void main() {
    // Kept positive: the remainder of a negative operand is undefined.
    const int x = int(gl_FragCoord.x) - shift + 1024;
    const int y = int(gl_FragCoord.y);
    const int s = gl_SampleID;
    if (kind == 0) {
        color = vec4(float((x * 5 + y * 3 + s * 7) % 17) / 4.0,
                     float((x + 2 * y + 3 * s) % 9) / 8.0 - 0.25,
                     float((3 * x + y + s) % 5) * 0.75, 1.0);
    } else {
        color = vec4(float((x * 3 + y) % 11) / 8.0 + float(s) * 0.125,
                     float((x + y * 2) % 7) / 8.0, float((x * 5 + y * 3) % 13) / 16.0, 1.0);
    }
    gl_FragDepth = (float((x * 3 + y * 5 + s * 11) % 64) + 0.5) / 64.0;
}
