/* Imports for the missing-import listing: one handled function, one handled data object, two
 * unbound functions (one of them called from two places) and one unbound data object. */
#include "guest_test.h"

unsigned long sceKernelGetDirectMemorySize(void);
PS4_IMPORT_FUNCTION(sceKernelGetDirectMemorySize, "libkernel");
extern const char* __progname;
PS4_IMPORT_DATA(__progname, "libkernel");
extern unsigned long vardenne_test_object;
PS4_IMPORT_DATA(vardenne_test_object, "libSceVardenneTest");

PS4_PROCPARAM(0x05050031);

unsigned long (*const table[])(unsigned long) = {vardenne_test_unbound, vardenne_test_unbound_2};

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)on_exit;
    unsigned long total = sceKernelGetDirectMemorySize() + (unsigned long)__progname + vardenne_test_object;
    total += vardenne_test_unbound(params->argc) + table[params->argc](1);
    guest_exit_group((int)total);
}
