/* A game that ends at once: through the C library's exit with 100, or (built with FAULTS) with a
 * write to an address that no memory backs, which the runtime reports as the game's fault. */
#include "ps4_guest.h"

PS4_PROCPARAM(0x05050031);

void exit(int code);
PS4_IMPORT_FUNCTION(exit, "libc");

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
#ifdef FAULTS
    *(volatile int*)16 = 1;
#endif
    exit(100);
    for (;;) {
        __asm__ volatile("pause");
    }
}
