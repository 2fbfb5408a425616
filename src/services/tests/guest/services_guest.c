/* A guest program that asks for its user and the system settings, reads the clock through the
 * Rtc library and unlocks trophy 3. The test sets VARDENNE_LANGUAGE=5 and TZ=XXX3:30. It exits
 * with 0 when every answer is right, else with the number of the first wrong step. When the
 * trophy store is held by another process it says so and exits with 0 after the checks before. */
#include "ps4_guest_check.h"

typedef long long s64;
typedef unsigned long long u64;
typedef unsigned int u32;

/* Six 16-bit fields take 12 bytes, so microsecond sits at offset 12 without padding and the whole
   is 16 bytes. The Rtc calls read and write it through a plain pointer, so the order and widths of
   the fields must stay as they are. */
struct date_time {
    unsigned short year, month, day, hour, minute, second;
    u32 microsecond;
};

int sceUserServiceInitialize(const void* params);
PS4_IMPORT_FUNCTION(sceUserServiceInitialize, "libSceUserService");
int sceUserServiceGetInitialUser(int* user);
PS4_IMPORT_FUNCTION(sceUserServiceGetInitialUser, "libSceUserService");
int sceUserServiceGetUserName(int user, char* name, u64 size);
PS4_IMPORT_FUNCTION(sceUserServiceGetUserName, "libSceUserService");
int sceUserServiceGetEvent(int* event);
PS4_IMPORT_FUNCTION(sceUserServiceGetEvent, "libSceUserService");
int sceSystemServiceParamGetInt(int id, int* value);
PS4_IMPORT_FUNCTION(sceSystemServiceParamGetInt, "libSceSystemService");
int sceSystemServiceHideSplashScreen(void);
PS4_IMPORT_FUNCTION(sceSystemServiceHideSplashScreen, "libSceSystemService");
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
int sceRtcGetCurrentTick(u64* tick);
PS4_IMPORT_FUNCTION(sceRtcGetCurrentTick, "libSceRtc");
int sceRtcSetTick(struct date_time* time, const u64* tick);
PS4_IMPORT_FUNCTION(sceRtcSetTick, "libSceRtc");
int sceRtcGetTick(const struct date_time* time, u64* tick);
PS4_IMPORT_FUNCTION(sceRtcGetTick, "libSceRtc");
int sceRtcFormatRFC2822LocalTime(char* out, const u64* tick);
PS4_IMPORT_FUNCTION(sceRtcFormatRFC2822LocalTime, "libSceRtc");
int sceRtcGetDayOfWeek(int year, int month, int day);
PS4_IMPORT_FUNCTION(sceRtcGetDayOfWeek, "libSceRtc");
s64 write(int fd, const void* buffer, u64 size);
PS4_IMPORT_FUNCTION(write, "libkernel");

PS4_PROCPARAM(0x05050031);

/* Descriptor 1 is the standard output that the host test captures and searches, so the texts
   passed here must match the ones it looks for. */
static void say(const char* text) { write(1, text, text_length(text)); }

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    int user = 0;
    char name[16];
    /* Both words start at -1, so the 0 and 1 expected after the first call must have been written
       by it. */
    int event[2] = {-1, -1};
    CHECK(1, sceUserServiceInitialize(0) == 0);
    CHECK(2, sceUserServiceGetInitialUser(&user) == 0 && user == 1);
    CHECK(3, sceUserServiceGetUserName(1, name, sizeof(name)) == 0 && text_same(name, "Player"));
    CHECK(4, sceUserServiceGetEvent(event) == 0 && event[0] == 0 && event[1] == 1);
    CHECK(5, sceUserServiceGetEvent(event) == (int)0x80960007);
    /* The first call took the only queued event, the login of user 1. Asking again must report an
       empty queue instead of repeating it. */
    int value = 0;
    CHECK(6, sceSystemServiceParamGetInt(1, &value) == 0 && value == 5);
    /* A POSIX zone string counts hours west of UTC as positive, so XXX3:30 is 3 * 60 + 30 = 210
       minutes behind and the setting reads -210. */
    CHECK(7, sceSystemServiceParamGetInt(4, &value) == 0 && value == -210);
    CHECK(8, sceSystemServiceHideSplashScreen() == 0);

    /* The clock: the epoch in the test's zone, and the current tick's date. */
    static char line[40];
    /* Ticks are microseconds since the start of year 1. The 719162 days up to 1 January 1970 give
       62135596800 seconds, and 3:30 less is 20:30 on the evening before. */
    u64 tick = 62135596800000000ull;
    CHECK(9, sceRtcFormatRFC2822LocalTime(line, &tick) == 0 && text_same(line, "Wed, 31 Dec 1969 20:30:00 -0330"));
    /* The bound lies in late September 2022, so a tick counted from 1970 instead of year 1 would
       be far too small. */
    CHECK(10, sceRtcGetCurrentTick(&tick) == 0 && tick > 63800000000000000ull);
    struct date_time now;
    u64 back = 0;
    /* The round trip must be exact to the microsecond. The && order matters, because now is filled
       by the first call and read by the second. */
    CHECK(11, sceRtcSetTick(&now, &tick) == 0 && sceRtcGetTick(&now, &back) == 0 && back == tick);
    /* 1 January 1970 was a Thursday, which is 4 when Sunday counts as 0. */
    CHECK(12, sceRtcGetDayOfWeek(1970, 1, 1) == 4);

    /* Trophy 3. */
    int context = 0, handle = 0, platinum = 0;
    int created = sceNpTrophyCreateContext(&context, 1, 0, 0);
    /* The result is tested before any trophy step so that a locked store ends the run with 0. The
       host test tells this exit from a full run by the printed line. */
    if (created == (int)0x80020005) {
        say("guest: trophy store unavailable\n");
        _exit(0);
    }
    CHECK(20, created == 0 && context >= 1);
    /* The handle is made after the context and must get a higher number. */
    CHECK(21, sceNpTrophyCreateHandle(&handle) == 0 && handle > context);
    CHECK(22, sceNpTrophyRegisterContext(context, handle, 0) == 0);
    /* The host test runs this program twice over one user folder, so unlocking a trophy that is
       already unlocked must give the same answers. Since platinum starts at 0, the -1 must come
       from the call. */
    CHECK(23, sceNpTrophyUnlockTrophy(context, handle, 3, &platinum) == 0 && platinum == -1);
    u32 flags[4] = {0, 0, 0, 0}, count = 0;
    CHECK(24, sceNpTrophyGetTrophyUnlockState(context, handle, flags, &count) == 0);
    /* Each trophy is one bit over four 32-bit words: trophy 3 is bit 3 of word 0, 1 << 3 = 8. */
    CHECK(25, count == 1 && flags[0] == 8 && flags[1] == 0 && flags[2] == 0 && flags[3] == 0);
    /* Four words of 32 bits hold trophies 0 to 127, so 128 is the first number out of range. */
    CHECK(26, sceNpTrophyUnlockTrophy(context, handle, 128, &platinum) == (int)0x80551604);
    CHECK(27, sceNpTrophyDestroyHandle(handle) == 0 && sceNpTrophyDestroyContext(context) == 0);
    say("guest: services done\n");
    _exit(0);
}
