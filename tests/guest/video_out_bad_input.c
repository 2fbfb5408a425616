/* A guest program that hands the display library bad handles, null and unmapped records and
 * invalid values, and checks each answer; then it opens the port properly, registers two buffers
 * and adds and deletes a flip event. It exits with 0 when all its checks held, else with the
 * number of the first failed check. */
#include "ps4_guest.h"
#include "ps4_guest_flip.h"

/* The checks run in a fixed order against one display port, and later ones rely on what earlier
   ones left behind. Rejected opens come first, then the one open whose handle the rest use, then
   calls that must fail without changing the port, and last the calls that succeed. Step numbers
   rise in groups of ten, one group for each kind of fault, so the exit code also tells which group
   failed. */
typedef unsigned int u32;
typedef unsigned long long u64;
typedef long long s64;

void exit(int code);
PS4_IMPORT_FUNCTION(exit, "libc");

int sceVideoOutClose(int handle);
PS4_IMPORT_FUNCTION(sceVideoOutClose, "libSceVideoOut");
void sceVideoOutSetBufferAttribute(struct buffer_attribute* attribute, u32 format, u32 tiling,
                                   u32 aspect, u32 width, u32 height, u32 pitch);
PS4_IMPORT_FUNCTION(sceVideoOutSetBufferAttribute, "libSceVideoOut");
int sceVideoOutSetFlipRate(int handle, int rate);
PS4_IMPORT_FUNCTION(sceVideoOutSetFlipRate, "libSceVideoOut");
int sceVideoOutIsFlipPending(int handle);
PS4_IMPORT_FUNCTION(sceVideoOutIsFlipPending, "libSceVideoOut");
int sceVideoOutGetBufferLabelAddress(int handle, u64* address);
PS4_IMPORT_FUNCTION(sceVideoOutGetBufferLabelAddress, "libSceVideoOut");
int sceVideoOutDeleteFlipEvent(s64 eq, int handle);
PS4_IMPORT_FUNCTION(sceVideoOutDeleteFlipEvent, "libSceVideoOut");

PS4_PROCPARAM(0x05050031);

/* These constants do not fit in a signed int, so the checks cast them: 0x80290001 becomes the
   negative int -2144796671, the form in which the calls return it. */
#define INVALID_VALUE 0x80290001
#define INVALID_ADDRESS 0x80290002
#define RESOURCE_BUSY 0x80290009
#define INVALID_INDEX 0x8029000A
#define INVALID_HANDLE 0x8029000B
#define INVALID_EVENT_QUEUE 0x8029000C
#define INVALID_EVENT 0x8029000D
/* Not null, so a plain null test does not catch it; the callee has to find out that the address is
   unmapped. */
#define UNMAPPED ((void*)0x10)

static void leave(int step) {
    exit(step);
}

/* Evaluates the condition once; the do-while makes it a single statement, so it can stand in an if
   without braces. Step 0 must stay unused, since 0 is the exit code of success. */
#define CHECK(step, condition)         \
    do {                               \
        if (!(condition)) leave(step); \
    } while (0)

/* One row of 16 pixels at 4 bytes each is 64 bytes, matching the width, height and pitch set in
   the attributes below. */
