/* A guest program that renders through the whole GPU road: it maps direct memory, fills a
 * 256 x 256 R8G8B8A8 colour target with a background colour, sets the target, viewport and
 * scissors with its own SET_CONTEXT_REG packets, binds a vertex program (whose fetch shader reads
 * the positions from a vertex buffer) and a pixel program (a flat colour from user data) with the
 * driver's setters, draws with DRAW_INDEX_AUTO, ends with an end-of-pipe label write, submits,
 * polls the label, then reads its target word by word (the read brings the GPU's result back)
 * and writes the words to "/data/triangle.rgba".
 *
 * Built as:
 *   ROAD_TILED  the target is Display2DThin (tiled); a DMA copy of its bytes, as the GPU lays
 *               them out in guest memory, is what the program reads and writes to its file.
 *   ROAD_BENCH  reads "frames draws" from /app0/road.txt and draws that many small triangles
 *               (triangle_road.h) per frame, waiting for each frame's label; writes the time of
 *               all frames in microseconds to "/data/road_time.txt".
 *   ROAD_FLIP   opens the video port, registers its target as display buffer 0 and draws three
 *               frames, each submitted with a flip of that buffer and waited for through its
 *               label and its flip event; first writes the target's address to
 *               "/data/target.txt" (sixteen hexadecimal digits).
 * It exits with 0 when every step held, else with the number of the first failed one (41 on). */
#include "ps4_guest_check.h"
#include "triangle_road.h"

typedef unsigned int u32;
typedef unsigned long long u64;
typedef long long s64;

int sceKernelAllocateDirectMemory(s64 start, s64 end, u64 size, u64 alignment, int type, s64* out);
PS4_IMPORT_FUNCTION(sceKernelAllocateDirectMemory, "libkernel");
int sceKernelMapDirectMemory(void** address, u64 size, int prot, int flags, s64 offset, u64 alignment);
PS4_IMPORT_FUNCTION(sceKernelMapDirectMemory, "libkernel");
int sceKernelUsleep(u32 microseconds);
PS4_IMPORT_FUNCTION(sceKernelUsleep, "libkernel");

unsigned long long sceKernelGetProcessTime(void);
PS4_IMPORT_FUNCTION(sceKernelGetProcessTime, "libkernel");

int sceGnmSetVsShader(u32* cmd, u32 size, const u32* regs, u32 modifier);
PS4_IMPORT_FUNCTION(sceGnmSetVsShader, "libSceGnmDriver");
int sceGnmSetPsShader(u32* cmd, u32 size, const u32* regs);
PS4_IMPORT_FUNCTION(sceGnmSetPsShader, "libSceGnmDriver");
int sceGnmDrawIndexAuto(u32* cmd, u32 size, u32 count, u32 flags);
PS4_IMPORT_FUNCTION(sceGnmDrawIndexAuto, "libSceGnmDriver");
int sceGnmSubmitCommandBuffers(u32 count, u32* dcbs[], u32* dcb_sizes, u32* ccbs[], u32* ccb_sizes);
PS4_IMPORT_FUNCTION(sceGnmSubmitCommandBuffers, "libSceGnmDriver");
int sceGnmSubmitDone(void);
PS4_IMPORT_FUNCTION(sceGnmSubmitDone, "libSceGnmDriver");

#ifdef ROAD_FLIP
#include "ps4_guest_flip.h"

#define FLIP_FRAMES 3u
#define FLIP_WAIT_US 5000000u
#endif

PS4_PROCPARAM(0x05050031);

/* The vertex program (x and y from its fetch shader, whose address is in s[4:5] and whose
 * descriptor table is in s[2:3]), the fetch shader, and the pixel program (colour = s0..s3),
 * assembled at build time, each with the console's binary header where it has one, 256-byte
 * aligned in the image. The GPU reads only direct and flexible memory, so the program copies them
 * there (to 256-byte aligned places) before it binds them, as a game's shader loader does. */
