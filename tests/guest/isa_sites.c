/* Instructions of the rewritable sets at known labels (for an ISA-rewrite table), and data that a
 * patch file rewrites: a byte area and an image pointer.
 * Exit code: bit 0 when the four instructions gave their results, bit 1 when the pointer was
 * rebased to pointer_target[1], bit 2 when the byte area was patched (1 unpatched, 7 patched). */
#include "ps4_guest.h"

void exit(int code);
PS4_IMPORT_FUNCTION(exit, "libc");

unsigned long pointer_target[2] = {0, 0x1234};
unsigned long* patched_pointer = &pointer_target[0];
unsigned char patch_area[16];

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    unsigned long value = 0x100, mask = 0xF0F, result, total = 0;
    __asm__ volatile(".globl isa_tzcnt\nisa_tzcnt: tzcnt %%rcx, %%rax" : "=a"(result) : "c"(value));
    total += result; /* 8 */
    __asm__ volatile(".globl isa_lzcnt\nisa_lzcnt: lzcnt %%ecx, %%eax" : "=a"(result) : "c"(value));
    total += result; /* 23 */
    __asm__ volatile(".globl isa_andn\nisa_andn: andn %%rdx, %%rcx, %%rax" : "=a"(result) : "c"(value), "d"(mask));
    total += result; /* 0xE0F */
    __asm__ volatile(".globl isa_movbe\nisa_movbe: movbe (%%rdi), %%rax" : "=a"(result) : "D"(&value) : "memory");
    total += result >> 48; /* 1 */
    unsigned long pointed = **(unsigned long* volatile*)&patched_pointer;
    exit((total == 8 + 23 + 0xE0F + 1) | (pointed == 0x1234) << 1 | (*(volatile unsigned char*)patch_area == 1) << 2);
}
