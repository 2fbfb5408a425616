/* The first guest program: calls a few platform functions, reads a platform data object, keeps
 * image pointers and import pointers in its data, reads its thread pointer and exits with a
 * code computed from all of it. Built with HELLO_TLS it also has a TLS block.
 * Exit code when everything is bound and relocated: 3 + 3 + 5 (messages) + 9 ("eboot.bin") + 1
 * (counter) + 1 (thread pointer) + 8 (pointer past the canary) = 30; 35 with HELLO_TLS. */
#include "ps4_guest.h"

int sceKernelUsleep(unsigned int microseconds);
PS4_IMPORT_FUNCTION(sceKernelUsleep, "libkernel");
void exit(int code);
PS4_IMPORT_FUNCTION(exit, "libc");
ps4_size_t strlen(const char* text);
PS4_IMPORT_FUNCTION(strlen, "libc");
extern const char* __progname;
PS4_IMPORT_DATA(__progname, "libkernel");

PS4_PROCPARAM(0x05050031);

/* Image-relative pointers (R_X86_64_RELATIVE). */
static const char* messages[] = {"one", "two", "three"};
/* A pointer to a function import and one just past a data import (R_X86_64_64, addend 8). */
void (*exit_function)(int) = exit;
const unsigned long* guard_end = &__stack_chk_guard + 1;
/* A pointer to a symbol of the program itself, which the writer links. */
int shared_counter = 1;
int* const counter_pointer = &shared_counter;

#ifdef HELLO_TLS
/* The main program's TLS lies right below the thread control block; initial-exec code finds a
 * variable at the thread pointer plus its (negative) offset, read from the GOT (R_X86_64_TPOFF64). */
__thread int tls_counter = 5;
__thread char tls_buffer[100]; /* zero-filled: the block is larger than its image */

static int read_tls_counter(void) {
    long offset;
    __asm__("movq tls_counter@gottpoff(%%rip), %0" : "=r"(offset));
    return *(volatile int*)((char*)ps4_thread_pointer() + offset);
}
#endif

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)on_exit;
    int total = 0;
    for (int i = 0; i < 3; ++i) total += (int)strlen(((const char* volatile*)messages)[i]);
    total += (int)strlen(__progname) + *counter_pointer;
    total += ps4_thread_pointer() != 0;
    total += (int)((const char*)*(const unsigned long* volatile*)&guard_end - (const char*)&__stack_chk_guard);
#ifdef HELLO_TLS
    total += read_tls_counter();
#endif
    sceKernelUsleep(params ? (unsigned)params->argc : 0u);
    exit_function(total);
}
