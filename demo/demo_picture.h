/* The demo's picture, shared by the demo title and the test that grabs its window: a diagonal
 * blend from deep blue to teal with a bright band sweeping across it from left to right. Words
 * are A8R8G8B8 (blue in the low byte). Plain C, for the guest and for C++. */
#ifndef DEMO_PICTURE_H
#define DEMO_PICTURE_H

#define DEMO_WIDTH 1920u
#define DEMO_HEIGHT 1080u
#define DEMO_FRAMES 120u  /* two seconds at 60 Hz */
#define DEMO_BAND 240u    /* the band's width */
#define DEMO_GLOW 96u     /* what the band adds to red and green; half of it to blue */

/* The blend alone at (x, y), and pixel (x, y) of frame `frame` (the band on top). */
static inline unsigned demo_blend(unsigned x, unsigned y) {
    const unsigned r = 16u;
    const unsigned g = 40u + (x + y) * 120u / (DEMO_WIDTH + DEMO_HEIGHT);
    const unsigned b = 200u - y * 80u / DEMO_HEIGHT;
    return 0xFF000000u | (r << 16) | (g << 8) | b;
}
static inline unsigned demo_pixel(unsigned frame, unsigned x, unsigned y) {
    const unsigned band = frame * (DEMO_WIDTH + DEMO_BAND) / DEMO_FRAMES;
    const unsigned glow = x + DEMO_BAND >= band && x < band ? DEMO_GLOW : 0u;
    return demo_blend(x, y) + ((glow << 16) | (glow << 8) | (glow / 2u));
}

#endif
