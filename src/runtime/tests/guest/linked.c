/* A program whose imports module_answer and module_value its linked module provides; it exits
 * with 9 + 24 + 9 = 42 when both are bound to the module. */
#include "guest_test.h"

int module_answer(int base);
PS4_IMPORT_FUNCTION(module_answer, "libc");
extern int module_value;
PS4_IMPORT_DATA(module_value, "libc");

PS4_PROCPARAM(0x04508101);

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params, (void)on_exit;
    /* The call comes first: with the function trapped, the data object is never read. */
    const int answer = module_answer(9);
    guest_exit_group(answer + module_value);
}