#define ROAD_PROGRAM(name, file)                                                      \
    ".balign 256\n.globl " #name "\n.hidden " #name "\n" #name ":\n.incbin \"" file \
    "\"\n.globl " #name "_end\n.hidden " #name "_end\n" #name "_end:\n"
__asm__(".pushsection .rodata.road_programs,\"a\",@progbits\n" ROAD_PROGRAM(
    road_vs, "fetch_position_vs.shader") ROAD_PROGRAM(road_fetch, "fetch_position.bin")
            ROAD_PROGRAM(road_ps, "user_color_fs.shader") ".popsection");
extern const u32 road_vs[], road_vs_end[], road_fetch[], road_fetch_end[], road_ps[], road_ps_end[]
    __attribute__((visibility("hidden")));

/* Copies a program from the image to `to` (256-byte aligned); returns its new address. */
static u32* place_program(u32* to, const u32* from, const u32* end) {
    const u64 words = ((u64)end - (u64)from) / 4;
    for (u64 i = 0; i < words; ++i) to[i] = from[i];
    return to;
}

#define MEMORY_SIZE 0x200000ull
#define MAX_DRAWS 1024u
#define DCB_DWORDS 0x4000u
#define TARGET_WORDS (ROAD_WIDTH * ROAD_HEIGHT)
#define WAIT_STEPS 20000u

#ifdef ROAD_TILED
#define TILE_MODE 10u /* Display2DThin */
#else
#define TILE_MODE 8u /* DisplayLinearAligned */
#endif

#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_CREAT 0x200
#define O_TRUNC 0x400

static u32 float_bits(float value) {
    union {
        float f;
        u32 u;
    } v;
    v.f = value;
    return v.u;
}

struct writer {
    u32* at;
    u32 n;
};

static void put(struct writer* w, u32 word) {
    w->at[w->n++] = word;
}

/* SET_CONTEXT_REG (0x69), SET_SH_REG (0x76) and SET_UCONFIG_REG (0x79) of `count` values. */
static void set_regs(struct writer* w, u32 opcode, u32 offset, const u32* values, u32 count) {
    put(w, 0xC0000000u | (count << 16) | (opcode << 8));
    put(w, offset);
    for (u32 i = 0; i < count; ++i) put(w, values[i]);
}

static void context(struct writer* w, u32 offset, const u32* values, u32 count) {
    set_regs(w, 0x69, offset, values, count);
}

static void context1(struct writer* w, u32 offset, u32 value) {
    context(w, offset, &value, 1);
}

/* A buffer descriptor of 32-bit floats: `records` of `stride` bytes at `base`. */
static void put_float_buffer(u32* at, const void* base, u32 stride, u32 records) {
    const u64 address = (u64)base;
    at[0] = (u32)address;
    at[1] = ((u32)(address >> 32) & 0xFFF) | (stride << 16);
    at[2] = records;
    at[3] = 0xFACu | (7u << 12) | (4u << 15); /* x y z w, float, 32 */
}

