/* A guest program that allocates, maps, protects, queries and unmaps memory through the kernel's
 * memory functions. It exits with 0 when every answer is right, else with the number of the
 * first wrong step. */
#include "ps4_guest.h"

/* Walks the memory functions through one chain of 26 numbered steps, in which later steps use what
   earlier ones made. Direct memory is allocated, mapped, stamped with a byte pattern, split by a
   protection change and queried. A flexible mapping, a reservation and an anonymous mapping
   follow, and a batch then maps the stamped memory a second time. The last steps release and unmap
   what is left and expect queries to fail. The first wrong step ends the process with its number,
   so the order and the numbers belong together. */
typedef long long s64;
typedef unsigned long long u64;

/* The fields take 68 bytes and 8-byte alignment pads them to 72, the size the query expects; step
   13 passes 71 and must be refused. */
struct query_info {
    u64 start, end, offset;
    int protection, memory_type;
    unsigned int flags;
    char name[32];
};
struct batch_entry {
    void* start;
    u64 offset, length;
    signed char prot, type;
    short reserved;
    int operation;
};

u64 sceKernelGetDirectMemorySize(void);
PS4_IMPORT_FUNCTION(sceKernelGetDirectMemorySize, "libkernel");
int sceKernelAllocateDirectMemory(s64 start, s64 end, u64 size, u64 alignment, int type, s64* out);
PS4_IMPORT_FUNCTION(sceKernelAllocateDirectMemory, "libkernel");
int sceKernelMapDirectMemory(void** address, u64 size, int prot, int flags, s64 offset, u64 alignment);
PS4_IMPORT_FUNCTION(sceKernelMapDirectMemory, "libkernel");
int sceKernelMapFlexibleMemory(void** address, u64 size, int prot, int flags);
PS4_IMPORT_FUNCTION(sceKernelMapFlexibleMemory, "libkernel");
int sceKernelReserveVirtualRange(void** address, u64 size, int flags, u64 alignment);
PS4_IMPORT_FUNCTION(sceKernelReserveVirtualRange, "libkernel");
int sceKernelMprotect(const void* address, u64 size, int prot);
PS4_IMPORT_FUNCTION(sceKernelMprotect, "libkernel");
int sceKernelQueryMemoryProtection(void* address, void** start, void** end, int* prot);
PS4_IMPORT_FUNCTION(sceKernelQueryMemoryProtection, "libkernel");
int sceKernelVirtualQuery(const void* address, int flags, struct query_info* info, u64 size);
PS4_IMPORT_FUNCTION(sceKernelVirtualQuery, "libkernel");
int sceKernelBatchMap(struct batch_entry* entries, int count, int* processed);
PS4_IMPORT_FUNCTION(sceKernelBatchMap, "libkernel");
int sceKernelReleaseDirectMemory(s64 offset, u64 size);
PS4_IMPORT_FUNCTION(sceKernelReleaseDirectMemory, "libkernel");
int sceKernelMunmap(void* address, u64 size);
PS4_IMPORT_FUNCTION(sceKernelMunmap, "libkernel");
void* mmap(void* address, u64 size, int prot, int flags, int fd, s64 offset);
PS4_IMPORT_FUNCTION(mmap, "libkernel");
int munmap(void* address, u64 size);
PS4_IMPORT_FUNCTION(munmap, "libkernel");

PS4_PROCPARAM(0x05050031);

#define PAGE 0x4000ull
#define FIXED 0x10
/* The cast makes the code a negative int, as the functions return it; the unsigned constant does
   not fit an int. */
#define EINVAL_CODE ((int)0x80020016)

/* Makes the host's exit_group system call (231) directly, so ending the program needs no runtime
   import. The call does not return, which the unreachable mark tells the compiler. */
static __attribute__((noreturn)) void leave(int code) {
    __asm__ volatile("syscall" ::"a"(231), "D"(code));
    __builtin_unreachable();
}

