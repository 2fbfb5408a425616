/* Guest faults the runtime must report: built once per FAULT_KIND.
 *   1: a write through an unbound data import (its trap page)
 *   2: a breakpoint in guest code
 *   3: runaway recursion on a guest thread's stack */
#include "ps4_guest.h"

typedef void* (*entry_fn)(void*);
int scePthreadCreate(void** thread, const void* attr, entry_fn entry, void* arg, const char* name);
PS4_IMPORT_FUNCTION(scePthreadCreate, "libkernel");
int scePthreadJoin(void* thread, void** result);
PS4_IMPORT_FUNCTION(scePthreadJoin, "libkernel");
extern int unbound_object;
PS4_IMPORT_DATA(unbound_object, "libSceFake");

#if FAULT_KIND == 3
/* Never set: it only keeps the compiler from calling the recursion endless. */
static volatile int stop_recursion = 0;

static int __attribute__((noinline)) recurse(volatile char* previous) {
    volatile char frame[1024];
    if (stop_recursion) return 0;
    frame[0] = previous ? previous[0] + 1 : 0;
    return recurse(frame) + frame[1];
}

static void* overflow(void* arg) {
    (void)arg;
    return (void*)(long)recurse(0);
}
#endif

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params, (void)on_exit;
#if FAULT_KIND == 1
    unbound_object = 5;
#elif FAULT_KIND == 2
    __asm__ volatile("int3");
#else
    void* thread = 0;
    scePthreadCreate(&thread, 0, overflow, 0, "overflow");
    scePthreadJoin(thread, 0);
#endif
    for (;;) {
    }
}
