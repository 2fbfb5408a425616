/* A guest program run with a window: its save list is shown on the overlay and answered in the
 * window (the test presses Down and Return for the first list and Escape for the second), and
 * the message, profile and store dialogs, which show nothing, finish as soon as they open.
 * Exits with 0 when every answer is right, else with the number of the first wrong step
 * (9: a list was not answered within about two minutes). */
#include "save_dialog_calls.h"

int sceMsgDialogInitialize(void);
PS4_IMPORT_FUNCTION(sceMsgDialogInitialize, "libSceMsgDialog");
int sceMsgDialogOpen(const void* param);
PS4_IMPORT_FUNCTION(sceMsgDialogOpen, "libSceMsgDialog");
int sceMsgDialogUpdateStatus(void);
PS4_IMPORT_FUNCTION(sceMsgDialogUpdateStatus, "libSceMsgDialog");
int sceMsgDialogGetResult(void* result);
PS4_IMPORT_FUNCTION(sceMsgDialogGetResult, "libSceMsgDialog");
int sceMsgDialogTerminate(void);
PS4_IMPORT_FUNCTION(sceMsgDialogTerminate, "libSceMsgDialog");
int sceNpProfileDialogInitialize(void);
PS4_IMPORT_FUNCTION(sceNpProfileDialogInitialize, "libSceNpProfileDialog");
int sceNpProfileDialogOpen(const void* param);
PS4_IMPORT_FUNCTION(sceNpProfileDialogOpen, "libSceNpProfileDialog");
int sceNpProfileDialogUpdateStatus(void);
PS4_IMPORT_FUNCTION(sceNpProfileDialogUpdateStatus, "libSceNpProfileDialog");
int sceNpProfileDialogTerminate(void);
PS4_IMPORT_FUNCTION(sceNpProfileDialogTerminate, "libSceNpProfileDialog");
int sceNpCommerceDialogInitialize(void);
PS4_IMPORT_FUNCTION(sceNpCommerceDialogInitialize, "libSceNpCommerce");
int sceNpCommerceDialogOpen(const void* param);
PS4_IMPORT_FUNCTION(sceNpCommerceDialogOpen, "libSceNpCommerce");
int sceNpCommerceDialogUpdateStatus(void);
PS4_IMPORT_FUNCTION(sceNpCommerceDialogUpdateStatus, "libSceNpCommerce");
int sceNpCommerceDialogTerminate(void);
PS4_IMPORT_FUNCTION(sceNpCommerceDialogTerminate, "libSceNpCommerce");
int sceKernelUsleep(u32 microseconds);
PS4_IMPORT_FUNCTION(sceKernelUsleep, "libkernel");

PS4_PROCPARAM(0x05050031);

/* Opens the "Load game" list over two saves and waits for its answer; returns the result code
 * and leaves the chosen name in `chosen`. */
static int answer_list(char chosen[32]) {
    static char names[2][32] = {"SAVE0001", "SAVE0002"};
    static unsigned char items[64], open[128], result[64];
    load_list_param(open, items, names, 2);
    CHECK(1, sceSaveDataDialogInitialize() == 0);
    CHECK(2, sceSaveDataDialogOpen(open) == 0);
    /* Shown on the overlay: running until the player answers in the window. */
    CHECK(3, sceSaveDataDialogUpdateStatus() == 2);
    int status = 2;
    for (int i = 0; i < 12000 && status == 2; ++i) {
        sceKernelUsleep(10000);
        status = sceSaveDataDialogUpdateStatus();
    }
    CHECK(9, status == 3);
    for (int i = 0; i < 32; ++i) chosen[i] = 'x';
    put64(result + 16, (u64)chosen);
    CHECK(4, sceSaveDataDialogGetResult(result) == 0);
    CHECK(5, sceSaveDataDialogTerminate() == 0);
    return get32(result + 4);
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    static char chosen[32];
    CHECK(10, answer_list(chosen) == 0 && text_same(chosen, "SAVE0002"));
    CHECK(11, answer_list(chosen) == 1 && chosen[0] == 0); /* cancelled */

    static unsigned char msg[64], msg_result[32];
    put32(msg + 56, 1); /* a user message */
    CHECK(12, sceMsgDialogInitialize() == 0);
    CHECK(13, sceMsgDialogOpen(msg) == 0 && sceMsgDialogUpdateStatus() == 3);
    CHECK(14, sceMsgDialogGetResult(msg_result) == 0 && get32(msg_result + 4) == 1);
    CHECK(15, sceMsgDialogTerminate() == 0);

    CHECK(16, sceNpProfileDialogInitialize() == 0);
    CHECK(17, sceNpProfileDialogOpen(0) == 0 && sceNpProfileDialogUpdateStatus() == 3);
    CHECK(18, sceNpProfileDialogTerminate() == 0);
    CHECK(19, sceNpCommerceDialogInitialize() == 0);
    CHECK(20, sceNpCommerceDialogOpen(0) == 0 && sceNpCommerceDialogUpdateStatus() == 3);
    CHECK(21, sceNpCommerceDialogTerminate() == 0);
    _exit(0);
}
