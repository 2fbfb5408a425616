/* A guest program that drives the GPU for 100 frames through the graphics driver: per frame it
 * waits for its display buffer, sets up a colour target, draws a quad with the driver's embedded
 * shaders and dispatches a compute shader (both inside markers), ends the command buffer with its
 * own end-of-pipe event and the flip packet, submits and flips, waits for the end-of-pipe event
 * and the flip event of the frame on its event queue and checks the label. Every tenth frame it also rings a compute queue whose
 * ring ends in a release-memory fence. It exits with 0 when all its checks held, else with the
 * number of the first failed check (41 on). */
#include "ps4_guest.h"
#include "ps4_guest_flip.h"

#include "ps4_guest_memory.h"
int sceKernelUsleep(u32 microseconds);
PS4_IMPORT_FUNCTION(sceKernelUsleep, "libkernel");
void exit(int code);
PS4_IMPORT_FUNCTION(exit, "libc");


int sceGnmInsertWaitFlipDone(u32* cmd, u32 size, int handle, u32 buffer);
PS4_IMPORT_FUNCTION(sceGnmInsertWaitFlipDone, "libSceGnmDriver");
int sceGnmInsertPushMarker(u32* cmd, u32 size, const char* text);
PS4_IMPORT_FUNCTION(sceGnmInsertPushMarker, "libSceGnmDriver");
int sceGnmInsertPopMarker(u32* cmd, u32 size);
PS4_IMPORT_FUNCTION(sceGnmInsertPopMarker, "libSceGnmDriver");
int sceGnmSetEmbeddedVsShader(u32* cmd, u32 size, u32 id, u32 modifier);
PS4_IMPORT_FUNCTION(sceGnmSetEmbeddedVsShader, "libSceGnmDriver");
int sceGnmSetEmbeddedPsShader(u32* cmd, u32 size, u32 id, u32 modifier);
PS4_IMPORT_FUNCTION(sceGnmSetEmbeddedPsShader, "libSceGnmDriver");
int sceGnmDrawIndexAuto(u32* cmd, u32 size, u32 count, u32 flags);
PS4_IMPORT_FUNCTION(sceGnmDrawIndexAuto, "libSceGnmDriver");
int sceGnmSetCsShader(u32* cmd, u32 size, const u32* regs);
PS4_IMPORT_FUNCTION(sceGnmSetCsShader, "libSceGnmDriver");
int sceGnmDispatchDirect(u32* cmd, u32 size, u32 x, u32 y, u32 z, u32 flags);
PS4_IMPORT_FUNCTION(sceGnmDispatchDirect, "libSceGnmDriver");
int sceGnmSubmitDone(void);
PS4_IMPORT_FUNCTION(sceGnmSubmitDone, "libSceGnmDriver");
int sceGnmAreSubmitsAllowed(void);
PS4_IMPORT_FUNCTION(sceGnmAreSubmitsAllowed, "libSceGnmDriver");
int sceGnmAddEqEvent(s64 eq, u64 id, void* udata);
PS4_IMPORT_FUNCTION(sceGnmAddEqEvent, "libSceGnmDriver");
int sceGnmGetEqEventType(const struct kernel_event* event);
PS4_IMPORT_FUNCTION(sceGnmGetEqEventType, "libSceGnmDriver");
int sceGnmMapComputeQueue(u32 pipe, u32 queue, u64 ring, u32 ring_dwords, u32* read_ptr);
PS4_IMPORT_FUNCTION(sceGnmMapComputeQueue, "libSceGnmDriver");
void sceGnmDingDong(u32 vqid, u32 offset_dw);
PS4_IMPORT_FUNCTION(sceGnmDingDong, "libSceGnmDriver");

PS4_PROCPARAM(0x05050031);

#define FRAMES 100
#define PAGE 0x4000ull
#define MEMORY_SIZE 0x100000ull
#define DCB_DWORDS 1024
#define RING_DWORDS 1024
#define GFX_EOP 64
#define COMPUTE0_RELMEM 0
#define WAIT_US 5000000u

