/* The guest half of bench_guest_mutex: uncontended lock and unlock pairs on the kernel's
 * mutexes, timed with the guest's own clock. Every round runs each case once; a case's line
 * gives its fastest round:
 *
 *     guest-mutex CASE PAIRS NANOSECONDS
 *
 * The cases: "default" (no attribute), "errorcheck" (type 1 set on an attribute), "recursive"
 * (type 2, taken twice and released twice per pair) and "trylock" (the default mutex, taken
 * with a try lock). Exits 0, or the number of the first call that answered wrongly.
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

#define PAIRS 10000000ull
#define ROUNDS 5
#define WARM_PAIRS 10000ull

enum { CASE_DEFAULT, CASE_ERRORCHECK, CASE_RECURSIVE, CASE_TRYLOCK, CASES };
static const char* const case_names[CASES] = {"default", "errorcheck", "recursive", "trylock"};

static u64 mutexes[CASES];

/* Runs `pairs` pairs of case `which`; 0 when every call answered 0. */
static int run_pairs(int which, u64 pairs) {
    u64* mutex = &mutexes[which];
    int failed = 0;
    switch (which) {
    case CASE_RECURSIVE:
        for (u64 i = 0; i < pairs; ++i) {
            failed |= scePthreadMutexLock(mutex);
            failed |= scePthreadMutexLock(mutex);
            failed |= scePthreadMutexUnlock(mutex);
            failed |= scePthreadMutexUnlock(mutex);
        }
        break;
    case CASE_TRYLOCK:
        for (u64 i = 0; i < pairs; ++i) {
            failed |= scePthreadMutexTrylock(mutex);
            failed |= scePthreadMutexUnlock(mutex);
        }
        break;
    default:
        for (u64 i = 0; i < pairs; ++i) {
            failed |= scePthreadMutexLock(mutex);
            failed |= scePthreadMutexUnlock(mutex);
        }
        break;
    }
    return failed;
}

static u64 elapsed_ns(u64 start, u64 end, u64 frequency) {
    const u64 ticks = end - start;
    return ticks / frequency * 1000000000ull + ticks % frequency * 1000000000ull / frequency;
}

/* Appends the decimal digits of `value` at `out`; returns the end. */
static char* put_number(char* out, u64 value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}

static char* put_text(char* out, const char* text) {
    while (*text) *out++ = *text++;
    return out;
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
        CHECK(10, run_pairs(c, WARM_PAIRS) == 0);
        best[c] = ~0ull;
    }
    for (int round = 0; round < ROUNDS; ++round) {
        for (int c = 0; c < CASES; ++c) {
            const u64 start = sceKernelReadTsc();
            const int failed = run_pairs(c, PAIRS);
            const u64 ns = elapsed_ns(start, sceKernelReadTsc(), frequency);
            CHECK(11, failed == 0);
            if (ns < best[c]) best[c] = ns;
        }
    }

    char text[512];
    char* out = text;
    for (int c = 0; c < CASES; ++c) {
        out = put_text(out, "guest-mutex ");
        out = put_text(out, case_names[c]);
        out = put_text(out, " ");
        out = put_number(out, PAIRS);
        out = put_text(out, " ");
        out = put_number(out, best[c]);
        out = put_text(out, "\n");
    }
    CHECK(12, sceKernelWrite(1, text, (u64)(out - text)) == (long long)(out - text));
    for (int c = 0; c < CASES; ++c) CHECK(13, scePthreadMutexDestroy(&mutexes[c]) == 0);
    _exit(0);
}
