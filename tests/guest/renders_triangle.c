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
 *   ROAD_BENCH  reads "frames draws [heavy]" from /app0/road.txt and draws that many small
 *               triangles (triangle_road.h) per frame, waiting for each frame's label; writes the
 *               time of all frames in microseconds to "/data/road_time.txt". With heavy 1, the
 *               pixel program multiplies the colour by a white texture's texel, every tenth
 *               draw switches between two such textures, and every hundredth switches the blend
 *               state between off and one that writes the source unchanged (another pipeline,
 *               the same picture). Like a game, it opens the video port before it draws (a
 *               closed port shows black frames while the frames are drawn); it never flips.
 *   ROAD_FLIP   opens the video port, registers its target as display buffer 0 and draws three
 *               frames, each submitted with a flip of that buffer and waited for through its
 *               label and its flip event; first writes the target's address to
 *               "/data/target.txt" (sixteen hexadecimal digits).
 * It exits with 0 when every step held, else with the number of the first failed one (41 on). */
#include "ps4_guest_check.h"
#include "triangle_draw.h"
#include "triangle_road.h"

#include "ps4_guest_memory.h"
int sceKernelUsleep(u32 microseconds);
PS4_IMPORT_FUNCTION(sceKernelUsleep, "libkernel");

unsigned long long sceKernelGetProcessTime(void);
PS4_IMPORT_FUNCTION(sceKernelGetProcessTime, "libkernel");

int sceGnmSubmitCommandBuffers(u32 count, u32* dcbs[], u32* dcb_sizes, u32* ccbs[], u32* ccb_sizes);
PS4_IMPORT_FUNCTION(sceGnmSubmitCommandBuffers, "libSceGnmDriver");
int sceGnmSubmitDone(void);
PS4_IMPORT_FUNCTION(sceGnmSubmitDone, "libSceGnmDriver");

#if defined(ROAD_FLIP) || defined(ROAD_BENCH)
#include "ps4_guest_flip.h"
#endif
#ifdef ROAD_FLIP

#define FLIP_FRAMES 3u
#define FLIP_WAIT_US 5000000u
#endif

PS4_PROCPARAM(0x05050031);

#define MEMORY_SIZE 0x200000ull
#define MAX_DRAWS 2048u
#define DCB_DWORDS 0x30000u
#define TARGET_WORDS (ROAD_WIDTH * ROAD_HEIGHT)
#define WAIT_STEPS 20000u

#ifdef ROAD_TILED
#define TILE_MODE ROAD_DISPLAY_TILED
#else
#define TILE_MODE ROAD_DISPLAY_LINEAR
#endif

#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_CREAT 0x200
#define O_TRUNC 0x400

#ifdef ROAD_BENCH
/* The heavy frames' pixel program: the colour of s0..s3 times the centre texel of the image of
 * s[4:11] (sampler s[12:15]); assembled beside the others. */
__asm__(".pushsection .rodata.road_programs,\"a\",@progbits\n" ROAD_PROGRAM(
    road_texel_ps, "user_color_texel_fs.shader") ".popsection");
extern const unsigned int road_texel_ps[], road_texel_ps_end[] __attribute__((visibility("hidden")));

#define TEXTURE_SIZE 64u

/* A linear 8-bit RGBA image of TEXTURE_SIZE x TEXTURE_SIZE texels at `at` (its T#, 8 words). */
static void put_texture_sharp(u32* sharp, const void* at) {
    const u64 address = (u64)at >> 8;
    const u64 raw0 = address | (10ull << 52); /* 8_8_8_8, unorm */
    const u64 raw1 = (u64)(TEXTURE_SIZE - 1) | ((u64)(TEXTURE_SIZE - 1) << 14) | (4ull << 32) |
                     (5ull << 35) | (6ull << 38) | (7ull << 41) | (8ull << 52) /* linear */ |
                     (9ull << 60) /* 2D */;
    const u64 raw2 = (u64)(TEXTURE_SIZE - 1) << 13; /* pitch */
    sharp[0] = (u32)raw0;
    sharp[1] = (u32)(raw0 >> 32);
    sharp[2] = (u32)raw1;
    sharp[3] = (u32)(raw1 >> 32);
    sharp[4] = (u32)raw2;
    sharp[5] = (u32)(raw2 >> 32);
    sharp[6] = 0;
    sharp[7] = 0;
}

/* Binds the textured pixel program with the colour, the image of `sharp` and a point sampler
 * that clamps; returns 0, or the setter's answer. */
