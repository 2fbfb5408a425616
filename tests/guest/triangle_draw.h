/* The triangle's draw as guest programs write it: command-buffer writing, the GCN programs of
 * the triangle (the rasterizer tests' vertex program with its fetch shader and the flat-colour
 * pixel program, assembled at build time and placed in the image with .incbin), the state of a
 * frame over a whole colour target, and the draw itself. Include after ps4_guest.h; the program
 * is built with the assembler's include path at the programs (-Wa,-I<dir>). */
#ifndef TRIANGLE_DRAW_H
#define TRIANGLE_DRAW_H

int sceGnmSetVsShader(unsigned int* cmd, unsigned int size, const unsigned int* regs,
                      unsigned int modifier);
PS4_IMPORT_FUNCTION(sceGnmSetVsShader, "libSceGnmDriver");
int sceGnmSetPsShader(unsigned int* cmd, unsigned int size, const unsigned int* regs);
PS4_IMPORT_FUNCTION(sceGnmSetPsShader, "libSceGnmDriver");
int sceGnmDrawIndexAuto(unsigned int* cmd, unsigned int size, unsigned int count,
                        unsigned int flags);
PS4_IMPORT_FUNCTION(sceGnmDrawIndexAuto, "libSceGnmDriver");

/* The vertex program (x and y from its fetch shader, whose address is in s[4:5] and whose
 * descriptor table is in s[2:3]), the fetch shader, and the pixel program (colour = s0..s3),
 * each with the console's binary header where it has one, 256-byte aligned in the image. The
 * GPU reads only direct and flexible memory, so a program copies them there (to 256-byte
 * aligned places) before it binds them, as a game's shader loader does. */
#define ROAD_PROGRAM(name, file)                                                      \
    ".balign 256\n.globl " #name "\n.hidden " #name "\n" #name ":\n.incbin \"" file \
    "\"\n.globl " #name "_end\n.hidden " #name "_end\n" #name "_end:\n"
__asm__(".pushsection .rodata.road_programs,\"a\",@progbits\n" ROAD_PROGRAM(
    road_vs, "fetch_position_vs.shader") ROAD_PROGRAM(road_fetch, "fetch_position.bin")
            ROAD_PROGRAM(road_ps, "user_color_fs.shader") ".popsection");
extern const unsigned int road_vs[], road_vs_end[], road_fetch[], road_fetch_end[], road_ps[],
    road_ps_end[] __attribute__((visibility("hidden")));

/* Copies a program from the image to `to` (256-byte aligned); returns its new address. */
static unsigned int* place_program(unsigned int* to, const unsigned int* from,
                                   const unsigned int* end) {
    const unsigned long long words = ((unsigned long long)end - (unsigned long long)from) / 4;
    for (unsigned long long i = 0; i < words; ++i) to[i] = from[i];
    return to;
}

/* The three programs placed at `at` (256-byte aligned, 12 KiB): vertex, fetch, pixel. */
struct road_programs {
    const unsigned int *vs, *fetch, *ps;
};

static struct road_programs place_road_programs(char* at) {
    struct road_programs p;
    p.vs = place_program((unsigned int*)at, road_vs, road_vs_end);
    p.fetch = place_program((unsigned int*)(at + 0x1000), road_fetch, road_fetch_end);
    p.ps = place_program((unsigned int*)(at + 0x2000), road_ps, road_ps_end);
    return p;
}

static unsigned int float_bits(float value) {
    union {
        float f;
        unsigned int u;
    } v;
    v.f = value;
    return v.u;
}

struct writer {
    unsigned int* at;
    unsigned int n;
};

static void put(struct writer* w, unsigned int word) {
    w->at[w->n++] = word;
}

/* SET_CONTEXT_REG (0x69), SET_SH_REG (0x76) and SET_UCONFIG_REG (0x79) of `count` values. */
static void set_regs(struct writer* w, unsigned int opcode, unsigned int offset,
                     const unsigned int* values, unsigned int count) {
    put(w, 0xC0000000u | (count << 16) | (opcode << 8));
    put(w, offset);
    for (unsigned int i = 0; i < count; ++i) put(w, values[i]);
}

static void context(struct writer* w, unsigned int offset, const unsigned int* values,
                    unsigned int count) {
    set_regs(w, 0x69, offset, values, count);
}

static void context1(struct writer* w, unsigned int offset, unsigned int value) {
    context(w, offset, &value, 1);
}

/* A buffer descriptor of 32-bit floats: `records` of `stride` bytes at `base`. */
static void put_float_buffer(unsigned int* at, const void* base, unsigned int stride,
                             unsigned int records) {
    const unsigned long long address = (unsigned long long)base;
    at[0] = (unsigned int)address;
    at[1] = ((unsigned int)(address >> 32) & 0xFFF) | (stride << 16);
    at[2] = records;
    at[3] = 0xFACu | (7u << 12) | (4u << 15); /* x y z w, float, 32 */
}

/* The 8-bit colour target's format word (CB_COLOR_INFO): 8_8_8_8 with a number type and a
 * component swap. */
#define ROAD_CB_UNORM (10u << 2)
#define ROAD_CB_SRGB_BGRA ((10u << 2) | (6u << 8) | (1u << 11))

/* Tile modes of the colour target. */
#define ROAD_DISPLAY_LINEAR 8u /* DisplayLinearAligned */
#define ROAD_DISPLAY_TILED 10u /* Display2DThin */

