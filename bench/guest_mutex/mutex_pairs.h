/* The measured loop of bench_guest_mutex, compiled into the guest program and the host program
 * alike so that both sides run the same code. The includer defines PAIRS_MUTEX (its mutex type)
 * and PAIRS_LOCK, PAIRS_TRYLOCK and PAIRS_UNLOCK (its calls, each answering 0 on success). */
#ifndef MUTEX_PAIRS_H
#define MUTEX_PAIRS_H

#define PAIRS_COUNT 10000000ull
#define PAIRS_ROUNDS 5

/* "default": the default mutex; "errorcheck": an error-checking one; "recursive": a recursive one
 * taken twice and released twice per pair; "trylock": the default mutex taken with a try lock. */
enum { CASE_DEFAULT, CASE_ERRORCHECK, CASE_RECURSIVE, CASE_TRYLOCK, CASES };
static const char* const case_names[CASES] = {"default", "errorcheck", "recursive", "trylock"};

/* Runs `pairs` pairs of case `which` on `mutex`; 0 when every call answered 0. */
static int run_pairs(int which, PAIRS_MUTEX* mutex, unsigned long long pairs) {
    int failed = 0;
    switch (which) {
    case CASE_RECURSIVE:
        for (unsigned long long i = 0; i < pairs; ++i) {
            failed |= PAIRS_LOCK(mutex);
            failed |= PAIRS_LOCK(mutex);
            failed |= PAIRS_UNLOCK(mutex);
            failed |= PAIRS_UNLOCK(mutex);
        }
        break;
    case CASE_TRYLOCK:
        for (unsigned long long i = 0; i < pairs; ++i) {
            failed |= PAIRS_TRYLOCK(mutex);
            failed |= PAIRS_UNLOCK(mutex);
        }
        break;
    default:
        for (unsigned long long i = 0; i < pairs; ++i) {
            failed |= PAIRS_LOCK(mutex);
            failed |= PAIRS_UNLOCK(mutex);
        }
        break;
    }
    return failed;
}

#endif