static char buffer_memory[2][64];

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    struct flip_status status;
    u64 labels = 0;

    /* Bad opens, then the real one. */
    CHECK(1, sceVideoOutOpen(0, 1, 0, 0) == (int)INVALID_VALUE);
    CHECK(2, sceVideoOutOpen(0, 0, 1, 0) == (int)INVALID_VALUE);
    /* If a rejected open had kept the port, this one would be refused and step 3 would fail. */
    const int handle = sceVideoOutOpen(0, 0, 0, 0);
    CHECK(3, handle == 1);
    CHECK(4, sceVideoOutOpen(0, 0, 0, 0) == (int)RESOURCE_BUSY);

    /* Bad handles. */
    CHECK(10, sceVideoOutSetFlipRate(7, 0) == (int)INVALID_HANDLE);
    CHECK(11, sceVideoOutIsFlipPending(7) == (int)INVALID_HANDLE);
    CHECK(12, sceVideoOutClose(7) == (int)INVALID_HANDLE);
    CHECK(13, sceVideoOutSubmitFlip(7, -1, 1, 0) == (int)INVALID_HANDLE);
    CHECK(14, sceVideoOutGetFlipStatus(7, &status) == (int)INVALID_HANDLE);
    CHECK(15, sceVideoOutGetBufferLabelAddress(7, &labels) == (int)INVALID_HANDLE);

    /* Null and unmapped records. */
    struct buffer_attribute attribute;
    /* A valid record, so in steps 20 and 22 only the address list is at fault; step 40 registers
       with the same one. */
    sceVideoOutSetBufferAttribute(&attribute, 0x80000000u, 1, 0, 16, 1, 16);
    void* addresses[2] = {buffer_memory[0], buffer_memory[1]};
    CHECK(20, sceVideoOutRegisterBuffers(handle, 0, 0, 2, &attribute) == (int)INVALID_ADDRESS);
    CHECK(21, sceVideoOutRegisterBuffers(handle, 0, addresses, 2, 0) == (int)INVALID_ADDRESS);
    CHECK(22, sceVideoOutRegisterBuffers(handle, 0, UNMAPPED, 2, &attribute) == (int)INVALID_ADDRESS);
    CHECK(23, sceVideoOutRegisterBuffers(handle, 0, addresses, 2, UNMAPPED) == (int)INVALID_ADDRESS);
    CHECK(24, sceVideoOutGetFlipStatus(handle, 0) == (int)INVALID_ADDRESS);
    CHECK(25, sceVideoOutGetFlipStatus(handle, UNMAPPED) == (int)INVALID_ADDRESS);
    CHECK(26, sceVideoOutGetBufferLabelAddress(handle, UNMAPPED) == (int)INVALID_ADDRESS);
    CHECK(27, sceVideoOutGetEventId(UNMAPPED) == (int)INVALID_ADDRESS);

    /* Invalid values. */
    struct buffer_attribute bad_format;
    sceVideoOutSetBufferAttribute(&bad_format, 0x12345678u, 1, 0, 16, 1, 16);
    CHECK(30, sceVideoOutRegisterBuffers(handle, 0, addresses, 2, &bad_format) == (int)INVALID_VALUE);
    CHECK(31, sceVideoOutSetFlipRate(handle, -1) == (int)INVALID_VALUE);
    CHECK(32, sceVideoOutSubmitFlip(handle, 16, 1, 0) == (int)INVALID_INDEX);
    /* Index 0 is refused only because no registration has succeeded yet, so this must stay ahead
       of step 40. */
    CHECK(33, sceVideoOutSubmitFlip(handle, 0, 1, 0) == (int)INVALID_INDEX);
    /* Carries -11, where the flip events in video_out_e2e.c have the filter -13. */
    const struct kernel_event user = {1, -11, 0, 0, 0, 0};
    CHECK(34, sceVideoOutGetEventId(&user) == (int)INVALID_EVENT);

    /* What works. */
    CHECK(40, sceVideoOutRegisterBuffers(handle, 0, addresses, 2, &attribute) == 0);
    /* Success is 16 here, not 0; labels started as 0, so a non-zero value shows that an address
       was written. */
    CHECK(41, sceVideoOutGetBufferLabelAddress(handle, &labels) == 16 && labels != 0);
    CHECK(42, sceVideoOutSetFlipRate(handle, 0) == 0);
    /* Both fields are still -1 because every flip submitted so far was rejected. */
    CHECK(43, sceVideoOutGetFlipStatus(handle, &status) == 0 && status.flip_arg == -1 &&
                  status.current_buffer == -1);
    s64 eq = 0;
    CHECK(44, sceKernelCreateEqueue(&eq, "flips") == 0);
    /* The port is valid and only the queue handle is wrong, so the error must name the queue. */
    CHECK(45, sceVideoOutAddFlipEvent(eq + 12345, handle, 0) == (int)INVALID_EVENT_QUEUE);
    CHECK(46, sceVideoOutAddFlipEvent(eq, handle, 0) == 0);
    /* Taken down in reverse order of setup: the event, its queue, then the port. */
    CHECK(47, sceVideoOutDeleteFlipEvent(eq, handle) == 0);
    CHECK(48, sceKernelDeleteEqueue(eq) == 0);
    CHECK(49, sceVideoOutClose(handle) == 0);
    exit(0);
}
