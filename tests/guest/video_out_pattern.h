/* What the display-buffer guest program shows, shared by the program and the test that grabs
 * its window: the buffers' size and frame count, the pattern of a frame (eight colour bars and a
 * moving block, both changing with the frame number), the background and colour of the drawn
 * triangle. Words are A8R8G8B8: blue in the low byte. Plain C, for the guest and for C++. */
#ifndef VIDEO_OUT_PATTERN_H
#define VIDEO_OUT_PATTERN_H

#define E2E_WIDTH 1920u
#define E2E_HEIGHT 1080u
#define E2E_FRAMES 120u
#define E2E_BLOCK 160u

/* The block's top-left corner in frame `frame`. */
static inline unsigned e2e_block_x(unsigned frame) {
    return (frame * 13u) % (E2E_WIDTH - E2E_BLOCK);
}
static inline unsigned e2e_block_y(unsigned frame) {
    return (frame * 7u) % (E2E_HEIGHT - E2E_BLOCK);
}

/* Pixel (x, y) of frame `frame`: bar x / 240 has red, green and blue on (255 - frame) or off
 * (frame) as the bits of 7 - bar, from white to black; the block is (2 frame, 255 - frame, 128). */
static inline unsigned e2e_pixel(unsigned frame, unsigned x, unsigned y) {
    const unsigned on = 255u - frame, off = frame;
    if (x - e2e_block_x(frame) < E2E_BLOCK && y - e2e_block_y(frame) < E2E_BLOCK) {
        return 0xFF000000u | ((2u * frame) << 16) | (on << 8) | 128u;
    }
    const unsigned bits = 7u - x / (E2E_WIDTH / 8u);
    const unsigned r = (bits & 4u) ? on : off, g = (bits & 2u) ? on : off,
                   b = (bits & 1u) ? on : off;
    return 0xFF000000u | (r << 16) | (g << 8) | b;
}

/* The draw mode: the background the program fills both buffers with, and the triangle's colour
 * in frame `frame` as the pixel program's floats (r, g, b, a), written to the sRGB target. */
#define E2E_BACKGROUND 0xFF402010u
static inline float e2e_triangle_green(unsigned frame) {
    return (float)frame / (float)(E2E_FRAMES - 1u);
}
#define E2E_TRIANGLE_RED 0.2f
#define E2E_TRIANGLE_BLUE 1.0f

#endif
