/* Eight guest threads: each finds its own thread control block through gs:[0] (word 0 its own
 * address, word 2 its thread handle), starts with the TLS template's values and changes only its
 * own copy; the main thread joins them and checks each result. The exit code counts failures. */
#include "ps4_guest.h"

typedef void* (*entry_fn)(void*);
int scePthreadCreate(void** thread, const void* attr, entry_fn entry, void* arg, const char* name);
PS4_IMPORT_FUNCTION(scePthreadCreate, "libkernel");
int scePthreadJoin(void* thread, void** result);
PS4_IMPORT_FUNCTION(scePthreadJoin, "libkernel");
void* scePthreadSelf(void);
PS4_IMPORT_FUNCTION(scePthreadSelf, "libkernel");
void exit(int code);
PS4_IMPORT_FUNCTION(exit, "libc");

__thread int tls_value = 41;
__thread char tls_zero[64];

static int* tls_value_address(void) {
    long offset;
    __asm__("movq tls_value@gottpoff(%%rip), %0" : "=r"(offset));
    return (int*)((char*)ps4_thread_pointer() + offset);
}
static char* tls_zero_address(void) {
    long offset;
    __asm__("movq tls_zero@gottpoff(%%rip), %0" : "=r"(offset));
    return (char*)ps4_thread_pointer() + offset;
}

enum { kThreads = 8 };
static void* handles[kThreads];
static void* volatile main_tcb;
static volatile int started;

static void* worker(void* arg) {
    const long index = (long)arg;
    unsigned long* tcb = (unsigned long*)ps4_thread_pointer();
    long failures = 0;
    if (tcb[0] != (unsigned long)tcb) ++failures;           /* word 0: its own address */
    if (tcb[2] != (unsigned long)scePthreadSelf()) ++failures; /* word 2: the thread handle */
    if ((void*)tcb == main_tcb) ++failures;                   /* never its creator's */
    if (handles[index] != scePthreadSelf()) ++failures;      /* stored before the thread ran */
    int* value = tls_value_address();
    if (*value != 41 || tls_zero_address()[63] != 0) ++failures;
    __atomic_fetch_add(&started, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&started, __ATOMIC_SEQ_CST) < kThreads) {
    }
    *value = 100 + (int)index; /* every thread has changed its copy by now */
    for (volatile int spin = 0; spin < 10000; ++spin) {
    }
    if (*value != 100 + (int)index) ++failures;
    return (void*)(index * 16 + failures);
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params, (void)on_exit;
    int failures = 0;
    main_tcb = ps4_thread_pointer();
    for (long i = 0; i < kThreads; ++i)
        if (scePthreadCreate(&handles[i], 0, worker, (void*)i, "worker") != 0) ++failures;
    for (long i = 0; i < kThreads; ++i) {
        void* result = 0;
        if (scePthreadJoin(handles[i], &result) != 0 || (long)result != i * 16) ++failures;
    }
    if (*tls_value_address() != 41) ++failures; /* the main thread's own copy is untouched */
    exit(failures);
}
