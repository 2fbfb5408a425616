/* What the triangle guest program draws, shared by the program, the test that checks its file
 * and the native program it is measured against: the target's size and colours, the triangle's
 * vertices in normalised device coordinates, and the small triangles of the many-draw form.
 * Plain C, so that the guest program and C++ host code can both include it. */
#ifndef TRIANGLE_ROAD_H
#define TRIANGLE_ROAD_H

#define ROAD_WIDTH 256
#define ROAD_HEIGHT 256

/* The colour target's words: R in the low byte (R8G8B8A8 unorm). */
#define ROAD_BACKGROUND 0xFF402010u
/* The triangle's colour, from the pixel program's user data: 0.2, 0.8, 1.0, 1.0 as unorm bytes
 * 51, 204, 255, 255. */
#define ROAD_COLOR_R 0.2f
#define ROAD_COLOR_G 0.8f
#define ROAD_COLOR_B 1.0f
#define ROAD_COLOR_A 1.0f
#define ROAD_COLOR_WORD 0xFFFFCC33u

/* The one triangle: x, y of each vertex. Window y grows with the device y (the viewport has a
 * positive y scale), so vertex 2 is near the bottom row. */
static const float road_triangle[6] = {-0.8f, -0.7f, 0.7f, -0.4f, -0.3f, 0.85f};

/* Triangle `i` of `count` small triangles spread over a grid of the target, in device
 * coordinates: x, y of its three vertices into `out`. */
static inline void road_small_triangle(unsigned i, unsigned count, float out[6]) {
    unsigned side = 1;
    while (side * side < count) ++side;
    const float cell = 2.0f / (float)side;
    const float x = -1.0f + cell * (float)(i % side);
    const float y = -1.0f + cell * (float)(i / side);
    out[0] = x + cell * 0.1f;
    out[1] = y + cell * 0.1f;
    out[2] = x + cell * 0.9f;
    out[3] = y + cell * 0.2f;
    out[4] = x + cell * 0.3f;
    out[5] = y + cell * 0.9f;
}

#endif
