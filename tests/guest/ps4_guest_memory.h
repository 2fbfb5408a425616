// The kernel's direct-memory calls and the integer names the GPU guest programs share.
#ifndef PS4_GUEST_MEMORY_H
#define PS4_GUEST_MEMORY_H

#include "ps4_guest.h"

typedef unsigned int u32;
typedef unsigned long long u64;
typedef long long s64;

int sceKernelAllocateDirectMemory(s64 start, s64 end, u64 size, u64 alignment, int type, s64* out);
PS4_IMPORT_FUNCTION(sceKernelAllocateDirectMemory, "libkernel");
int sceKernelMapDirectMemory(void** address, u64 size, int prot, int flags, s64 offset, u64 alignment);
PS4_IMPORT_FUNCTION(sceKernelMapDirectMemory, "libkernel");

#endif
