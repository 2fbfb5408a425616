/* Built with -fstack-protector-all: a write past a local buffer smashes the canary, and the
 * function's epilogue calls __stack_chk_fail. */
#include "ps4_guest.h"

void exit(int code);
PS4_IMPORT_FUNCTION(exit, "libc");

static int __attribute__((noinline)) smash(volatile int reach) {
    volatile char buffer[16];
    for (int i = 0; i < reach; ++i) buffer[i] = (char)i;
    return buffer[0];
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params, (void)on_exit;
    smash(48);
    exit(0);
}
