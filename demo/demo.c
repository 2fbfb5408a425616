/* The demo title: starts the way a game does. It checks its process parameters and direct
 * memory, loads the app-content module and reads a user parameter from its param.sfo, finds its
 * user, keeps its progress in a save (created on the first run, found on the next), unlocks its
 * first trophy, reads the pad a few times, plays half a second of a tone (and as long again of
 * silence, so that the tone is heard out before the demo ends) and shows its own picture (a
 * blue-to-teal blend with a bright band sweeping across, demo_picture.h) for 120 flipped frames,
 * two seconds at 60 Hz when every flip keeps pace. It writes what it
 * saw into /data/demo.txt and leaves through the C library's exit with 0 when every answer was
 * right, else with the number of the first wrong step. */
#include "ps4_guest.h"
#include "ps4_guest_flip.h"

#include "demo_picture.h"

typedef long long s64;
typedef unsigned long long u64;
typedef unsigned int u32;
typedef unsigned char u8;

/* Kernel, memory and files. */
unsigned long sceKernelGetDirectMemorySize(void);
PS4_IMPORT_FUNCTION(sceKernelGetDirectMemorySize, "libkernel");
int sceKernelAllocateDirectMemory(long search_start, long search_end, unsigned long length, unsigned long alignment,
                                  int memory_type, long* physical_out);
PS4_IMPORT_FUNCTION(sceKernelAllocateDirectMemory, "libkernel");
int sceKernelMapDirectMemory(void** address, unsigned long length, int protection, int flags, long physical,
                             unsigned long alignment);
PS4_IMPORT_FUNCTION(sceKernelMapDirectMemory, "libkernel");
int sceKernelUsleep(unsigned int microseconds);
PS4_IMPORT_FUNCTION(sceKernelUsleep, "libkernel");
s64 sceKernelOpen(const char* path, int flags, unsigned short mode);
PS4_IMPORT_FUNCTION(sceKernelOpen, "libkernel");
s64 sceKernelClose(int fd);
PS4_IMPORT_FUNCTION(sceKernelClose, "libkernel");
s64 sceKernelRead(int fd, void* buffer, u64 size);
PS4_IMPORT_FUNCTION(sceKernelRead, "libkernel");
s64 sceKernelWrite(int fd, const void* buffer, u64 size);
PS4_IMPORT_FUNCTION(sceKernelWrite, "libkernel");
void exit(int code);
PS4_IMPORT_FUNCTION(exit, "libc");
extern const char* __progname;
PS4_IMPORT_DATA(__progname, "libkernel");

/* Content and user. */
int sceSysmoduleLoadModule(u32 id);
PS4_IMPORT_FUNCTION(sceSysmoduleLoadModule, "libSceSysmodule");
int sceAppContentInitialize(const void* init_params, void* boot_params);
PS4_IMPORT_FUNCTION(sceAppContentInitialize, "libSceAppContent");
int sceAppContentAppParamGetInt(u32 id, int* value);
PS4_IMPORT_FUNCTION(sceAppContentAppParamGetInt, "libSceAppContent");
int sceUserServiceInitialize(const void* params);
PS4_IMPORT_FUNCTION(sceUserServiceInitialize, "libSceUserService");
int sceUserServiceGetInitialUser(int* user);
PS4_IMPORT_FUNCTION(sceUserServiceGetInitialUser, "libSceUserService");
int sceUserServiceGetUserName(int user, char* name, u64 size);
PS4_IMPORT_FUNCTION(sceUserServiceGetUserName, "libSceUserService");

