/* A linked module: exports a function and a data object that the program imports, keeps a TLS
 * variable, an internal pointer, and imports a function itself. Its initialiser returns 0. */
#include "ps4_guest.h"

int sceKernelGetCpumode(void);
PS4_IMPORT_FUNCTION(sceKernelGetCpumode, "libkernel");

__thread int module_tls = 7;
static int calls;
int* const calls_pointer = &calls;
int module_value = 42;

ps4_size_t strlen(const char* text) {
    ps4_size_t n = 0;
    while (text[n]) ++n;
    ++*calls_pointer;
    return n;
}

int module_start(void) {
    return module_tls - 7 + (sceKernelGetCpumode() & 0);
}
