/* A guest program that plays a known stereo signal through an audio port: the left channel at
 * half volume, the right at unity, eight buffers of a ramp and then a second of silence so that the
 * device has played the ramp before the program ends. Exits with 0 when every answer is right,
 * else with the number of the first wrong step. */
#include "ps4_guest_check.h"

typedef unsigned int u32;

int sceAudioOutInit(void);
PS4_IMPORT_FUNCTION(sceAudioOutInit, "libSceAudioOut");
int sceAudioOutOpen(int user, int type, int index, u32 length, u32 frequency, u32 param);
PS4_IMPORT_FUNCTION(sceAudioOutOpen, "libSceAudioOut");
int sceAudioOutSetVolume(int handle, int flags, const int* volumes);
PS4_IMPORT_FUNCTION(sceAudioOutSetVolume, "libSceAudioOut");
int sceAudioOutOutput(int handle, const void* data);
PS4_IMPORT_FUNCTION(sceAudioOutOutput, "libSceAudioOut");
int sceAudioOutClose(int handle);
PS4_IMPORT_FUNCTION(sceAudioOutClose, "libSceAudioOut");

PS4_PROCPARAM(0x05050031);

#define FRAMES 256

static short buffer[FRAMES * 2];

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    CHECK(1, sceAudioOutInit() == 0);
    int port = sceAudioOutOpen(1, 0, 0, FRAMES, 48000, 1);
    CHECK(2, port == 0x20000000);
    const int volumes[2] = {16384, 32768};
    CHECK(3, sceAudioOutSetVolume(port, 0x3, volumes) == 0);
    int sample = 0;
    for (int b = 0; b < 8; ++b) {
        for (int f = 0; f < FRAMES; ++f, ++sample) {
            buffer[2 * f] = (short)(1001 + sample);
            buffer[2 * f + 1] = (short)(-1001 - sample);
        }
        CHECK(4, sceAudioOutOutput(port, buffer) == FRAMES * 2);
    }
    for (int f = 0; f < FRAMES * 2; ++f) buffer[f] = 0;
    for (int b = 0; b < 188; ++b) CHECK(5, sceAudioOutOutput(port, buffer) == FRAMES * 2);
    CHECK(6, sceAudioOutClose(port) == 0);
    _exit(0);
}
