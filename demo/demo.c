/* The demo title: starts the way a game does (its process parameters, the size of direct
 * memory, a direct-memory allocation mapped into its address space, a short sleep), then leaves
 * through the C library's exit with a code that says whether its memory behaved. Each part of
 * the runtime that lands carries it further down this road. */
#include "ps4_guest.h"

unsigned long sceKernelGetDirectMemorySize(void);
PS4_IMPORT_FUNCTION(sceKernelGetDirectMemorySize, "libkernel");
int sceKernelAllocateDirectMemory(long search_start, long search_end, unsigned long length, unsigned long alignment,
                                  int memory_type, long* physical_out);
PS4_IMPORT_FUNCTION(sceKernelAllocateDirectMemory, "libkernel");
int sceKernelMapDirectMemory(void** address, unsigned long length, int protection, int flags, long physical,
                             unsigned long alignment);
PS4_IMPORT_FUNCTION(sceKernelMapDirectMemory, "libkernel");
int sceKernelUsleep(unsigned int microseconds);
PS4_IMPORT_FUNCTION(sceKernelUsleep, "libkernel");
void exit(int code);
PS4_IMPORT_FUNCTION(exit, "libc");
extern const char* __progname;
PS4_IMPORT_DATA(__progname, "libkernel");

PS4_PROCPARAM(0x05050031);

enum { kLength = 0x10000, kCpuReadWrite = 0x03 };

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params, (void)on_exit;
    int failures = 0;
    if (__progname[0] != 'e') ++failures;

    long physical = 0;
    const unsigned long size = sceKernelGetDirectMemorySize();
    if (sceKernelAllocateDirectMemory(0, (long)size, kLength, kLength, 0, &physical) != 0) ++failures;
    void* address = 0;
    if (sceKernelMapDirectMemory(&address, kLength, kCpuReadWrite, 0, physical, kLength) != 0) ++failures;
    if (address) {
        volatile unsigned char* bytes = (volatile unsigned char*)address;
        for (unsigned i = 0; i < kLength; i += 4096) bytes[i] = (unsigned char)(i >> 12);
        for (unsigned i = 0; i < kLength; i += 4096)
            if (bytes[i] != (unsigned char)(i >> 12)) ++failures;
    }
    sceKernelUsleep(1000);
    exit(failures);
}
