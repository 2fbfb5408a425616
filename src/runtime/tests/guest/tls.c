/* Reads its thread pointer and a variable of its TLS block (initialised from the TLS image, the
 * rest of the block zero), then exits with 7 + 5 = 12 when the main thread was set up for it. */
#include "guest_test.h"

PS4_PROCPARAM(0x05050031);

__thread int tls_counter = 5;
__thread char tls_tail[200];

static long tls_offset(void) {
    long offset;
    __asm__("movq tls_counter@gottpoff(%%rip), %0" : "=r"(offset));
    return offset;
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params, (void)on_exit;
    char* tcb = (char*)ps4_thread_pointer();
    int code = tcb != 0 && *(char**)tcb == tcb ? 7 : 100;
    code += *(volatile int*)(tcb + tls_offset());
    long tail;
    __asm__("movq tls_tail@gottpoff(%%rip), %0" : "=r"(tail));
    for (int i = 0; i < 200; ++i) code += ((volatile char*)(tcb + tail))[i];
    guest_exit_group(code);
}