/* The target, viewport, scissors and fixed state of every frame. */
static void write_frame_state(struct writer* w, const void* target) {
    const u32 size = ROAD_WIDTH | (ROAD_HEIGHT << 16);

    /* Colour target 0, then the driver's size hint. */
    const u32 cb[14] = {(u32)((u64)target >> 8), ROAD_WIDTH / 8 - 1,
                        ROAD_WIDTH * ROAD_HEIGHT / 64 - 1, 0,
                        10u << 2 /* 8_8_8_8, unorm */, TILE_MODE, 0, 0, 0, 0, 0, 0, 0, 0};
    context(w, 0x318, cb, 14);
    put(w, 0xC0001000u);
    put(w, size);
    context1(w, 0x08E, 0xF);        /* target mask */
    context1(w, 0x1E0, 0);          /* blend off */
    context1(w, 0x202, 0x00CC0010); /* normal mode, copy */
    context1(w, 0x200, 0);          /* no depth test */
    const u32 no_depth[2] = {0, 0}; /* Z_INFO, STENCIL_INFO: no depth or stencil target */
    context(w, 0x010, no_depth, 2);
    context1(w, 0x000, 0);

    /* Scissors: screen, window (offset off), generic and viewport 0, all the whole target. */
    const u32 screen[2] = {0, size};
    context(w, 0x00C, screen, 2);
    context1(w, 0x080, 0);
    const u32 window[2] = {0x80000000u, size};
    context(w, 0x081, window, 2);
    context(w, 0x090, window, 2);
    context(w, 0x094, screen, 2);

    /* Viewport 0 over the target: scale and offset in x, y, z; depth range 0 to 1. */
    const u32 viewport[6] = {float_bits(ROAD_WIDTH / 2.0f),  float_bits(ROAD_WIDTH / 2.0f),
                             float_bits(ROAD_HEIGHT / 2.0f), float_bits(ROAD_HEIGHT / 2.0f),
                             float_bits(0.5f),               float_bits(0.5f)};
    context(w, 0x10F, viewport, 6);
    const u32 depth_range[2] = {0, float_bits(1.0f)};
    context(w, 0x0B4, depth_range, 2);
    context1(w, 0x206, 0x3F); /* viewport scale and offset enabled */
    context1(w, 0x204, 0);    /* clipper */
    context1(w, 0x205, 0);    /* no culling */
    context1(w, 0x282, 8);    /* line width */
    context1(w, 0x292, 0);    /* mode control */
    context1(w, 0x2A5, 0);    /* no primitive restart */
    context1(w, 0x2D5, 0);    /* vertex and pixel stages only */
    const u32 triangle_list = 4;
    set_regs(w, 0x79, 0x242, &triangle_list, 1);
    put(w, 0xC0002F00u); /* NUM_INSTANCES */
    put(w, 1);
}

#ifdef ROAD_BENCH
static u32 parse_number(const char** text) {
    const char* p = *text;
    while (*p == ' ' || *p == '\n' || *p == '\t') ++p;
    u32 value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + (u32)(*p++ - '0');
    *text = p;
    return value;
}
#endif

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
#ifdef ROAD_FLIP
    u32 frames = FLIP_FRAMES;
#else
    u32 frames = 1;
#endif
    u32 draws = 1;
#ifdef ROAD_BENCH
    {
        char text[64] = {0};
        const long long fd = sceKernelOpen("/app0/road.txt", O_RDONLY, 0);
        CHECK(41, fd >= 0);
        CHECK(42, sceKernelRead((int)fd, text, sizeof(text) - 1) > 0);
        sceKernelClose((int)fd);
        const char* p = text;
        frames = parse_number(&p);
        draws = parse_number(&p);
        CHECK(43, frames > 0 && draws > 0 && draws <= MAX_DRAWS);
    }
#endif

    s64 phys = -1;
    CHECK(44, sceKernelAllocateDirectMemory(0, 0x13C000000ll, MEMORY_SIZE, 0x10000, 3, &phys) == 0);
    void* memory = 0;
    CHECK(45, sceKernelMapDirectMemory(&memory, MEMORY_SIZE, 0x33, 0, phys, 0x10000) == 0);
    char* base = (char*)memory;
    u32* dcb = (u32*)base;
    volatile u32* label = (volatile u32*)(base + 0x10000);
    float* vertices = (float*)(base + 0x20000); /* 6 floats per triangle */
    u32* tables = (u32*)(base + 0x30000);       /* 8 words per triangle */
    volatile u32* target = (volatile u32*)(base + 0x40000);
    /* What the guest reads back: the target itself, or the tiled target's copy. */
#ifdef ROAD_TILED
    volatile u32* readout = (volatile u32*)(base + 0x80000);
#else
    volatile u32* readout = target;
    (void)readout;
