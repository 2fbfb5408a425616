/* Calls a handled import, reads the runtime's data objects and exits with a code computed
 * from them: 79 from the direct memory size (5056 MiB >> 26), 1 from Need_sceLibcInternal and
 * 20 when __progname reads "eboot.bin". */
#include "guest_test.h"

unsigned long sceKernelGetDirectMemorySize(void);
PS4_IMPORT_FUNCTION(sceKernelGetDirectMemorySize, "libkernel");
extern const char* __progname;
PS4_IMPORT_DATA(__progname, "libkernel");
extern unsigned long Need_sceLibcInternal;
PS4_IMPORT_DATA(Need_sceLibcInternal, "libSceLibcInternal");

PS4_PROCPARAM(0x05050031);

static int is_eboot(const char* name) {
    const char expected[] = "eboot.bin";
    for (unsigned i = 0; i < sizeof(expected); ++i)
        if (name[i] != expected[i]) return 0;
    return 1;
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)on_exit;
    int code = (int)(sceKernelGetDirectMemorySize() >> 26);
    code += (int)Need_sceLibcInternal;
    code += is_eboot(__progname) ? 20 : 0;
    code += params->argc == 1 && params->zero == 0 ? 0 : 100;
    guest_exit_group(code);
}
