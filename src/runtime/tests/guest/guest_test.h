/* Shared pieces of the runtime's test guest programs. */
#ifndef RUNTIME_GUEST_TEST_H
#define RUNTIME_GUEST_TEST_H

#include "ps4_guest.h"

/* Ends the process with the guest's own code, without any import. */
static inline __attribute__((noreturn)) void guest_exit_group(int code) {
    __asm__ volatile("syscall" : : "a"(231), "D"(code) : "rcx", "r11", "memory");
    __builtin_unreachable();
}

/* Functions no library of the platform has: their imports stay unbound in every build. */
unsigned long vardenne_test_unbound(unsigned long argument);
PS4_IMPORT_FUNCTION(vardenne_test_unbound, "libSceVardenneTest");
unsigned long vardenne_test_unbound_2(unsigned long argument);
PS4_IMPORT_FUNCTION(vardenne_test_unbound_2, "libSceVardenneTest");

#endif
