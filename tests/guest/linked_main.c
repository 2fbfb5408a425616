/* A program whose strlen and module_value are provided by its linked module (native bindings).
 * Exit code: strlen("/app0/eboot.bin") + 42 = 57. */
#include "ps4_guest.h"

ps4_size_t strlen(const char* text);
PS4_IMPORT_FUNCTION(strlen, "libc");
extern int module_value;
PS4_IMPORT_DATA(module_value, "libc");
void exit(int code);
PS4_IMPORT_FUNCTION(exit, "libc");

PS4_PROCPARAM(0x04508101);

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)on_exit;
    exit((int)strlen(params->argv0) + module_value);
}
