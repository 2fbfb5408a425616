/* Declarations for freestanding C guest programs built into boot files by tools/ps4boot.py.
 *
 * A guest program is a position-independent shared object. Every symbol it takes from a
 * platform library is declared here with that library, so the boot-file writer can turn the
 * symbol into the import name "NID#library":
 *
 *     int sceKernelUsleep(unsigned int microseconds);
 *     PS4_IMPORT_FUNCTION(sceKernelUsleep, "libkernel");
 *
 *     extern const char* __progname;
 *     PS4_IMPORT_DATA(__progname, "libkernel");
 *
 *     int posix_thing(void);
 *     PS4_IMPORT_FUNCTION_NID(posix_thing, "+0EDo7YzcoU", "libScePosix");   // NID given as is
 *
 * A declaration costs nothing unless the program refers to the symbol: the writer only makes
 * imports of symbols that relocations use. The records live in the non-loaded section
 * ".ps4_imports": per record a kind byte (1 function, 2 data), then the zero-terminated C
 * symbol, library and NID (empty: computed from the symbol's name).
 */
#ifndef PS4_GUEST_H
#define PS4_GUEST_H

#define PS4_IMPORT_KIND_FUNCTION 1
#define PS4_IMPORT_KIND_DATA 2

#define PS4_GUEST_STR_(x) #x
#define PS4_GUEST_STR(x) PS4_GUEST_STR_(x)

#define PS4_IMPORT_RECORD_(kind, symbol, library, nid)                                     \
    __asm__(".pushsection .ps4_imports,\"\",@progbits\n\t"                                \
            ".byte " PS4_GUEST_STR(kind) "\n\t"                                            \
            ".asciz \"" #symbol "\"\n\t"                                                   \
            ".asciz \"" library "\"\n\t"                                                   \
            ".asciz \"" nid "\"\n\t"                                                       \
            ".popsection")

/* The symbol must be declared before it is imported; the check also catches typing errors. */
#define PS4_IMPORT_CHECK_(symbol) \
    _Static_assert(sizeof(&(symbol)) == sizeof(void*), "import " #symbol " is not declared")

#define PS4_IMPORT_FUNCTION(symbol, library)                                \
    PS4_IMPORT_CHECK_(symbol);                                               \
    PS4_IMPORT_RECORD_(PS4_IMPORT_KIND_FUNCTION, symbol, library, "")
#define PS4_IMPORT_DATA(symbol, library)                                    \
    PS4_IMPORT_CHECK_(symbol);                                               \
    PS4_IMPORT_RECORD_(PS4_IMPORT_KIND_DATA, symbol, library, "")
#define PS4_IMPORT_FUNCTION_NID(symbol, nid, library)                       \
    PS4_IMPORT_CHECK_(symbol);                                               \
    PS4_IMPORT_RECORD_(PS4_IMPORT_KIND_FUNCTION, symbol, library, nid)
#define PS4_IMPORT_DATA_NID(symbol, nid, library)                           \
    PS4_IMPORT_CHECK_(symbol);                                               \
    PS4_IMPORT_RECORD_(PS4_IMPORT_KIND_DATA, symbol, library, nid)

typedef unsigned long ps4_size_t;

/* Symbols the compiler itself may refer to: the stack protector's canary and failure call
 * (-mstack-protector-guard=global), the TLS lookup of general-dynamic TLS accesses, and the
 * memory functions it emits for copies and fills. */
extern unsigned long __stack_chk_guard;
void __stack_chk_fail(void);
void* memcpy(void* dst, const void* src, ps4_size_t n);
void* memmove(void* dst, const void* src, ps4_size_t n);
void* memset(void* dst, int value, ps4_size_t n);
int memcmp(const void* a, const void* b, ps4_size_t n);
void* __tls_get_addr(void* index);
PS4_IMPORT_DATA(__stack_chk_guard, "libkernel");
PS4_IMPORT_FUNCTION(__tls_get_addr, "libkernel");
PS4_IMPORT_FUNCTION(__stack_chk_fail, "libkernel");
PS4_IMPORT_FUNCTION(memcpy, "libc");
PS4_IMPORT_FUNCTION(memmove, "libc");
PS4_IMPORT_FUNCTION(memset, "libc");
PS4_IMPORT_FUNCTION(memcmp, "libc");

/* The process-parameter block: 64 bytes in the section ".ps4_procparam", whose address the
 * writer records as the boot file's procparam; the SDK version is the 32-bit word at byte 16.
 * Use once per program: PS4_PROCPARAM(0x05050001); */
struct ps4_procparam {
    unsigned long long reserved0[2];
    unsigned int sdk_version;
    unsigned int reserved1[11];
};
_Static_assert(sizeof(struct ps4_procparam) == 64, "process-parameter block is 64 bytes");
#define PS4_PROCPARAM(sdk)                                                                 \
    __attribute__((section(".ps4_procparam"), used, aligned(16)))                          \
    const struct ps4_procparam ps4_procparam_block = {{0, 0}, (sdk), {0}}

/* Entry: the runtime calls _start with the entry parameter block (argument count, argument
 * pointers, 0) and the process-exit callback. */
typedef void (*ps4_exit_callback)(void);
struct ps4_entry_params {
    unsigned long long argc;
    const char* argv0;
    unsigned long long zero;
};

/* The thread pointer (address of the TCB), read the way console code reads it: this
 * instruction assembles to the 9 bytes 65 48 8B 04 25 00 00 00 00. */
static inline void* ps4_thread_pointer(void) {
    void* tcb;
    __asm__ volatile("movq %%gs:0, %0" : "=a"(tcb));
    return tcb;
}

#endif