/* Save data. */
struct save_mount {
    int user;
    u32 padding;
    const char* title;
    const char* name;
    const void* fingerprint;
    u64 blocks;
    u32 mode;
    u8 reserved[36];
};
struct save_mount_result {
    char mount_point[16];
    u64 required_blocks;
    u32 unused;
    u32 status;
    u8 reserved[32];
};
_Static_assert(sizeof(struct save_mount) == 80, "mount record");
_Static_assert(sizeof(struct save_mount_result) == 64, "mount result");
int sceSaveDataInitialize3(const void* param);
PS4_IMPORT_FUNCTION(sceSaveDataInitialize3, "libSceSaveData");
int sceSaveDataMount(const struct save_mount* mount, struct save_mount_result* result);
PS4_IMPORT_FUNCTION(sceSaveDataMount, "libSceSaveData");
int sceSaveDataUmount(const char* mount_point);
PS4_IMPORT_FUNCTION(sceSaveDataUmount, "libSceSaveData");
int sceSaveDataSetParam(const char* mount_point, u32 type, const void* buffer, u64 size);
PS4_IMPORT_FUNCTION(sceSaveDataSetParam, "libSceSaveData");

/* Trophies. */
int sceNpTrophyCreateContext(int* context, int user, u32 label, u64 options);
PS4_IMPORT_FUNCTION(sceNpTrophyCreateContext, "libSceNpTrophy");
int sceNpTrophyCreateHandle(int* handle);
PS4_IMPORT_FUNCTION(sceNpTrophyCreateHandle, "libSceNpTrophy");
int sceNpTrophyRegisterContext(int context, int handle, u64 options);
PS4_IMPORT_FUNCTION(sceNpTrophyRegisterContext, "libSceNpTrophy");
int sceNpTrophyUnlockTrophy(int context, int handle, int trophy, int* platinum);
PS4_IMPORT_FUNCTION(sceNpTrophyUnlockTrophy, "libSceNpTrophy");
int sceNpTrophyGetTrophyUnlockState(int context, int handle, u32* flags, u32* count);
PS4_IMPORT_FUNCTION(sceNpTrophyGetTrophyUnlockState, "libSceNpTrophy");
int sceNpTrophyDestroyHandle(int handle);
PS4_IMPORT_FUNCTION(sceNpTrophyDestroyHandle, "libSceNpTrophy");
int sceNpTrophyDestroyContext(int context);
PS4_IMPORT_FUNCTION(sceNpTrophyDestroyContext, "libSceNpTrophy");

/* Pad. */
struct pad_data {
    u32 buttons;
    u8 sticks[4];
    u8 l2, r2;
    u8 rest[120 - 10];
};
_Static_assert(sizeof(struct pad_data) == 120, "pad data");
int scePadInit(void);
PS4_IMPORT_FUNCTION(scePadInit, "libScePad");
int scePadOpen(int user, int type, int index, const void* param);
PS4_IMPORT_FUNCTION(scePadOpen, "libScePad");
int scePadReadState(int handle, struct pad_data* data);
PS4_IMPORT_FUNCTION(scePadReadState, "libScePad");
int scePadClose(int handle);
PS4_IMPORT_FUNCTION(scePadClose, "libScePad");

/* Audio. */
int sceAudioOutInit(void);
PS4_IMPORT_FUNCTION(sceAudioOutInit, "libSceAudioOut");
int sceAudioOutOpen(int user, int type, int index, u32 length, u32 frequency, u32 param);
PS4_IMPORT_FUNCTION(sceAudioOutOpen, "libSceAudioOut");
int sceAudioOutOutput(int handle, const void* data);
PS4_IMPORT_FUNCTION(sceAudioOutOutput, "libSceAudioOut");
int sceAudioOutClose(int handle);
PS4_IMPORT_FUNCTION(sceAudioOutClose, "libSceAudioOut");

/* Display: the video port, two display buffers and a flip event on a kernel event queue. */
int sceVideoOutClose(int handle);
PS4_IMPORT_FUNCTION(sceVideoOutClose, "libSceVideoOut");

PS4_PROCPARAM(0x05050031);

