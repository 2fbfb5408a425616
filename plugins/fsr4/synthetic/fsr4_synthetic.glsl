// Shared declarations of the synthetic FSR 4 model (see README.md): the constant blocks the model
// context stages, the tensor layout in dot4Scratch and the packing of four int8 lanes in a word.

int Lane(uint packed, int lane) {
    return bitfieldExtract(int(packed), lane * 8, 8);
}

uint Pack4(ivec4 lanes) {
    uvec4 bytes = uvec4(clamp(lanes, ivec4(-128), ivec4(127))) & 0xFFu;
    return bytes.x | (bytes.y << 8) | (bytes.z << 16) | (bytes.w << 24);
}

// The main constants (26 words, 104 bytes), at binding 43 of the pre and post passes.
#ifdef FSR4_MAIN_CONSTANTS
layout(set = 0, binding = 43, std140) uniform MainConstants {
    vec2 inv_upscale;
    vec2 upscale_over_render;
    vec2 render_over_upscale;
    vec2 jitter;        // render pixels
    vec2 motion_scale;  // motion vector scale / render size: motion in fractions of the screen
    vec2 max_upscale;
    vec2 max_render;
    vec2 unused0;
    uint padded_width;  // the upscale size rounded up to multiples of 8
    uint padded_height;
    uint reset;
    uint render_width;
    uint render_height;
    float pre_exposure;
    float previous_pre_exposure;
    uint sharpen;
    float sharpness;
    float unused1;
} c;

uvec2 UpscaleSize() {
    return uvec2(round(1.0 / c.inv_upscale));
}
#endif

// The tensor: two regions of one word per padded output pixel, the first half and the second
// half of dot4Scratch. The pre pass writes region 0, pass n reads region (n - 1) % 2 and writes
// region n % 2, the post pass reads region 0.
uint RegionWords(uint buffer_words) {
    return buffer_words / 2u;
}

// Exposure-normalised colour: what the frame shows, with the pre-exposure taken out and the
// exposure applied.
float ExposureScale(float exposure, float pre_exposure) {
    return exposure / pre_exposure;
}
