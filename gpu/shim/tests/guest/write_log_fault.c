/* A game that ends in a fatal write fault with rax pointing into its own data (or, built with
 * RAX_UNMAPPED, at an address nothing is mapped at), for the guest-write dump. */
#include "ps4_guest.h"

PS4_PROCPARAM(0x05050031);

static unsigned long long block[32];

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    for (int i = 0; i < 32; ++i) {
        block[i] = 0x1111000000000000ull + (unsigned long long)i;
    }
#ifdef RAX_UNMAPPED
    __asm__ volatile("mov $0x10, %%eax\n\tmovl $1, 0\n\t" ::: "rax", "memory");
#else
    __asm__ volatile("lea %0, %%rax\n\tmovl $1, 0\n\t" ::"m"(block[8]) : "rax", "memory");
#endif
    for (;;) {
    }
}
