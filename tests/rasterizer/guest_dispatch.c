/* A guest program that runs a compute program on the GPU through the graphics driver: it places
 * the program (code, then its binary header) and an input buffer in direct memory, builds a
 * command buffer (the program's registers, the two buffer descriptors in user data, a dispatch of
 * four groups of 64, an end-of-pipe label write), submits it, waits for the label and checks every
 * output word against the program's meaning: n = in[i] & 15, acc = 0, while n != 0
 * { acc = (acc & 0xFFFFFF) * 3 + n; n -= 1 }, out[i] = acc. It exits with 0 when all held, else
 * with the number of the first failed check (41 on). */
#include "ps4_guest.h"

#include "divergent_loop_words.h"

#include "ps4_guest_memory.h"
int sceKernelUsleep(u32 microseconds);
PS4_IMPORT_FUNCTION(sceKernelUsleep, "libkernel");
void exit(int code);
PS4_IMPORT_FUNCTION(exit, "libc");

int sceGnmSetCsShader(u32* cmd, u32 size, const u32* regs);
PS4_IMPORT_FUNCTION(sceGnmSetCsShader, "libSceGnmDriver");
int sceGnmDispatchDirect(u32* cmd, u32 size, u32 x, u32 y, u32 z, u32 flags);
PS4_IMPORT_FUNCTION(sceGnmDispatchDirect, "libSceGnmDriver");
int sceGnmSubmitCommandBuffers(u32 count, u32* dcbs[], u32* dcb_sizes, u32* ccbs[], u32* ccb_sizes);
PS4_IMPORT_FUNCTION(sceGnmSubmitCommandBuffers, "libSceGnmDriver");
int sceGnmSubmitDone(void);
PS4_IMPORT_FUNCTION(sceGnmSubmitDone, "libSceGnmDriver");

#define MEMORY_SIZE 0x100000ull
#define INVOCATIONS 256u
#define GROUP 64u

#define CHECK(step, condition) \
    do {                       \
        if (!(condition)) exit(step); \
    } while (0)

/* A raw buffer descriptor (stride 0, 32-bit float format, x y z w selects) at s[reg:reg+3]. */
static void put_buffer(u32* user_data, int reg, const void* address, u32 bytes) {
    const u64 at = (u64)address;
    user_data[reg] = (u32)at;
    user_data[reg + 1] = (u32)(at >> 32) & 0xFF;
    user_data[reg + 2] = bytes;
    user_data[reg + 3] = 0xFACu | (7u << 12) | (4u << 15);
}

void _start(void) {
    s64 phys = 0;
    CHECK(41, sceKernelAllocateDirectMemory(0, 0x13C000000ll, MEMORY_SIZE, 0x10000, 3, &phys) == 0);
    void* memory = 0;
    CHECK(42, sceKernelMapDirectMemory(&memory, MEMORY_SIZE, 0x33, 0, phys, 0x10000) == 0);
    char* base = (char*)memory;
    u32* dcb = (u32*)base;
    volatile u32* label = (volatile u32*)(base + 0x10000);
    u32* program = (u32*)(base + 0x20000); /* 256-byte aligned */
    u32* in = (u32*)(base + 0x30000);
    u32* out = (u32*)(base + 0x40000);

    for (u32 i = 0; i < sizeof(divergent_loop_words) / 4; ++i) program[i] = divergent_loop_words[i];
    u32 seed = 7;
    for (u32 i = 0; i < INVOCATIONS; ++i) {
        seed = seed * 1664525u + 1013904223u;
        in[i] = seed;
        out[i] = 0xDEADBEEFu;
    }
    *label = 0;

    /* The program's registers: address / 256, 8 VGPRs, 16 user registers and the group id x,
     * 64 invocations per group. */
    const u32 cs_regs[7] = {(u32)((u64)program >> 8), 0, 8u, (16u << 1) | (1u << 7), GROUP, 1, 1};
    u32 n = 0;
    CHECK(43, sceGnmSetCsShader(dcb + n, 25, cs_regs) == 0);
    n += 25;
    u32 user_data[16] = {0};
    put_buffer(user_data, 0, in, INVOCATIONS * 4);
    put_buffer(user_data, 4, out, INVOCATIONS * 4);
    user_data[8] = GROUP;
    dcb[n++] = 0xC0107600u; /* SET_SH_REG, 17 dwords */
    dcb[n++] = 0x240;       /* COMPUTE_USER_DATA_0 */
    for (int i = 0; i < 16; ++i) dcb[n++] = user_data[i];
    CHECK(44, sceGnmDispatchDirect(dcb + n, 9, INVOCATIONS / GROUP, 1, 1, 0) == 0);
    n += 9;
    /* End of pipe: 1 into the label. */
    dcb[n++] = 0xC0044700u;
    dcb[n++] = 0x528;
    dcb[n++] = (u32)(u64)label;
    dcb[n++] = ((u32)((u64)label >> 32) & 0xFFFF) | (1u << 29);
    dcb[n++] = 1;
    dcb[n++] = 0;

    u32 size = n * 4;
    u32* dcbs[1] = {dcb};
    CHECK(45, sceGnmSubmitCommandBuffers(1, dcbs, &size, 0, 0) == 0);
    CHECK(46, sceGnmSubmitDone() == 0);
    for (u32 waited = 0; *label != 1; ++waited) {
        CHECK(47, waited < 10000);
        sceKernelUsleep(1000);
    }

    for (u32 i = 0; i < INVOCATIONS; ++i) {
        u32 acc = 0;
        for (u32 k = in[i] & 15; k != 0; --k) acc = (acc & 0xFFFFFFu) * 3 + k;
        CHECK(48, out[i] != 0xDEADBEEFu); /* the GPU's bytes reached guest memory */
        CHECK(49, out[i] == acc);
    }
    exit(0);
}
