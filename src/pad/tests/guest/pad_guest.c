/* A guest program that opens the pad and reads it until cross (0x4000) is held, then checks the
 * controller information. Exits with 0 when every answer is right, else with the number of the
 * first wrong step (9: cross never came within about a minute). */
#include "ps4_guest_check.h"

typedef unsigned int u32;
typedef unsigned char u8;

/* The fields used here take 10 bytes, and the rest fills the structure up to the 120 bytes that a
   read writes. */
struct pad_data {
    u32 buttons;
    u8 sticks[4];
    u8 l2, r2;
    u8 rest[120 - 10];
};

/* The named fields take 13 of the 28 bytes; the remainder keeps the call from writing past the
   structure. */
struct controller_info {
    float pixel_density;
    unsigned short resolution_x, resolution_y;
    u8 dead_zone_left, dead_zone_right, connection_type, connected_count, connected;
    u8 rest[28 - 13];
};

int scePadInit(void);
PS4_IMPORT_FUNCTION(scePadInit, "libScePad");
int scePadOpen(int user, int type, int index, const void* param);
PS4_IMPORT_FUNCTION(scePadOpen, "libScePad");
int scePadReadState(int handle, struct pad_data* data);
PS4_IMPORT_FUNCTION(scePadReadState, "libScePad");
int scePadRead(int handle, struct pad_data* data, int count);
PS4_IMPORT_FUNCTION(scePadRead, "libScePad");
int scePadGetControllerInformation(int handle, struct controller_info* info);
PS4_IMPORT_FUNCTION(scePadGetControllerInformation, "libScePad");
int scePadSetMotionSensorState(int handle, u8 flag);
PS4_IMPORT_FUNCTION(scePadSetMotionSensorState, "libScePad");
int scePadClose(int handle);
PS4_IMPORT_FUNCTION(scePadClose, "libScePad");
int sceKernelUsleep(u32 microseconds);
PS4_IMPORT_FUNCTION(sceKernelUsleep, "libkernel");

PS4_PROCPARAM(0x05050031);

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    /* Opening must fail before the library is initialised, so this check has to stay ahead of
       scePadInit. */
    CHECK(1, scePadOpen(1, 0, 0, 0) == (int)0x80920005);
    CHECK(2, scePadInit() == 0);
    int handle = scePadOpen(1, 0, 0, 0);
    CHECK(3, handle == 1);
    /* The pad is open already, and a second open is refused. */
    CHECK(4, scePadOpen(1, 0, 0, 0) == (int)0x80920004);
    CHECK(5, scePadSetMotionSensorState(handle, 1) == 0);
    struct pad_data data;
    int seen = 0;
    /* 6000 reads with pauses of 10 ms make about a minute. */
    for (int i = 0; i < 6000 && !seen; ++i) {
        CHECK(6, scePadReadState(handle, &data) == 0);
        /* The comparison is exact: cross together with another button does not count. */
        if (data.buttons == 0x4000) seen = 1;
        else sceKernelUsleep(10000);
    }
    CHECK(9, seen);
    /* One state was asked for and one is returned, still with cross held. */
    CHECK(7, scePadRead(handle, &data, 1) == 1 && data.buttons == 0x4000);
    struct controller_info info;
    CHECK(8, scePadGetControllerInformation(handle, &info) == 0);
    CHECK(10, info.resolution_x == 1920 && info.resolution_y == 943 && info.connected == 1 &&
                  info.connected_count >= 1);
    CHECK(11, scePadClose(handle) == 0);
    /* The first close made the handle invalid. */
    CHECK(12, scePadClose(handle) == (int)0x80920003);
    _exit(0);
}
