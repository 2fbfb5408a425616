/* A guest program that submits two frames through the graphics driver, each a draw followed by
 * the 64-dword flip packet, then waits until the GPU has retired them. It exits with 0 when
 * every call answered as expected, else with the number of the first wrong step (41 on). */
#include "ps4_guest.h"

typedef unsigned int u32;
typedef long long s64;

int sceKernelMapFlexibleMemory(void** address, unsigned long long size, int prot, int flags);
PS4_IMPORT_FUNCTION(sceKernelMapFlexibleMemory, "libkernel");
int sceKernelUsleep(unsigned int microseconds);
PS4_IMPORT_FUNCTION(sceKernelUsleep, "libkernel");
void exit(int code);
PS4_IMPORT_FUNCTION(exit, "libc");
int sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* dcbs[], u32* dcb_sizes, u32* ccbs[],
                                      u32* ccb_sizes, u32 handle, u32 buffer, u32 mode, s64 arg);
PS4_IMPORT_FUNCTION(sceGnmSubmitAndFlipCommandBuffers, "libSceGnmDriver");
int sceGnmSubmitDone(void);
PS4_IMPORT_FUNCTION(sceGnmSubmitDone, "libSceGnmDriver");
int sceGnmAreSubmitsAllowed(void);
PS4_IMPORT_FUNCTION(sceGnmAreSubmitsAllowed, "libSceGnmDriver");

struct buffer_attribute {
    u32 pixel_format, tiling_mode;
    int aspect_ratio;
    u32 width, height, pitch_in_pixel, option, reserved0;
    unsigned long long reserved1;
};
int sceVideoOutOpen(int user, int bus, int index, const void* param);
PS4_IMPORT_FUNCTION(sceVideoOutOpen, "libSceVideoOut");
int sceVideoOutRegisterBuffers(int handle, int start, void* const* addresses, int num,
                               const struct buffer_attribute* attribute);
PS4_IMPORT_FUNCTION(sceVideoOutRegisterBuffers, "libSceVideoOut");

PS4_PROCPARAM(0x05050031);

#define VIDEO_OUT_HANDLE 1
#define DCB_DWORDS 128

static void leave(int step) {
    exit(step);
}

#define CHECK(step, condition)         \
    do {                               \
        if (!(condition)) leave(step); \
    } while (0)

/* DRAW_INDEX_AUTO of four indices, then the flip packet (NOP of 64 dwords, PrepareFlip). */
static u32 build_frame(u32* dcb) {
    u32 n = 0;
    dcb[n++] = 0xC0012D00u;
    dcb[n++] = 4;
    dcb[n++] = 2;
    u32* flip = dcb + n;
    for (u32 i = 0; i < 64; ++i) flip[i] = 0;
    flip[0] = 0xC03E1000u;
    flip[1] = 0x68750777u;
    return n + 64;
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    void* memory = 0;
    CHECK(41, sceKernelMapFlexibleMemory(&memory, 0x4000, 0x33, 0) == 0);
    CHECK(46, sceVideoOutOpen(255, 0, 0, 0) == VIDEO_OUT_HANDLE);
    void* display[2] = {(char*)memory + 0x2000, (char*)memory + 0x3000};
    const struct buffer_attribute attribute = {0x80000000u, 1, 0, 64, 16, 64, 0, 0, 0};
    CHECK(47, sceVideoOutRegisterBuffers(VIDEO_OUT_HANDLE, 0, display, 2, &attribute) == 0);
    for (u32 frame = 0; frame < 2; ++frame) {
        u32* dcb = (u32*)memory + frame * DCB_DWORDS;
        u32 size = build_frame(dcb) * 4;
        u32* dcbs[1] = {dcb};
        CHECK(42, sceGnmSubmitAndFlipCommandBuffers(1, dcbs, &size, 0, 0, VIDEO_OUT_HANDLE, frame & 1,
                                                   0, frame) == 0);
        /* The flip packet became a label write and a flip point. */
        CHECK(43, dcb[3] == 0xC0033700u && dcb[9] == 0x68750776u);
        CHECK(44, sceGnmSubmitDone() == 0);
    }
    for (int i = 0; i < 100000 && !sceGnmAreSubmitsAllowed(); ++i) sceKernelUsleep(100);
    CHECK(45, sceGnmAreSubmitsAllowed() == 1);
    exit(0);
}
