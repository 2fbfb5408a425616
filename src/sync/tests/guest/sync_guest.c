/* A guest program that synchronises two of its own threads through the kernel's mutexes,
 * condition variables, reader-writer locks, semaphores and event flags, asks a few process
 * facts, and leaves through _exit: with 0 when every answer is right, else with the number of
 * the first wrong step. */
#include "ps4_guest_check.h"

typedef unsigned long long u64;

struct guest_time {
    long long sec, nsec;
};

int scePthreadCreate(void** thread, const void* attr, void* (*entry)(void*), void* arg, const char* name);
PS4_IMPORT_FUNCTION(scePthreadCreate, "libkernel");
int scePthreadJoin(void* thread, void** result);
PS4_IMPORT_FUNCTION(scePthreadJoin, "libkernel");
int scePthreadMutexLock(u64* mutex);
PS4_IMPORT_FUNCTION(scePthreadMutexLock, "libkernel");
int scePthreadMutexUnlock(u64* mutex);
PS4_IMPORT_FUNCTION(scePthreadMutexUnlock, "libkernel");
int pthread_mutex_lock(u64* mutex);
PS4_IMPORT_FUNCTION(pthread_mutex_lock, "libkernel");
int pthread_mutex_unlock(u64* mutex);
PS4_IMPORT_FUNCTION(pthread_mutex_unlock, "libkernel");
int scePthreadCondWait(u64* cond, u64* mutex);
PS4_IMPORT_FUNCTION(scePthreadCondWait, "libkernel");
int pthread_cond_signal(u64* cond);
PS4_IMPORT_FUNCTION(pthread_cond_signal, "libkernel");
int scePthreadRwlockRdlock(u64* lock);
PS4_IMPORT_FUNCTION(scePthreadRwlockRdlock, "libkernel");
int scePthreadRwlockTimedwrlock(u64* lock, const struct guest_time* time);
PS4_IMPORT_FUNCTION(scePthreadRwlockTimedwrlock, "libkernel");
int scePthreadRwlockUnlock(u64* lock);
PS4_IMPORT_FUNCTION(scePthreadRwlockUnlock, "libkernel");
int sceKernelCreateSema(unsigned* id, const char* name, unsigned attr, int initial, int maximum, const void* options);
PS4_IMPORT_FUNCTION(sceKernelCreateSema, "libkernel");
int sceKernelWaitSema(unsigned id, int need, unsigned* timeout);
PS4_IMPORT_FUNCTION(sceKernelWaitSema, "libkernel");
int sceKernelSignalSema(unsigned id, int count);
PS4_IMPORT_FUNCTION(sceKernelSignalSema, "libkernel");
int sceKernelDeleteSema(unsigned id);
PS4_IMPORT_FUNCTION(sceKernelDeleteSema, "libkernel");
int sceKernelCreateEventFlag(u64* id, const char* name, unsigned attr, u64 bits, const void* options);
PS4_IMPORT_FUNCTION(sceKernelCreateEventFlag, "libkernel");
int sceKernelWaitEventFlag(u64 id, u64 pattern, unsigned mode, u64* observed, unsigned* timeout);
PS4_IMPORT_FUNCTION(sceKernelWaitEventFlag, "libkernel");
int sceKernelSetEventFlag(u64 id, u64 bits);
PS4_IMPORT_FUNCTION(sceKernelSetEventFlag, "libkernel");
int sceKernelDeleteEventFlag(u64 id);
PS4_IMPORT_FUNCTION(sceKernelDeleteEventFlag, "libkernel");
int getpid(void);
PS4_IMPORT_FUNCTION(getpid, "libkernel");
int sysctl(const int* name, unsigned length, void* old_value, u64* old_length, const void* new_value, u64 new_length);
PS4_IMPORT_FUNCTION(sysctl, "libkernel");
int* __error(void);
PS4_IMPORT_FUNCTION(__error, "libkernel");

PS4_PROCPARAM(0x05050031);

#define ETIMEDOUT_CODE ((int)0x8002003C)
#define EDEADLK_CODE ((int)0x8002000B)

/* Statically initialised objects: their records are made on first use. */
static u64 mutex;
static u64 cond;
static u64 rwlock;
static volatile int handed_over;
static unsigned sema;
static u64 flag;

static void* worker(void* argument) {
    /* Hand a value over through the condition variable. */
    if (pthread_mutex_lock(&mutex) != 0) return (void*)1;
    handed_over = (int)(u64)argument;
    pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mutex);
    /* Two semaphore units, then bit 1 of the flag. */
    if (sceKernelSignalSema(sema, 2) != 0) return (void*)2;
    if (sceKernelSetEventFlag(flag, 0x2) != 0) return (void*)3;
    /* The main thread holds the rwlock for reading: a write attempt with a past time times out. */
    struct guest_time past = {0, 0};
    if (scePthreadRwlockTimedwrlock(&rwlock, &past) != ETIMEDOUT_CODE) return (void*)4;
    /* A wait for more than is there, granted by the main thread's signal whenever it comes. */
    if (sceKernelWaitSema(sema, 4, 0) != 0) return (void*)5;
    return (void*)0;
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    CHECK(1, sceKernelCreateSema(&sema, "guest sema", 0, 0, 4, 0) == 0);
    CHECK(2, sceKernelCreateEventFlag(&flag, "guest flag", 0x21, 0, 0) == 0);
    CHECK(3, scePthreadRwlockRdlock(&rwlock) == 0);

    CHECK(4, scePthreadMutexLock(&mutex) == 0);
    CHECK(5, scePthreadMutexLock(&mutex) == EDEADLK_CODE);
    void* thread = 0;
    CHECK(6, scePthreadCreate(&thread, 0, worker, (void*)42, "sync worker") == 0);
    while (handed_over == 0) CHECK(7, scePthreadCondWait(&cond, &mutex) == 0);
    CHECK(8, handed_over == 42);
    CHECK(9, scePthreadMutexUnlock(&mutex) == 0);

    unsigned timeout = 30000000;
    CHECK(10, sceKernelWaitSema(sema, 2, &timeout) == 0);
    CHECK(11, timeout > 0 && timeout <= 30000000);
    u64 observed = 0;
    timeout = 30000000;
    CHECK(12, sceKernelWaitEventFlag(flag, 0x2, 0x01 | 0x20, &observed, &timeout) == 0);
    CHECK(13, observed == 0x2);

    CHECK(14, getpid() == 1000);
    int mib[2] = {6, 7};
    unsigned page = 0;
    u64 length = sizeof(page);
    CHECK(15, sysctl(mib, 2, &page, &length, 0, 0) == 0 && page == 16384 && length == 4);
    mib[1] = 3;
    length = 2;
    CHECK(16, sysctl(mib, 2, &page, &length, 0, 0) == -1 && *__error() == 12);

    timeout = 0;
    CHECK(17, sceKernelWaitSema(sema, 1, &timeout) == ETIMEDOUT_CODE);
    CHECK(18, sceKernelSignalSema(sema, 4) == 0);
    void* result = (void*)99;
    CHECK(19, scePthreadJoin(thread, &result) == 0);
    CHECK(20 + (int)(u64)result, result == 0);
    CHECK(29, sceKernelDeleteSema(sema) == 0);
    CHECK(30, scePthreadRwlockUnlock(&rwlock) == 0);
    CHECK(31, sceKernelDeleteEventFlag(flag) == 0);
    _exit(0);
}