#endif
    CHECK(46, ((u64)road_vs & 0xFF) == 0 && ((u64)road_ps & 0xFF) == 0);
    const u32* vs = place_program((u32*)(base + 0xC0000), road_vs, road_vs_end);
    const u32* fetch_shader = place_program((u32*)(base + 0xC1000), road_fetch, road_fetch_end);
    const u32* ps = place_program((u32*)(base + 0xC2000), road_ps, road_ps_end);

    /* The vertex buffer (x, y per vertex, 8 bytes a vertex) and its two attribute descriptors
     * per triangle: x at the vertex, y 4 bytes on. */
    for (u32 i = 0; i < draws; ++i) {
        float* v = vertices + 6 * i;
#ifdef ROAD_BENCH
        road_small_triangle(i, draws, v);
#else
        for (u32 k = 0; k < 6; ++k) v[k] = road_triangle[k];
#endif
        put_float_buffer(tables + 8 * i, v, 8, 3);
        put_float_buffer(tables + 8 * i + 4, v + 1, 8, 3);
    }
    for (u32 i = 0; i < TARGET_WORDS; ++i) target[i] = ROAD_BACKGROUND;

    const u32 vs_regs[8] = {(u32)((u64)vs >> 8), 0, 0x000C0083u, 6u << 1, 0, 4, 0, 0};
    const u32 ps_regs[13] = {(u32)((u64)ps >> 8), 0, 0x000C0083u, 4u << 1, 0,
                             9 /* 32-bit ABGR */, 2, 2, 0, 0, 0x10, 0xF, 0};
    const u32 color[4] = {float_bits(ROAD_COLOR_R), float_bits(ROAD_COLOR_G),
                          float_bits(ROAD_COLOR_B), float_bits(ROAD_COLOR_A)};