static void leave(int step) {
    exit(step);
}

#define CHECK(step, condition)         \
    do {                               \
        if (!(condition)) leave(step); \
    } while (0)

/* A run written by a driver builder; the check is part of the program's checks. */
#define RUN(step, size, call)          \
    do {                               \
        CHECK(step, (call) == 0);      \
        n += (size);                   \
    } while (0)

static volatile u32* eop_label;
static volatile u32* release_label;

/* Waits until the events of every identifier in `want` (a bit per id: 1 << 0, 1 << 6 for 64,
 * FLIP_SEEN for the flip of this frame) have been delivered, checking each. */
#define FLIP_SEEN (1u << 8)
static void wait_events(s64 eq, unsigned want, u32 frame, int step) {
    unsigned seen = 0;
    while ((seen & want) != want) {
        struct kernel_event events[4];
        int count = 0;
        u32 timeout = WAIT_US;
        CHECK(step, sceKernelWaitEqueue(eq, events, 4, &count, &timeout) == 0);
        for (int i = 0; i < count; ++i) {
            if (events[i].filter == -13) {
                s64 arg = -1;
                CHECK(step + 4, sceVideoOutGetEventId(&events[i]) == 0);
                CHECK(step + 5, sceVideoOutGetEventData(&events[i], &arg) == 0);
                CHECK(step + 6, arg >= 0 && (u64)arg <= frame);
                if ((u64)arg == frame) seen |= FLIP_SEEN;
                continue;
            }
            CHECK(step + 1, events[i].filter == -14);
            const int type = sceGnmGetEqEventType(&events[i]);
            CHECK(step + 2, type == GFX_EOP || type == COMPUTE0_RELMEM);
            CHECK(step + 3, (u64)type == events[i].ident);
            seen |= type == GFX_EOP ? 1u << 6 : 1u;
        }
    }
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    s64 phys = -1;
    CHECK(41, sceKernelAllocateDirectMemory(0, 0x13C000000ll, MEMORY_SIZE, 0x10000, 3, &phys) == 0);
    void* memory = 0;
    CHECK(42, sceKernelMapDirectMemory(&memory, MEMORY_SIZE, 0x33, 0, phys, 0x10000) == 0);
    char* base = (char*)memory;
    u32* dcb_space = (u32*)base;                       /* two DCBs */
    eop_label = (volatile u32*)(base + 0x10000);
    release_label = (volatile u32*)(base + 0x10100);
    u32* ring = (u32*)(base + 0x20000);
    u32* read_ptr = (u32*)(base + 0x21000);
    char* compute_code = base + 0x30000;               /* 256-byte aligned */
    void* display[2] = {base + 0x40000, base + 0x80000};

    const int handle = sceVideoOutOpen(255, 0, 0, 0);
    CHECK(43, handle > 0);
    const struct buffer_attribute attribute = {0x80000000u, 1, 0, 1280, 720, 1280, 0, 0, 0};
    CHECK(44, sceVideoOutRegisterBuffers(handle, 0, display, 2, &attribute) == 0);
    s64 eq = 0;
    CHECK(45, sceKernelCreateEqueue(&eq, "frames") == 0);
    CHECK(49, sceVideoOutAddFlipEvent(eq, handle, 0) == 0);
    CHECK(46, sceGnmAddEqEvent(eq, GFX_EOP, 0) == 0);
    CHECK(47, sceGnmAddEqEvent(eq, COMPUTE0_RELMEM, 0) == 0);
    const int vqid = sceGnmMapComputeQueue(0, 0, (u64)ring, RING_DWORDS, read_ptr);
    CHECK(48, vqid > 0);
    u32 ring_offset = 0;

    /* The compute program's registers: its address / 256, resource words, threads per group. */
    const u32 cs_regs[7] = {(u32)((u64)compute_code >> 8), 0, 0x000C0000, 0, 64, 1, 1};

    for (u32 frame = 0; frame < FRAMES; ++frame) {
        const u32 buffer = frame & 1;
        u32* dcb = dcb_space + buffer * DCB_DWORDS;
        u32 n = 0;
        RUN(50, 7, sceGnmInsertWaitFlipDone(dcb + n, 7, handle, buffer));

        /* Colour target 0 at the display buffer, then the size hint. */
        dcb[n++] = 0xC00E6900u; /* SET_CONTEXT_REG, 14 values */
        dcb[n++] = 0x318;
        dcb[n++] = (u32)((u64)display[buffer] >> 8);
        for (int i = 1; i < 14; ++i) dcb[n++] = 0;
        dcb[n++] = 0xC0001000u;
        dcb[n++] = 1280u | (720u << 16);

        RUN(51, 9, sceGnmInsertPushMarker(dcb + n, 9, "draw"));
        RUN(52, 29, sceGnmSetEmbeddedVsShader(dcb + n, 29, 0, 0));
        RUN(53, 40, sceGnmSetEmbeddedPsShader(dcb + n, 40, 0, 0));
        RUN(54, 7, sceGnmDrawIndexAuto(dcb + n, 7, 4, 0));
        RUN(55, 6, sceGnmInsertPopMarker(dcb + n, 6));
        RUN(56, 10, sceGnmInsertPushMarker(dcb + n, 10, "dispatch"));
        RUN(57, 25, sceGnmSetCsShader(dcb + n, 25, cs_regs));
        RUN(58, 9, sceGnmDispatchDirect(dcb + n, 9, 1, 1, 1, 0));
        RUN(59, 6, sceGnmInsertPopMarker(dcb + n, 6));

        /* End of pipe: the frame number into the label, then the interrupt. */
        *eop_label = 0xFFFFFFFFu;
        dcb[n++] = 0xC0044700u;
        dcb[n++] = 0x528; /* bottom of pipe, event index 5 */
        dcb[n++] = (u32)(u64)eop_label;
        dcb[n++] = ((u32)((u64)eop_label >> 32) & 0xFFFF) | (2u << 24) | (1u << 29);
        dcb[n++] = frame;
        dcb[n++] = 0;

        /* The flip packet. */
        dcb[n++] = FLIP_PACKET_HEADER;
        dcb[n++] = FLIP_PACKET_PREPARE;
        for (u32 i = 2; i < FLIP_PACKET_DWORDS; ++i) dcb[n++] = 0;

        u32 size = n * 4;
        u32* dcbs[1] = {dcb};
        CHECK(60, sceGnmSubmitAndFlipCommandBuffers(1, dcbs, &size, 0, 0, (u32)handle, buffer, 0,
                                                    frame) == 0);

        unsigned want = (1u << 6) | FLIP_SEEN;
        if (frame % 10 == 9) {
            u32* at = ring + ring_offset;
            u32 m = 0;
            CHECK(61, sceGnmSetCsShader(at + m, 25, cs_regs) == 0);
            m += 25;
            CHECK(62, sceGnmDispatchDirect(at + m, 9, 2, 2, 2, 0) == 0);
            m += 9;
            *release_label = 0xFFFFFFFFu;
            at[m++] = 0xC0054900u; /* RELEASE_MEM */
            at[m++] = 0x528;
            at[m++] = (2u << 24) | (1u << 29);
            at[m++] = (u32)(u64)release_label;
            at[m++] = (u32)((u64)release_label >> 32);
            at[m++] = frame;
            at[m++] = 0;
            ring_offset += m;
            sceGnmDingDong((u32)vqid, ring_offset);
            want |= 1u;
        }
        wait_events(eq, want, frame, 70);
        CHECK(80, *eop_label == frame);
        if (want & 1u) {
            CHECK(81, *release_label == frame);
        }
        CHECK(83, sceGnmSubmitDone() == 0);
    }
    for (int i = 0; i < 100000 && !sceGnmAreSubmitsAllowed(); ++i) sceKernelUsleep(100);
    CHECK(84, sceGnmAreSubmitsAllowed() == 1);
    CHECK(82, *read_ptr == ring_offset); /* the compute queue consumed its whole ring range */
    CHECK(85, sceKernelDeleteEqueue(eq) == 0);
    exit(0);
}
