/* A game that never returns: its main thread spins in guest code until the process is ended
 * from outside (the window closing). */
#include "ps4_guest.h"

PS4_PROCPARAM(0x05050031);

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    for (;;) {
        __asm__ volatile("pause");
    }
}