enum {
    kLength = 0x10000,
    kCpuReadWrite = 0x03,
    kAppContentModule = 0xB4,
    kOpenRead = 0x0,
    kOpenWrite = 0x1,
    kOpenCreate = 0x200,
    kOpenTruncate = 0x400,
    kSaveCreateOrOpen = 0x20,
    kSaveParamTitle = 1,
    kAudioFrames = 256,
    kAudioBuffers = 94, /* 94 x 256 frames: half a second at 48 kHz */
    kTonePeriod = 100,  /* 480 Hz */
    kPadReads = 5,
    kDisplayWidth = DEMO_WIDTH,
    kDisplayHeight = DEMO_HEIGHT,
    kDisplaySpan = 0x800000,    /* one 1920 x 1080 x 4 buffer, 16 KiB pages */
    kDisplayFrames = DEMO_FRAMES,
    kGpuReadWrite = 0x33,       /* CPU and GPU read and write */
    kWriteCombined = 3,         /* direct memory for the GPU */
    kPixelA8R8G8B8Srgb = (int)0x80000000u,
    kTilingLinear = 1,
    kFlipOnVblank = 1,
    kVideoOutFilter = -13,
};

#define CHECK(step, condition)     \
    do {                           \
        if (!(condition)) exit(step); \
    } while (0)

static u64 length(const char* s) {
    u64 n = 0;
    while (s[n]) ++n;
    return n;
}

static int same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

static void say(const char* text) { sceKernelWrite(1, text, length(text)); }

/* The report written to /data/demo.txt. */
static char report[512];
static u64 report_used;

static void put(const char* text) {
    while (*text && report_used + 1 < sizeof(report)) report[report_used++] = *text++;
}

