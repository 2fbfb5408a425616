/* A guest program that shows frames through the display library: it maps two 1920 x 1080
 * display buffers in direct memory, opens the video port, registers both as A8R8G8B8 sRGB
 * (linear, pitch 1920) and adds a flip event to a new queue. Then, for 120 frames, it fills the
 * back buffer with the pattern of the frame (video_out_pattern.h) on the CPU, flips it with the
 * frame number as argument, waits for the flip event and checks its data and the flip status.
 * It writes "/data/ready" and keeps its last picture shown, flipping it again now and then,
 * until "/data/done" exists; it exits with 0 when every check held, else with the number of the
 * first failed one (41 on).
 *
 * Built as:
 *   E2E_DRAW  each frame is drawn on the GPU instead: the triangle of renders_triangle.c
 *             (triangle_road.h), through the graphics driver, into the back buffer as its sRGB
 *             colour target over the background both buffers were filled with, its green the
 *             frame number; the command buffer ends in the flip of that buffer.
 *   E2E_FAST  flip pacing under measure: 600 frames, each writing only the moving block, no
 *             ready or done files; the process time of every flip event goes to
 *             "/data/flip_times.txt", one number of microseconds a line.
 *   E2E_BURST with E2E_DRAW: 360 frames, no ready or done files. The first two are drawn; from
 *             then on each command buffer holds only the flip of the buffer drawn before, so
 *             that nothing on the GPU holds it up, submitted as soon as the event of the flip
 *             before has come: flips of the two buffers back to back. */
#include "ps4_guest_check.h"
#include "ps4_guest_flip.h"
#include "video_out_pattern.h"
#ifdef E2E_DRAW
#include "triangle_draw.h"
#include "triangle_road.h"
#endif

#include "ps4_guest_memory.h"
int sceKernelUsleep(u32 microseconds);
PS4_IMPORT_FUNCTION(sceKernelUsleep, "libkernel");
u64 sceKernelGetProcessTime(void);
PS4_IMPORT_FUNCTION(sceKernelGetProcessTime, "libkernel");

#ifdef E2E_DRAW
int sceGnmSubmitDone(void);
PS4_IMPORT_FUNCTION(sceGnmSubmitDone, "libSceGnmDriver");
#endif

PS4_PROCPARAM(0x05050031);

#define BUFFER_BYTES ((u64)E2E_WIDTH * E2E_HEIGHT * 4)
#define BUFFER_SPAN 0x800000ull
#define MEMORY_SIZE (2 * BUFFER_SPAN + 0x100000ull)
#define FLIP_VSYNC 1
#define WAIT_US 5000000u
#define DONE_WAIT_STEPS 6000u /* of 20 ms: two minutes */
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_CREAT 0x200
#define O_TRUNC 0x400

#if defined(E2E_FAST)
#define FRAMES 600u
#elif defined(E2E_BURST)
#define FRAMES 360u
#else
#define FRAMES E2E_FRAMES
#endif
#ifdef E2E_BURST
#define DRAWN_FRAMES 2u
#else
#define DRAWN_FRAMES FRAMES
#endif

static char flip_udata; /* the flip event's user data: its address */

/* Waits for the flip event of the flip with argument `arg` and checks it and the flip status:
 * the `count`-th flip, of buffer `buffer`, none pending. */
static void wait_flip(s64 eq, int handle, s64 arg, u64 count, int buffer) {
    struct kernel_event event;
    int got = 0;
    u32 timeout = WAIT_US;
    CHECK(60, sceKernelWaitEqueue(eq, &event, 1, &got, &timeout) == 0 && got == 1);
    CHECK(61, event.filter == -13 && sceVideoOutGetEventId(&event) == 0);
    CHECK(62, event.udata == (u64)&flip_udata);
    s64 data = -1;
    CHECK(63, sceVideoOutGetEventData(&event, &data) == 0);
    CHECK(64, data == arg);
    struct flip_status status;
    CHECK(65, sceVideoOutGetFlipStatus(handle, &status) == 0);
    CHECK(66, status.flip_arg == arg);
    CHECK(67, status.count == count);
    CHECK(68, status.current_buffer == buffer);
    CHECK(69, status.flip_pending_num == 0);
}

