/* The guest half of bench_guest_mutex: uncontended lock and unlock pairs on the kernel's
 * mutexes, timed with the guest's own clock. Every round runs each case once; a case's line
 * gives its fastest round:
 *
 *     guest-mutex CASE PAIRS NANOSECONDS
 *
 * The cases are those of mutex_pairs.h: "default" has no attribute, "errorcheck" type 1 set on an
 * attribute, "recursive" type 2, "trylock" no attribute. Exits 0, or the number of the first
 * call that answered wrongly.
 */
#include "ps4_guest_check.h"

typedef unsigned long long u64;

int scePthreadMutexattrInit(void** attr);
PS4_IMPORT_FUNCTION(scePthreadMutexattrInit, "libkernel");
int scePthreadMutexattrSettype(void** attr, int type);
PS4_IMPORT_FUNCTION(scePthreadMutexattrSettype, "libkernel");
int scePthreadMutexattrDestroy(void** attr);
PS4_IMPORT_FUNCTION(scePthreadMutexattrDestroy, "libkernel");
int scePthreadMutexInit(u64* mutex, void* const* attr, const char* name);
PS4_IMPORT_FUNCTION(scePthreadMutexInit, "libkernel");
int scePthreadMutexLock(u64* mutex);
PS4_IMPORT_FUNCTION(scePthreadMutexLock, "libkernel");
int scePthreadMutexTrylock(u64* mutex);
PS4_IMPORT_FUNCTION(scePthreadMutexTrylock, "libkernel");
int scePthreadMutexUnlock(u64* mutex);
PS4_IMPORT_FUNCTION(scePthreadMutexUnlock, "libkernel");
int scePthreadMutexDestroy(u64* mutex);
PS4_IMPORT_FUNCTION(scePthreadMutexDestroy, "libkernel");
u64 sceKernelReadTsc(void);
PS4_IMPORT_FUNCTION(sceKernelReadTsc, "libkernel");
u64 sceKernelGetTscFrequency(void);
PS4_IMPORT_FUNCTION(sceKernelGetTscFrequency, "libkernel");

PS4_PROCPARAM(0x05050031);

#define PAIRS_MUTEX u64
#define PAIRS_LOCK scePthreadMutexLock
#define PAIRS_TRYLOCK scePthreadMutexTrylock
#define PAIRS_UNLOCK scePthreadMutexUnlock
#include "mutex_pairs.h"

#define WARM_PAIRS 10000ull

static u64 mutexes[CASES];

static u64 elapsed_ns(u64 start, u64 end, u64 frequency) {
    const u64 ticks = end - start;
    return ticks / frequency * 1000000000ull + ticks % frequency * 1000000000ull / frequency;
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    void* attr = 0;
    CHECK(1, scePthreadMutexInit(&mutexes[CASE_DEFAULT], 0, "default") == 0);
    CHECK(2, scePthreadMutexattrInit(&attr) == 0);
    CHECK(3, scePthreadMutexattrSettype(&attr, 1) == 0);
    CHECK(4, scePthreadMutexInit(&mutexes[CASE_ERRORCHECK], &attr, "errorcheck") == 0);
    CHECK(5, scePthreadMutexattrSettype(&attr, 2) == 0);
    CHECK(6, scePthreadMutexInit(&mutexes[CASE_RECURSIVE], &attr, "recursive") == 0);
    CHECK(7, scePthreadMutexattrDestroy(&attr) == 0);
    CHECK(8, scePthreadMutexInit(&mutexes[CASE_TRYLOCK], 0, "trylock") == 0);

    const u64 frequency = sceKernelGetTscFrequency();
    CHECK(9, frequency != 0);
    u64 best[CASES];
    for (int c = 0; c < CASES; ++c) {
        CHECK(10, run_pairs(c, &mutexes[c], WARM_PAIRS) == 0);
        best[c] = ~0ull;
    }
    for (int round = 0; round < PAIRS_ROUNDS; ++round) {
        for (int c = 0; c < CASES; ++c) {
            const u64 start = sceKernelReadTsc();
            const int failed = run_pairs(c, &mutexes[c], PAIRS_COUNT);
            const u64 ns = elapsed_ns(start, sceKernelReadTsc(), frequency);
            CHECK(11, failed == 0);
            if (ns < best[c]) best[c] = ns;
        }
    }

    char text[512];
    char* out = text;
    for (int c = 0; c < CASES; ++c) {
        out = text_put(out, "guest-mutex ");
        out = text_put(out, case_names[c]);
        out = text_put(out, " ");
        out = text_put_number(out, PAIRS_COUNT);
        out = text_put(out, " ");
        out = text_put_number(out, best[c]);
        out = text_put(out, "\n");
    }
    CHECK(12, sceKernelWrite(1, text, (u64)(out - text)) == (long long)(out - text));
    for (int c = 0; c < CASES; ++c) CHECK(13, scePthreadMutexDestroy(&mutexes[c]) == 0);
    _exit(0);
}