/* The target (width x height, at `target`), viewport, scissors and fixed state of a frame. */
static void write_frame_state(struct writer* w, const void* target, unsigned int width,
                              unsigned int height, unsigned int info, unsigned int tile_mode) {
    const unsigned int size = width | (height << 16);

    /* Colour target 0, then the driver's size hint. */
    const unsigned int cb[14] = {(unsigned int)((unsigned long long)target >> 8),
                                 width / 8 - 1,
                                 width * height / 64 - 1,
                                 0,
                                 info,
                                 tile_mode,
                                 0, 0, 0, 0, 0, 0, 0, 0};
    context(w, 0x318, cb, 14);
    put(w, 0xC0001000u);
    put(w, size);
    context1(w, 0x08E, 0xF);        /* target mask */
    context1(w, 0x1E0, 0);          /* blend off */
    context1(w, 0x202, 0x00CC0010); /* normal mode, copy */
    context1(w, 0x200, 0);          /* no depth test */
    const unsigned int no_depth[2] = {0, 0}; /* Z_INFO, STENCIL_INFO: no depth or stencil */
    context(w, 0x010, no_depth, 2);
    context1(w, 0x000, 0);

    /* Scissors: screen, window (offset off), generic and viewport 0, all the whole target. */
    const unsigned int screen[2] = {0, size};
    context(w, 0x00C, screen, 2);
    context1(w, 0x080, 0);
    const unsigned int window[2] = {0x80000000u, size};
    context(w, 0x081, window, 2);
    context(w, 0x090, window, 2);
    context(w, 0x094, screen, 2);

    /* Viewport 0 over the target: scale and offset in x, y, z; depth range 0 to 1. */
    const unsigned int viewport[6] = {
        float_bits((float)width / 2.0f),  float_bits((float)width / 2.0f),
        float_bits((float)height / 2.0f), float_bits((float)height / 2.0f),
        float_bits(0.5f),                 float_bits(0.5f)};
    context(w, 0x10F, viewport, 6);
    const unsigned int depth_range[2] = {0, float_bits(1.0f)};
    context(w, 0x0B4, depth_range, 2);
    context1(w, 0x206, 0x3F); /* viewport scale and offset enabled */
    context1(w, 0x204, 0);    /* clipper */
    context1(w, 0x205, 0);    /* no culling */
    context1(w, 0x282, 8);    /* line width */
    context1(w, 0x292, 0);    /* mode control */
    context1(w, 0x2A5, 0);    /* no primitive restart */
    context1(w, 0x2D5, 0);    /* vertex and pixel stages only */
    const unsigned int triangle_list = 4;
    set_regs(w, 0x79, 0x242, &triangle_list, 1);
    put(w, 0xC0002F00u); /* NUM_INSTANCES */
    put(w, 1);
}

/* Binds the programs with the driver's setters and the colour (r, g, b, a) as the pixel
 * program's user data; returns 0, or the failing setter's answer. */
static int write_programs(struct writer* w, const struct road_programs* programs,
                          const float color[4]) {
    const unsigned int vs_regs[8] = {(unsigned int)((unsigned long long)programs->vs >> 8),
                                     0, 0x000C0083u, 6u << 1, 0, 4, 0, 0};
    const unsigned int ps_regs[13] = {(unsigned int)((unsigned long long)programs->ps >> 8),
                                      0, 0x000C0083u, 4u << 1, 0,
                                      9 /* 32-bit ABGR */, 2, 2, 0, 0, 0x10, 0xF, 0};
    const unsigned int words[4] = {float_bits(color[0]), float_bits(color[1]),
                                   float_bits(color[2]), float_bits(color[3])};
    int result = sceGnmSetVsShader(w->at + w->n, 29, vs_regs, 0);
    if (result != 0) return result;
    w->n += 29;
    result = sceGnmSetPsShader(w->at + w->n, 40, ps_regs);
    if (result != 0) return result;
    w->n += 40;
    set_regs(w, 0x76, 0x0C, words, 4); /* pixel user data s0..s3 */
    return 0;
}

/* One triangle whose attribute table (8 words: two descriptors over its x, y vertices) is at
 * `table`; returns 0, or the draw builder's answer. */
static int write_triangle(struct writer* w, const struct road_programs* programs,
                          const unsigned int* table) {
    const unsigned long long t = (unsigned long long)table;
    const unsigned long long fetch = (unsigned long long)programs->fetch;
    const unsigned int user[6] = {0, 0, (unsigned int)t, (unsigned int)(t >> 32),
                                  (unsigned int)fetch, (unsigned int)(fetch >> 32)};
    set_regs(w, 0x76, 0x4C, user, 6); /* vertex user data s0..s5 */
    const int result = sceGnmDrawIndexAuto(w->at + w->n, 7, 3, 0);
    if (result == 0) w->n += 7;
    return result;
}

/* The vertices (x, y each, 8 bytes a vertex) at `v` and their attribute table at `table`. */
static void put_triangle_table(unsigned int* table, const float* v) {
    put_float_buffer(table, v, 8, 3);
    put_float_buffer(table + 4, v + 1, 8, 3);
}

/* An end-of-pipe write of `value` to the label, with an interrupt when `interrupt`. */
static void write_end_of_pipe(struct writer* w, volatile unsigned int* label, unsigned int value,
                              int interrupt) {
    const unsigned long long at = (unsigned long long)label;
    put(w, 0xC0044700u);
    put(w, 0x528); /* bottom of pipe, event index 5 */
    put(w, (unsigned int)at);
    put(w, ((unsigned int)(at >> 32) & 0xFFFF) | (interrupt ? 2u << 24 : 0) | (1u << 29));
    put(w, value);
    put(w, 0);
}

#endif
