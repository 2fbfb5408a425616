/* Runs until its first unbound import, which it calls with a known first argument. */
#include "guest_test.h"

PS4_PROCPARAM(0x05050031);

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params, (void)on_exit;
    guest_exit_group((int)vardenne_test_unbound(0x5151));
}