#define CHECK(step, condition) \
    do {                       \
        if (!(condition)) leave(step); \
    } while (0)

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    CHECK(1, sceKernelGetDirectMemorySize() == 0x13C000000ull);

    s64 phys = -1;
    /* Four pages are 65536 bytes; the host test looks for that size and type 3 in the runtime's
       output. */
    CHECK(2, sceKernelAllocateDirectMemory(0, 0x13C000000ll, 4 * PAGE, 0x10000, 3, &phys) == 0);
    CHECK(3, phys >= 0 && (phys & 0xFFFF) == 0);

    void* direct = 0;
    CHECK(4, sceKernelMapDirectMemory(&direct, 4 * PAGE, 0x33, 0, phys, 0) == 0);
    CHECK(5, (u64)direct >= 0x1000000000ull);
    volatile unsigned char* bytes = (volatile unsigned char*)direct;
    /* Stamps the start of every 4 KiB with its index: offset 0x4000 gets 4 and offset 0xC000 gets
       0x0C. Steps 10 and 21 recognise the second page by its 4. */
    for (u64 i = 0; i < 4 * PAGE; i += 0x1000) bytes[i] = (unsigned char)(i >> 12);
    CHECK(6, bytes[3 * PAGE] == 0x0C);

    /* Read-only in the middle: the range splits into three. */
    CHECK(7, sceKernelMprotect((char*)direct + PAGE, PAGE, 0x11) == 0);
    void *start = 0, *end = 0;
    int prot = -1;
    /* The address lies 8 bytes into the page, yet the answer must give the bounds of the whole
       mapping. */
    CHECK(8, sceKernelQueryMemoryProtection((char*)direct + PAGE + 8, &start, &end, &prot) == 0);
    CHECK(9, start == (char*)direct + PAGE && end == (char*)direct + 2 * PAGE && prot == 0x11);
    CHECK(10, bytes[PAGE] == 4);

    struct query_info info;
    CHECK(11, sceKernelVirtualQuery((char*)direct + 2 * PAGE, 0, &info, sizeof info) == 0);
    /* The third part starts two pages in, so its physical offset must have moved by the same
       0x8000 bytes when the mapping was split. */
    CHECK(12, info.start == (u64)direct + 2 * PAGE && info.offset == (u64)phys + 2 * PAGE && info.memory_type == 3 &&
                  info.flags == 0x12 && info.name[0] == 'd');
    CHECK(13, sceKernelVirtualQuery(direct, 0, &info, 71) == EINVAL_CODE);

    /* Flexible memory, a reservation and an anonymous mmap. */
    void* flexible = 0;
    CHECK(14, sceKernelMapFlexibleMemory(&flexible, 2 * PAGE, 0x03, 0) == 0);
    ((volatile int*)flexible)[0] = 77;
    /* One MiB past the start is well clear of the 64 KiB direct mapping. */
    void* reserved = (char*)direct + 0x100000;
    CHECK(15, sceKernelReserveVirtualRange(&reserved, PAGE, FIXED, 0) == 0);
    CHECK(16, sceKernelVirtualQuery(reserved, 0, &info, sizeof info) == 0 && info.flags == 0 && info.name[0] == 'r');
    void* anonymous = mmap(0, 100, 3, 0x1000, -1, 0);
    CHECK(17, anonymous != (void*)-1);
    ((volatile char*)anonymous)[99] = 1;
    /* The 100 bytes were rounded up to a page, so a whole page is unmapped. */
    CHECK(18, munmap(anonymous, PAGE) == 0);
    CHECK(19, munmap((char*)anonymous + 1, PAGE) == EINVAL_CODE);

    /* A batch maps the second direct page again over the reservation, then fails on an unknown
     * operation. */
    struct batch_entry batch[3] = {
        {reserved, (u64)phys + PAGE, PAGE, 0x01, 0, 0, 0},
        {flexible, 0, PAGE, 0x01, 0, 0, 2},
        {0, 0, 0, 0, 0, 0, 9},
    };
    int processed = -1;
    /* Operation 0 maps and operation 2 protects; operation 9 fails. The count is then 2, and the
       first two results stay in place. */
    CHECK(20, sceKernelBatchMap(batch, 3, &processed) == EINVAL_CODE && processed == 2);
    CHECK(21, ((volatile unsigned char*)reserved)[0] == 4);

    /* Releasing the direct memory unmaps both of its mappings. */
    CHECK(22, sceKernelReleaseDirectMemory(phys, 4 * PAGE) == 0);
    CHECK(23, sceKernelQueryMemoryProtection(direct, 0, 0, &prot) != 0);
    CHECK(24, sceKernelQueryMemoryProtection(reserved, 0, 0, &prot) != 0);
    /* The batch made the first flexible page read-only, so this one call spans two mappings with
       different protection. */
    CHECK(25, sceKernelMunmap(flexible, 2 * PAGE) == 0);
    /* With flag 1 the query moves on to the next mapping above the address, so failing from the
       start of the range means that none is left. */
    CHECK(26, sceKernelVirtualQuery((void*)0x1000000000ull, 1, &info, sizeof info) != 0);
    leave(0);
}