#if !defined(E2E_BURST)
static void write_file(const char* path, const char* text, u64 size, int step) {
    const long long fd = sceKernelOpen(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK(step, fd >= 0);
    CHECK(step, sceKernelWrite((int)fd, text, size) == (long long)size);
    CHECK(step, sceKernelClose((int)fd) == 0);
}
#endif

#ifdef E2E_DRAW
/* The triangle of frame `frame` into `target` (only in the first DRAWN_FRAMES frames), then the
 * flip of `buffer` with `frame` as its argument, in one submission; waits for the end-of-pipe
 * label. */
static void draw_and_flip(u32* dcb, volatile u32* label, const struct road_programs* programs,
                          const u32* table, void* target, int handle, u32 buffer, u32 frame) {
    struct writer w = {dcb, 0};
    if (frame < DRAWN_FRAMES) {
        write_frame_state(&w, target, E2E_WIDTH, E2E_HEIGHT, ROAD_CB_SRGB_BGRA,
                          ROAD_DISPLAY_LINEAR);
        const float color[4] = {E2E_TRIANGLE_RED, e2e_triangle_green(frame), E2E_TRIANGLE_BLUE,
                                1.0f};
        CHECK(70, write_programs(&w, programs, color) == 0);
        CHECK(71, write_triangle(&w, programs, table) == 0);
    }
    *label = 0xFFFFFFFFu;
    write_end_of_pipe(&w, label, frame, 0);
    put(&w, FLIP_PACKET_HEADER);
    put(&w, FLIP_PACKET_PREPARE);
    for (u32 i = 2; i < FLIP_PACKET_DWORDS; ++i) put(&w, 0);
    u32 size = w.n * 4;
    u32* dcbs[1] = {dcb};
    CHECK(72, sceGnmSubmitAndFlipCommandBuffers(1, dcbs, &size, 0, 0, (u32)handle, buffer,
                                                FLIP_VSYNC, frame) == 0);
    CHECK(73, sceGnmSubmitDone() == 0);
    for (u32 waited = 0; *label != frame; ++waited) {
        CHECK(74, waited < 250000u);
        sceKernelUsleep(20);
    }
}
#endif

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    s64 phys = -1;
    CHECK(41, sceKernelAllocateDirectMemory(0, 0x13C000000ll, MEMORY_SIZE, 0x10000, 3, &phys) == 0);
    void* memory = 0;
    CHECK(42, sceKernelMapDirectMemory(&memory, MEMORY_SIZE, 0x33, 0, phys, 0x10000) == 0);
    char* base = (char*)memory;
    void* display[2] = {base, base + BUFFER_SPAN};
    char* scratch = base + 2 * BUFFER_SPAN;

#if defined(E2E_DRAW)
    for (u32 b = 0; b < 2; ++b) {
        u32* words = (u32*)display[b];
        for (u64 i = 0; i < (u64)E2E_WIDTH * E2E_HEIGHT; ++i) words[i] = E2E_BACKGROUND;
    }
    u32* dcb = (u32*)scratch;
    volatile u32* label = (volatile u32*)(scratch + 0x10000);
    float* vertices = (float*)(scratch + 0x20000);
    u32* table = (u32*)(scratch + 0x20100);
    for (u32 k = 0; k < 6; ++k) vertices[k] = road_triangle[k];
    put_triangle_table(table, vertices);
    const struct road_programs programs = place_road_programs(scratch + 0x30000);
#elif defined(E2E_FAST)
    u64* times = (u64*)scratch;
    for (u32 b = 0; b < 2; ++b) {
        u32* words = (u32*)display[b];
        for (u32 y = 0; y < E2E_HEIGHT; ++y)
            for (u32 x = 0; x < E2E_WIDTH; ++x) words[y * E2E_WIDTH + x] = e2e_pixel(b, x, y);
    }
#else
    (void)scratch;
#endif

    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    CHECK(43, handle > 0);
    const struct buffer_attribute attribute = {0x80000000u /* A8R8G8B8 sRGB */, 1 /* linear */,
                                               0, E2E_WIDTH, E2E_HEIGHT, E2E_WIDTH, 0, 0, 0};
    CHECK(44, sceVideoOutRegisterBuffers(handle, 0, display, 2, &attribute) == 0);
    s64 eq = 0;
    CHECK(45, sceKernelCreateEqueue(&eq, "flips") == 0);
    CHECK(46, sceVideoOutAddFlipEvent(eq, handle, &flip_udata) == 0);
    struct flip_status before;
    CHECK(47, sceVideoOutGetFlipStatus(handle, &before) == 0);

    for (u32 frame = 0; frame < FRAMES; ++frame) {
        const u32 buffer = frame & 1;
        u32* words = (u32*)display[buffer];
#if defined(E2E_DRAW)
        (void)words;
        draw_and_flip(dcb, label, &programs, table, display[buffer], handle, buffer, frame);
#else
#if defined(E2E_FAST)
        const u32 x0 = e2e_block_x(frame), y0 = e2e_block_y(frame);
        for (u32 y = y0; y < y0 + E2E_BLOCK; ++y)
            for (u32 x = x0; x < x0 + E2E_BLOCK; ++x) words[y * E2E_WIDTH + x] = e2e_pixel(frame, x, y);
#else
        for (u32 y = 0; y < E2E_HEIGHT; ++y)
            for (u32 x = 0; x < E2E_WIDTH; ++x) words[y * E2E_WIDTH + x] = e2e_pixel(frame, x, y);
#endif
        CHECK(48, sceVideoOutSubmitFlip(handle, (int)buffer, FLIP_VSYNC, frame) == 0);
#endif
        wait_flip(eq, handle, frame, before.count + frame + 1, (int)buffer);
#if defined(E2E_FAST)
        times[frame] = sceKernelGetProcessTime();
#endif
    }

#if defined(E2E_FAST)
    {
        char* text = (char*)(times + FRAMES);
        char* at = text;
        for (u32 i = 0; i < FRAMES; ++i) {
            at = text_put_number(at, times[i]);
            *at++ = '\n';
        }
        write_file("/data/flip_times.txt", text, (u64)(at - text), 49);
    }
#elif !defined(E2E_BURST)
    write_file("/data/ready", "ready\n", 6, 50);
    /* The last picture stays: flipped again every 100 ms (argument and buffer unchanged) until
     * the done file appears. */
    const u32 last = FRAMES - 1;
    u64 flips = before.count + FRAMES;
    for (u32 step = 0;; ++step) {
        CHECK(51, step < DONE_WAIT_STEPS);
        const long long fd = sceKernelOpen("/data/done", O_RDONLY, 0);
        if (fd >= 0) {
            sceKernelClose((int)fd);
            break;
        }
        if (step % 5 == 4) {
            CHECK(52, sceVideoOutSubmitFlip(handle, (int)(last & 1), FLIP_VSYNC, last) == 0);
            wait_flip(eq, handle, last, ++flips, (int)(last & 1));
        }
        sceKernelUsleep(20000);
    }
#endif
    _exit(0);
}