static int write_texel_program(struct writer* w, const unsigned int* program, const float color[4],
                               const u32* sharp) {
    const unsigned int ps_regs[13] = {(unsigned int)((unsigned long long)program >> 8),
                                      0, 0x000C0083u, 16u << 1, 0,
                                      9 /* 32-bit ABGR */, 2, 2, 0, 0, 0x10, 0xF, 0};
    const int result = sceGnmSetPsShader(w->at + w->n, 40, ps_regs);
    if (result != 0) return result;
    w->n += 40;
    u32 user[16];
    for (u32 i = 0; i < 4; ++i) user[i] = float_bits(color[i]);
    for (u32 i = 0; i < 8; ++i) user[4 + i] = sharp[i];
    user[12] = 2u | (2u << 3) | (2u << 6); /* clamp to the last texel */
    user[13] = 0xFFFu << 12;               /* every level */
    user[14] = 1u << 26;                   /* point filters, point mip filter */
    user[15] = 0;
    set_regs(w, 0x76, 0x0C, user, 16); /* pixel user data s0..s15 */
    return 0;
}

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
    u32 heavy = 0;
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
        heavy = parse_number(&p);
        CHECK(43, frames > 0 && draws > 0 && draws <= MAX_DRAWS);
    }
#endif

    s64 phys = -1;
    CHECK(44, sceKernelAllocateDirectMemory(0, 0x13C000000ll, MEMORY_SIZE, 0x10000, 3, &phys) == 0);
    void* memory = 0;
    CHECK(45, sceKernelMapDirectMemory(&memory, MEMORY_SIZE, 0x33, 0, phys, 0x10000) == 0);
    char* base = (char*)memory;
    u32* dcb = (u32*)(base + 0x140000); /* up to the end of the memory */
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
    const struct road_programs programs = place_road_programs(base + 0xC0000);
#ifdef ROAD_BENCH
    CHECK(70, sceVideoOutOpen(255, 0, 0, 0) > 0);
    /* Two white textures for the heavy frames, whose draws switch between them. */
    const unsigned int* texel_ps =
        place_program((unsigned int*)(base + 0xC3000), road_texel_ps, road_texel_ps_end);
    u32 texture_sharps[2][8];
    for (u32 t = 0; t < 2; ++t) {
        u32* texels = (u32*)(base + 0xD0000 + 0x10000 * t);
        for (u32 i = 0; i < TEXTURE_SIZE * TEXTURE_SIZE; ++i) texels[i] = 0xFFFFFFFFu;
        put_texture_sharp(texture_sharps[t], texels);
    }
#endif

    /* The vertex buffer (x, y per vertex, 8 bytes a vertex) and its two attribute descriptors
     * per triangle: x at the vertex, y 4 bytes on. */
    for (u32 i = 0; i < draws; ++i) {
        float* v = vertices + 6 * i;
#ifdef ROAD_BENCH
        road_small_triangle(i, draws, v);
#else
        for (u32 k = 0; k < 6; ++k) v[k] = road_triangle[k];
#endif
        put_triangle_table(tables + 8 * i, v);
    }
    for (u32 i = 0; i < TARGET_WORDS; ++i) target[i] = ROAD_BACKGROUND;

    const float color[4] = {ROAD_COLOR_R, ROAD_COLOR_G, ROAD_COLOR_B, ROAD_COLOR_A};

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
        write_frame_state(&w, (const void*)target, ROAD_WIDTH, ROAD_HEIGHT, ROAD_CB_UNORM,
                          TILE_MODE);
        CHECK(47, write_programs(&w, &programs, color) == 0);
#ifdef ROAD_BENCH
        if (heavy != 0) {
            CHECK(48, write_texel_program(&w, texel_ps, color, texture_sharps[0]) == 0);
        }
#endif
        for (u32 i = 0; i < draws; ++i) {
            if (heavy != 0 && i % 100 == 0) {
                /* Blend off, or on as ONE * source + ZERO * destination for colour and alpha. */
                context1(&w, 0x1E0, (i / 100) % 2 != 0 ? 0x40010001u : 0);
            }
#ifdef ROAD_BENCH
            if (heavy != 0 && i % 10 == 0) {
                /* The other white texture: pixel user data s4..s11. */
                set_regs(&w, 0x76, 0x0C + 4, texture_sharps[(i / 10) % 2], 8);
            }
#endif
            CHECK(49, write_triangle(&w, &programs, tables + 8 * i) == 0);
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
        write_end_of_pipe(&w, label, frame, 0);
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
