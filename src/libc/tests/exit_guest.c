/* Exit handlers registered by the guest run newest first when it calls exit, then the process
 * ends with the guest's code. The first handler registered runs last and checks the order; a
 * wrong order ends the run through a write to an unbound data import (a fatal fault, code 3). */
#include "ps4_guest.h"

int atexit(void (*function)(void));
PS4_IMPORT_FUNCTION(atexit, "libc");
int __cxa_atexit(void (*function)(void*), void* argument, void* dso);
PS4_IMPORT_FUNCTION(__cxa_atexit, "libc");
void exit(int code);
PS4_IMPORT_FUNCTION(exit, "libc");
extern int unbound_object;
PS4_IMPORT_DATA(unbound_object, "libSceFake");

static volatile int order[4];
static volatile int count;

static void record(void* argument) {
    order[count++] = (int)(long)argument;
}
static void late(void* argument) {
    order[count++] = (int)(long)argument;
}
static void registering(void* argument) {
    order[count++] = (int)(long)argument;
    __cxa_atexit(late, (void*)9, 0); /* runs right after this one */
}
static void check(void) {
    if (count != 4 || order[0] != 3 || order[1] != 9 || order[2] != 2 || order[3] != 1) unbound_object = 1;
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params, (void)on_exit;
    atexit(check);
    __cxa_atexit(record, (void*)1, 0);
    __cxa_atexit(record, (void*)2, 0);
    __cxa_atexit(registering, (void*)3, 0);
    exit(42);
}