static void put_number(u64 value, u32 base) {
    char digits[24];
    int n = 0;
    do {
        const u32 d = (u32)(value % base);
        digits[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
    } while (value != 0);
    if (base == 16) put("0x");
    while (n > 0 && report_used + 1 < sizeof(report)) report[report_used++] = digits[--n];
}

static short tone[kTonePeriod];
static short buffer[kAudioFrames * 2];

/* One period of a sine at about a quarter of full scale, from a rotating unit vector. It starts
 * half a step past zero, so that no sample is silent. */
static void make_tone(void) {
    const float c = 0.998026728f, s = 0.0627905195f; /* cos and sin of 2 pi / 100 */
    float x = 0.999506560f, y = 0.0314107591f;         /* cos and sin of pi / 100 */
    for (int i = 0; i < kTonePeriod; ++i) {
        tone[i] = (short)(y * 8000.0f);
        const float nx = x * c - y * s;
        y = x * s + y * c;
        x = nx;
    }
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params, (void)on_exit;

    /* Process parameters and direct memory. */
    CHECK(1, __progname[0] == 'e');
    long physical = 0;
    const unsigned long size = sceKernelGetDirectMemorySize();
    CHECK(2, sceKernelAllocateDirectMemory(0, (long)size, kLength, kLength, 0, &physical) == 0);
    void* address = 0;
    CHECK(3, sceKernelMapDirectMemory(&address, kLength, kCpuReadWrite, 0, physical, kLength) == 0 && address);
    volatile unsigned char* bytes = (volatile unsigned char*)address;
    for (unsigned i = 0; i < kLength; i += 4096) bytes[i] = (unsigned char)(i >> 12);
    for (unsigned i = 0; i < kLength; i += 4096) CHECK(4, bytes[i] == (unsigned char)(i >> 12));
    CHECK(5, sceKernelUsleep(1000) == 0);

    /* App content: the module, then a user parameter of param.sfo. */
    CHECK(6, sceSysmoduleLoadModule(kAppContentModule) == 0);
    static u8 content_init[32], content_boot[40];
    CHECK(7, sceAppContentInitialize(content_init, content_boot) == 0);
    int user_param = 0;
    CHECK(8, sceAppContentAppParamGetInt(1, &user_param) == 0 && user_param == 7);

    /* The user. */
    int user = 0;
    char name[17];
    CHECK(9, sceUserServiceInitialize(0) == 0);
    CHECK(10, sceUserServiceGetInitialUser(&user) == 0 && user == 1);
    CHECK(11, sceUserServiceGetUserName(user, name, sizeof(name)) == 0 && same(name, "Player"));

    /* Progress in a save: created on the first run, found on the next. */
    static const char progress[] = "demo progress: chapter 1";
    static char read_back[64];
    static char save_name[32] = "SAVE0001";
    struct save_mount mount;
    struct save_mount_result mounted;
    memset(&mount, 0, sizeof(mount));
    memset(&mounted, 0, sizeof(mounted));
    mount.user = user;
    mount.name = save_name;
    mount.mode = kSaveCreateOrOpen;
    CHECK(12, sceSaveDataInitialize3(0) == 0);
    CHECK(13, sceSaveDataMount(&mount, &mounted) == 0);
    CHECK(14, same(mounted.mount_point, "/savedata0") && mounted.status <= 1);
    s64 fd = sceKernelOpen("/savedata0/progress.txt", kOpenWrite | kOpenCreate | kOpenTruncate, 0666);
    CHECK(15, fd >= 0);
    CHECK(16, sceKernelWrite((int)fd, progress, sizeof(progress) - 1) == sizeof(progress) - 1);
    CHECK(17, sceKernelClose((int)fd) == 0);
    fd = sceKernelOpen("/savedata0/progress.txt", kOpenRead, 0);
    CHECK(18, fd >= 0);
    CHECK(19, sceKernelRead((int)fd, read_back, sizeof(read_back) - 1) == sizeof(progress) - 1);
    CHECK(20, sceKernelClose((int)fd) == 0 && same(read_back, progress));
    CHECK(21, sceSaveDataSetParam("/savedata0", kSaveParamTitle, "Vardenne demo", 14) == 0);
    CHECK(22, sceSaveDataUmount("/savedata0") == 0);

    /* The first trophy: unlocked on the first run, already unlocked on the next. */
    int context = 0, handle = 0, platinum = 0;
    u32 flags[4] = {0, 0, 0, 0}, trophies = 0;
    CHECK(23, sceNpTrophyCreateContext(&context, user, 0, 0) == 0);
    CHECK(24, sceNpTrophyCreateHandle(&handle) == 0);
    CHECK(25, sceNpTrophyRegisterContext(context, handle, 0) == 0);
    CHECK(26, sceNpTrophyUnlockTrophy(context, handle, 1, &platinum) == 0);
    CHECK(27, sceNpTrophyGetTrophyUnlockState(context, handle, flags, &trophies) == 0);
    CHECK(28, (flags[0] & 0x2) != 0 && trophies >= 1);
    CHECK(29, sceNpTrophyDestroyHandle(handle) == 0 && sceNpTrophyDestroyContext(context) == 0);

    /* The pad, read a few times (neutral without a window or gamepad). */
    struct pad_data pad;
    u32 buttons = 0;
    CHECK(30, scePadInit() == 0);
    const int pad_handle = scePadOpen(user, 0, 0, 0);
    CHECK(31, pad_handle == 1);
    for (int i = 0; i < kPadReads; ++i) {
        CHECK(32, scePadReadState(pad_handle, &pad) == 0);
        buttons |= pad.buttons;
        sceKernelUsleep(20000);
    }
    CHECK(33, scePadClose(pad_handle) == 0);

    /* Half a second of a tone on a stereo port. */
    make_tone();
    CHECK(34, sceAudioOutInit() == 0);
    const int port = sceAudioOutOpen(user, 0, 0, kAudioFrames, 48000, 1);
    CHECK(35, port > 0);
    int phase = 0;
    for (int b = 0; b < kAudioBuffers; ++b) {
        for (int f = 0; f < kAudioFrames; ++f) {
            buffer[2 * f] = buffer[2 * f + 1] = tone[phase];
            if (++phase == kTonePeriod) phase = 0;
        }
        CHECK(36, sceAudioOutOutput(port, buffer) == kAudioFrames * 2);
    }
    /* As long again of silence, so that the device has played the tone before the demo ends. */
    memset(buffer, 0, sizeof(buffer));
    for (int b = 0; b < kAudioBuffers; ++b) CHECK(36, sceAudioOutOutput(port, buffer) == kAudioFrames * 2);
    CHECK(37, sceAudioOutClose(port) == 0);

    /* 120 frames of its own picture in the window: each frame drawn on the CPU into the back
     * buffer, flipped at the next vblank with the frame number, and waited for. */
    long display_memory = 0;
    void* display_base = 0;
    CHECK(41, sceKernelAllocateDirectMemory(0, (long)size, 2 * kDisplaySpan, 0x10000, kWriteCombined,
                                            &display_memory) == 0);
    CHECK(42, sceKernelMapDirectMemory(&display_base, 2 * kDisplaySpan, kGpuReadWrite, 0, display_memory,
                                       0x10000) == 0);
    void* const display[2] = {display_base, (char*)display_base + kDisplaySpan};
    const int video = sceVideoOutOpen(255, 0, 0, 0);
    CHECK(43, video > 0);
    const struct buffer_attribute attribute = {kPixelA8R8G8B8Srgb, kTilingLinear, 0, kDisplayWidth,
                                               kDisplayHeight, kDisplayWidth, 0, 0, 0};
    s64 flips = 0;
    CHECK(44, sceVideoOutRegisterBuffers(video, 0, display, 2, &attribute) == 0);
    CHECK(44, sceKernelCreateEqueue(&flips, "demo flips") == 0 && sceVideoOutAddFlipEvent(flips, video, 0) == 0);
    u32 shown = 0;
    for (u32 frame = 0; frame < kDisplayFrames; ++frame) {
        u32* pixels = (u32*)display[frame & 1];
        for (u32 y = 0; y < kDisplayHeight; ++y)
            for (u32 x = 0; x < kDisplayWidth; ++x) pixels[y * kDisplayWidth + x] = demo_pixel(frame, x, y);
        CHECK(45, sceVideoOutSubmitFlip(video, (int)(frame & 1), kFlipOnVblank, frame) == 0);
        struct kernel_event event;
        int got = 0;
        /* A game waits for its flip as long as the display keeps it: longer than the runtime
           waits for a display that does not answer (a minute), so that a display that is only
           busy (another program holding a grab of its server) never fails the demo. */
        u32 timeout = 70000000;
        s64 arg = -1;
        CHECK(46, sceKernelWaitEqueue(flips, &event, 1, &got, &timeout) == 0 && got == 1);
        CHECK(46, event.filter == kVideoOutFilter && sceVideoOutGetEventData(&event, &arg) == 0 && arg == frame);
        ++shown;
    }
    CHECK(47, sceKernelDeleteEqueue(flips) == 0 && sceVideoOutClose(video) == 0);

    /* What the demo saw. */
    put("user ");
    put(name);
    put("\nparameter 1 ");
    put_number((u64)user_param, 10);
    put("\nsave SAVE0001 status ");
    put_number(mounted.status, 10);
    put(mounted.status == 1 ? " (created)" : " (existing)");
    put("\ntrophies unlocked ");
    put_number(trophies, 10);
    put("\npad reads ");
    put_number(kPadReads, 10);
    put(" buttons ");
    put_number(buttons, 16);
    put("\naudio tone buffers ");
    put_number(kAudioBuffers, 10);
    put("\ndisplay frames ");
    put_number(shown, 10);
    put("\n");
    fd = sceKernelOpen("/data/demo.txt", kOpenWrite | kOpenCreate | kOpenTruncate, 0666);
    CHECK(38, fd >= 0);
    CHECK(39, sceKernelWrite((int)fd, report, report_used) == (s64)report_used);
    CHECK(40, sceKernelClose((int)fd) == 0);
    /* The game's /data is data/ in the user folder: the line names the place on the host. */
    say("demo: every step answered as expected; what it saw is in data/demo.txt in the user folder\n");
    exit(0);
}
