/* A rewritten movbe whose memory operand is a bad address (rdi = 8): the emulation reads there
 * and faults, and the runtime must report the guest's site as the place of the fault. Built
 * twice: the jump-stub form (a 6-byte load at 8(%rdi), address 0x10) and, with VIA_INT3, the
 * breakpoint form (a 4-byte load at (%rdi), address 0x8). */
#include "ps4_guest.h"

#define SITE_FUNCTION(name, insn)                                                  \
    __asm__(".text\n.globl " #name "\n.hidden " #name "\n.type " #name ",@function\n" #name ":\n" \
            "  mov $8, %rdi\n.globl " #name "_at\n.hidden " #name "_at\n" #name "_at:\n  " insn    \
            "\n  ret\n");                                                                 \
    void name(void) __attribute__((visibility("hidden")));

SITE_FUNCTION(fault_jump, "movbe 8(%rdi), %rax")
SITE_FUNCTION(fault_int3, "movbe (%rdi), %eax")

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params, (void)on_exit;
#ifdef VIA_INT3
    fault_int3();
#else
    fault_jump();
#endif
    for (;;) {
    }
}