#ifdef ROAD_FLIP
    /* The target is display buffer 0 (linear, R in the low byte), its address in a file. */
    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    CHECK(61, handle > 0);
    void* const display[1] = {(void*)target};
    const struct buffer_attribute attribute = {0x80002200u /* A8B8G8R8 sRGB */, 1, 0,
                                               ROAD_WIDTH, ROAD_HEIGHT, ROAD_WIDTH, 0, 0, 0};
    CHECK(62, sceVideoOutRegisterBuffers(handle, 0, display, 1, &attribute) == 0);
    s64 eq = 0;
    CHECK(63, sceKernelCreateEqueue(&eq, "flips") == 0);
    CHECK(64, sceVideoOutAddFlipEvent(eq, handle, 0) == 0);
    {
        char text[17];
        for (u32 i = 0; i < 16; ++i) {
            const u32 digit = (u32)((u64)target >> (60 - 4 * i)) & 0xF;
            text[i] = (char)(digit < 10 ? '0' + digit : 'a' + digit - 10);
        }
        text[16] = '\n';
        const long long fd = sceKernelOpen("/data/target.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        CHECK(65, fd >= 0);
        CHECK(66, sceKernelWrite((int)fd, text, sizeof(text)) == (long long)sizeof(text));
        sceKernelClose((int)fd);
    }
#endif

    const unsigned long long start_us = sceKernelGetProcessTime();
    for (u32 frame = 1; frame <= frames; ++frame) {
        struct writer w = {dcb, 0};
        write_frame_state(&w, (const void*)target);
        CHECK(47, sceGnmSetVsShader(w.at + w.n, 29, vs_regs, 0) == 0);
        w.n += 29;
        CHECK(48, sceGnmSetPsShader(w.at + w.n, 40, ps_regs) == 0);
        w.n += 40;
        set_regs(&w, 0x76, 0x0C, color, 4); /* pixel user data s0..s3 */
        for (u32 i = 0; i < draws; ++i) {
            const u64 table = (u64)(tables + 8 * i);
            const u64 fetch = (u64)fetch_shader;
            const u32 user[6] = {0, 0, (u32)table, (u32)(table >> 32), (u32)fetch,
                                 (u32)(fetch >> 32)};
            set_regs(&w, 0x76, 0x4C, user, 6); /* vertex user data s0..s5 */
            CHECK(49, sceGnmDrawIndexAuto(w.at + w.n, 7, 3, 0) == 0);
            w.n += 7;
        }
#ifdef ROAD_TILED
        /* The runtime writes tiled targets back to guest memory only for GPU readers: a DMA
         * copy of the target's bytes, in their tiled layout, to memory the CPU then reads. */
        put(&w, 0xC0055000u); /* DMA_DATA: memory to memory, CP waits */
        put(&w, 1u << 31);
        put(&w, (u32)(u64)target);
        put(&w, (u32)((u64)target >> 32));
        put(&w, (u32)(u64)readout);
        put(&w, (u32)((u64)readout >> 32));
        put(&w, TARGET_WORDS * 4);
#endif
        /* End of pipe: the frame number into the label, no interrupt. */
        put(&w, 0xC0044700u);
        put(&w, 0x528);
        put(&w, (u32)(u64)label);
        put(&w, ((u32)((u64)label >> 32) & 0xFFFF) | (1u << 29));
        put(&w, frame);
        put(&w, 0);
#ifdef ROAD_FLIP
        /* The flip packet the driver fills in: its header and the prepare-flip payload. */
        put(&w, FLIP_PACKET_HEADER);
        put(&w, FLIP_PACKET_PREPARE);
        for (u32 i = 2; i < FLIP_PACKET_DWORDS; ++i) put(&w, 0);
#endif
        CHECK(50, w.n <= DCB_DWORDS);

        u32 size = w.n * 4;
        u32* dcbs[1] = {dcb};
#ifdef ROAD_FLIP
        CHECK(51, sceGnmSubmitAndFlipCommandBuffers(1, dcbs, &size, 0, 0, (u32)handle, 0, 1,
                                                    frame) == 0);
#else
        CHECK(51, sceGnmSubmitCommandBuffers(1, dcbs, &size, 0, 0) == 0);
#endif
        CHECK(52, sceGnmSubmitDone() == 0);
        for (u32 waited = 0; *label != frame; ++waited) {
            CHECK(53, waited < WAIT_STEPS * 50);
            sceKernelUsleep(20);
        }
#ifdef ROAD_FLIP
        /* The flip of this frame has been shown before the next frame is drawn. */
        for (int shown = 0; !shown;) {
            struct kernel_event events[2];
            int count = 0;
            u32 timeout = FLIP_WAIT_US;
            CHECK(67, sceKernelWaitEqueue(eq, events, 2, &count, &timeout) == 0 && count > 0);
            for (int i = 0; i < count; ++i) {
                s64 arg = -1;
                CHECK(68, sceVideoOutGetEventData(&events[i], &arg) == 0);
                CHECK(69, arg >= 1 && (u64)arg <= frame);
                shown |= (u64)arg == frame;
            }
        }
#endif
    }

#ifdef ROAD_BENCH
    /* The time of all frames, in microseconds, for the benchmark. */
    {
        unsigned long long elapsed = sceKernelGetProcessTime() - start_us;
        char text[24];
        u32 n = sizeof(text);
        text[--n] = '\n';
        do {
            text[--n] = (char)('0' + elapsed % 10);
            elapsed /= 10;
        } while (elapsed != 0);
        const long long fd = sceKernelOpen("/data/road_time.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        CHECK(59, fd >= 0);
        CHECK(60, sceKernelWrite((int)fd, text + n, sizeof(text) - n) == (long long)(sizeof(text) - n));
        sceKernelClose((int)fd);
    }
#else
    (void)start_us;
    /* The guest's own read of the target into its file, then a plausibility check: both
     * colours present. */
    u32* copy = (u32*)(base + 0x100000);
    u32 drawn = 0, background = 0;
    for (u32 i = 0; i < TARGET_WORDS; ++i) {
        copy[i] = readout[i];
        drawn += copy[i] == ROAD_COLOR_WORD;
        background += copy[i] == ROAD_BACKGROUND;
    }
    const long long fd = sceKernelOpen("/data/triangle.rgba", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK(54, fd >= 0);
    CHECK(55, sceKernelWrite((int)fd, copy, TARGET_WORDS * 4) == TARGET_WORDS * 4);
    CHECK(56, sceKernelClose((int)fd) == 0);
    CHECK(57, drawn > 0);
    CHECK(58, background > 0);
#endif
    _exit(0);
}
