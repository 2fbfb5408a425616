/* A guest program run without a window: its save list ends at once as cancelled, its keyboard is
 * accepted with the initial text, and the offline services answer as an unconnected console.
 * Exits with 0 when every answer is right, else with the number of the first wrong step. */
#include "save_dialog_calls.h"

int sceImeDialogInit(const void* param, const void* extended);
PS4_IMPORT_FUNCTION(sceImeDialogInit, "libSceImeDialog");
int sceImeDialogGetStatus(void);
PS4_IMPORT_FUNCTION(sceImeDialogGetStatus, "libSceImeDialog");
int sceNetSocket(const char* name, int family, int type, int protocol);
PS4_IMPORT_FUNCTION(sceNetSocket, "libSceNet");
int* sceNetErrnoLoc(void);
PS4_IMPORT_FUNCTION(sceNetErrnoLoc, "libSceNet");
int disc_map_unnamed(void);
PS4_IMPORT_FUNCTION_NID(disc_map_unnamed, "ioKMruft1ek", "libSceDiscMap");
int scePlayGoInitialize(const void* param);
PS4_IMPORT_FUNCTION(scePlayGoInitialize, "libScePlayGo");
int sceNpGetState(int user, int* state);
PS4_IMPORT_FUNCTION(sceNpGetState, "libSceNpManager");

PS4_PROCPARAM(0x05050031);

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    static char names[2][32] = {"SAVE0001", "SAVE0002"};
    static unsigned char items[64], open[128], result[64];
    load_list_param(open, items, names, 2);
    CHECK(1, sceSaveDataDialogInitialize() == 0);
    CHECK(2, sceSaveDataDialogOpen(open) == 0);
    CHECK(3, sceSaveDataDialogUpdateStatus() == 3);
    CHECK(4, sceSaveDataDialogGetResult(result) == 0 && result[4] == 1); /* cancelled */

    static unsigned short text[17];
    static unsigned char ime[96];
    put32(ime + 36, 16);
    put64(ime + 40, (u64)text);
    CHECK(5, sceImeDialogInit(ime, 0) == 0);
    CHECK(6, sceImeDialogGetStatus() == 2);
    CHECK(7, text[0] == 'P' && text[5] == 'r' && text[6] == 0);

    CHECK(8, sceNetSocket("s", 2, 1, 0) == (int)0x80410133 && *sceNetErrnoLoc() == 51);
    CHECK(9, disc_map_unnamed() == (int)0x81100004);
    CHECK(10, scePlayGoInitialize(0) == 0);
    int state = 0;
    CHECK(11, sceNpGetState(1, &state) == 0 && state == 1);
    _exit(0);
}
