// The guest synchronisation families against their host equivalents, called as guest code calls
// them (handlers resolved by import name, guest calling convention). Prints each figure as the
// median of several repetitions and the ratio that its goal is about.
//
//   bench_guest_sync [repetitions]
//   bench_guest_sync run WORK THREADS PAIRS   one run of one workload and nothing printed, for
//       timing whole processes against each other; WORK is guest-mutex, host-mutex, guest-sema,
//       host-sema, guest-flag, host-flag, guest-shared-mutex or host-shared-mutex.
#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/abi.h"
#include "sync/event_flag.h"
#include "sync/mutex.h"
#include "sync/sema.h"
#include "sync_imports.h"

namespace {

namespace nids = vardenne::nid::sync_imports;

using MutexCall = int32_t(PS4_SYSV_ABI*)(uint64_t*);
using SemaCreate = int32_t(PS4_SYSV_ABI*)(uint32_t*, const char*, uint32_t, int32_t, int32_t, const void*);
using SemaWait = int32_t(PS4_SYSV_ABI*)(uint32_t, int32_t, uint32_t*);
using SemaSignal = int32_t(PS4_SYSV_ABI*)(uint32_t, int32_t);
using FlagCreate = int32_t(PS4_SYSV_ABI*)(uint64_t*, const char*, uint32_t, uint64_t, const void*);
using FlagSet = int32_t(PS4_SYSV_ABI*)(uint64_t, uint64_t);
using FlagPoll = int32_t(PS4_SYSV_ABI*)(uint64_t, uint64_t, uint32_t, uint64_t*);

// The guest's view: every handler through the address its import name binds to.
struct Guest {
    // The default initialisers do the lookups, so constructing one Guest resolves the whole set,
    // or ends the process at the first name that has no handler.
    MutexCall lock = Resolve<MutexCall>(runtime_mutex_resolve, nids::import_name("scePthreadMutexLock"));
    MutexCall unlock = Resolve<MutexCall>(runtime_mutex_resolve, nids::import_name("scePthreadMutexUnlock"));
    SemaCreate sema_create = Resolve<SemaCreate>(runtime_sema_resolve, nids::import_name("sceKernelCreateSema"));
    SemaWait sema_wait = Resolve<SemaWait>(runtime_sema_resolve, nids::import_name("sceKernelWaitSema"));
    SemaSignal sema_signal = Resolve<SemaSignal>(runtime_sema_resolve, nids::import_name("sceKernelSignalSema"));
    FlagCreate flag_create =
        Resolve<FlagCreate>(runtime_event_flag_resolve, nids::import_name("sceKernelCreateEventFlag"));
    FlagSet flag_set = Resolve<FlagSet>(runtime_event_flag_resolve, nids::import_name("sceKernelSetEventFlag"));
    FlagPoll flag_poll = Resolve<FlagPoll>(runtime_event_flag_resolve, nids::import_name("sceKernelPollEventFlag"));

    // The cast from void* is unchecked: Fn has to match the handler's real parameters and calling
    // convention, because a wrong alias above still compiles and only goes wrong at the call.
    template <typename Fn>
    static Fn Resolve(void* (*resolve)(const char*), std::string_view name) {
        // A string_view need not end in a zero byte and the resolver takes a C string, hence the
        // temporary copy, which lives until the call returns. The message below passes an explicit
        // length for the same reason.
        void* address = resolve(std::string(name).c_str());
        if (address == nullptr) {
            std::fprintf(stderr, "no handler for %.*s\n", static_cast<int>(name.size()), name.data());
            std::exit(1);
        }
        return reinterpret_cast<Fn>(address);
    }
};

// The static is built on the first call, which main makes while creating the semaphores, so no
// lookup falls into a timed run. Later calls only fetch the reference, and that small cost is part
// of the guest figures.
const Guest& G() {
    static const Guest guest;
    return guest;
}

// A host event flag as a program without the console's would write it: bits under a mutex.
struct HostFlag {
    // Initialised statically as a default mutex, so main has no setup to do for host_flag, unlike
    // the error-checking host_mutex entries.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    uint64_t bits = 0;
    void Set(uint64_t b) {
        pthread_mutex_lock(&lock);
        bits |= b;
        pthread_mutex_unlock(&lock);
    }
    // Mirrors the guest poll with WaitOr and ClearAll: one matching bit is enough, and a hit
    // clears bits outside the pattern too. With bits 5 and pattern 1 it returns true and leaves 0;
    // with bits 4 and pattern 1 it returns false and leaves 4.
    bool PollClear(uint64_t pattern) {
        pthread_mutex_lock(&lock);
        const bool hit = (bits & pattern) != 0;
        if (hit) bits = 0;
        pthread_mutex_unlock(&lock);
        return hit;
    }
};

// One piece of work per thread: `ops` pairs on its own objects.
using Work = void (*)(size_t thread, size_t ops);

// Sizes the object arrays below, which the workloads index by thread number without a check. The
// largest thread count in PairFigures and the clamp in main must stay within it.
constexpr size_t kMaxThreads = 8;
// Each thread's objects on cache lines of their own, so that threads share nothing.
template <typename T>
struct alignas(128) Own {
    // The alignment also rounds the size up to a multiple of 128, so neighbouring array elements
    // never share a line. The braces zero plain types such as the guest mutex slots.
    T value{};
};
// These slots are never created explicitly, unlike the semaphores and flags: the first lock call
// on each receives a slot holding zero.
Own<uint64_t> guest_mutex[kMaxThreads];
Own<pthread_mutex_t> host_mutex[kMaxThreads];
// Only handles, written by main before any worker starts and merely read afterwards, so packing
// them together causes no cache line traffic between threads.
uint32_t guest_sema[kMaxThreads];
Own<sem_t> host_sema[kMaxThreads];
uint64_t guest_flag[kMaxThreads];
Own<HostFlag> host_flag[kMaxThreads];
uint64_t shared_guest_mutex = 0;
pthread_mutex_t shared_host_mutex;
std::atomic<uint64_t> sink{0};

void GuestMutexPairs(size_t t, size_t ops) {
    uint64_t* slot = &guest_mutex[t].value;
    for (size_t i = 0; i < ops; ++i) {
        G().lock(slot);
        G().unlock(slot);
    }
}
void HostMutexPairs(size_t t, size_t ops) {
    for (size_t i = 0; i < ops; ++i) {
        pthread_mutex_lock(&host_mutex[t].value);
        pthread_mutex_unlock(&host_mutex[t].value);
    }
}
// The signal has to come first: the count goes from 0 to 1 and back to 0, so the wait finds its
// unit at once. Waiting first would block for good, as no other thread signals this semaphore.
void GuestSemaPairs(size_t t, size_t ops) {
    for (size_t i = 0; i < ops; ++i) {
        G().sema_signal(guest_sema[t], 1);
        G().sema_wait(guest_sema[t], 1, nullptr);
    }
}
void HostSemaPairs(size_t t, size_t ops) {
    for (size_t i = 0; i < ops; ++i) {
        sem_post(&host_sema[t].value);
        sem_wait(&host_sema[t].value);
    }
}
void GuestFlagPairs(size_t t, size_t ops) {
    uint64_t observed = 0;
    uint64_t hits = 0;
    for (size_t i = 0; i < ops; ++i) {
        G().flag_set(guest_flag[t], 1);
        // A result of 0 counts as a hit. Clearing on each hit returns the flag to empty, so every
        // pass does the same work. The total reaches sink once per thread, which keeps the shared
        // atomic out of the loop.
        hits += G().flag_poll(guest_flag[t], 1, kEventFlagWaitOr | kEventFlagClearAll, &observed) == 0;
    }
    sink += hits;
}
void HostFlagPairs(size_t t, size_t ops) {
    uint64_t hits = 0;
    for (size_t i = 0; i < ops; ++i) {
        host_flag[t].value.Set(1);
        hits += host_flag[t].value.PollClear(1);
    }
    sink += hits;
}
// The thread index is unused because all threads contend for the same mutex.
void GuestSharedMutex(size_t, size_t ops) {
    for (size_t i = 0; i < ops; ++i) {
        G().lock(&shared_guest_mutex);
        G().unlock(&shared_guest_mutex);
    }
}
void HostSharedMutex(size_t, size_t ops) {
    for (size_t i = 0; i < ops; ++i) {
        pthread_mutex_lock(&shared_host_mutex);
        pthread_mutex_unlock(&shared_host_mutex);
    }
}

// Wall seconds for `threads` threads each doing `ops` pairs, started together.
double Run(Work work, size_t threads, size_t ops) {
    // Workers count themselves in through ready and then spin on go, which keeps thread creation
    // outside the timed interval.
    std::atomic<size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it. The references to the other
        // locals stay valid because Run joins every worker before it returns.
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
            }
            work(t, ops);
        });
    }
    while (ready.load() != threads) {
    }
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    // Joining is inside the interval, so the result is the time until the slowest thread has
    // finished, not an average over threads.
    for (auto& th : pool) th.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes its argument by value so that sorting leaves the caller's order alone. An even count
// yields the upper middle value: of 4 runs, index 2, the third smallest. The vector must not be
// empty, which main ensures by keeping repetitions at 1 or more.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int repetitions = 7;

// Median wall seconds over the repetitions.
double Measure(Work work, size_t threads, size_t ops) {
    std::vector<double> runs;
    Run(work, threads, ops / 4);  // warm-up
    for (int r = 0; r < repetitions; ++r) runs.push_back(Run(work, threads, ops));
    return Median(runs);
}

int within = 0, outside = 0;

// A ratio equal to its goal counts as within. Going over only marks the line and raises the
// counter; the exit status of the program does not change.
void Ratio(const char* what, double ratio, double goal) {
    const bool ok = ratio <= goal;
    (ok ? within : outside)++;
    std::printf("  %-62s ratio %5.2f (goal <= %.1f)%s\n", what, ratio, goal, ok ? "" : "  OVER");
}

void PairFigures(const char* family, Work guest, Work host, size_t ops) {
    const double g = Measure(guest, 1, ops);
    const double h = Measure(host, 1, ops);
    // Seconds become nanoseconds per pair: 0.05 s for 2000000 pairs is 25 ns.
    std::printf("%s pair: guest %.1f ns, host %.1f ns\n", family, g * 1e9 / static_cast<double>(ops),
                h * 1e9 / static_cast<double>(ops));
    Ratio((std::string(family) + " pair, guest / host").c_str(), g / h, 1.5);
    const double one = g;
    // Every thread does the full ops, so total work grows with n and perfect scaling keeps the
    // time flat, a ratio of 1.0. If one thread takes 0.050 s and four take 0.060 s, the ratio is
    // 1.2.
    for (size_t n : {2u, 4u, 8u}) {
        const double guest_n = Measure(guest, n, ops);
        const double host_n = Measure(host, n, ops);
        // The host's own figure shows what this machine gives N threads at the moment: on a
        // loaded machine both grow alike.
        std::printf("  %zu threads on own objects: guest %.3f s, host %.3f s (host %zu / host 1: %.2f; guest / host: %.2f)\n",
                    n, guest_n, host_n, n, host_n / h, guest_n / host_n);
        Ratio((std::string(family) + ", " + std::to_string(n) + " threads / one thread (guest)").c_str(),
              guest_n / one, 1.5);
    }
}

}  // namespace

Work Named(const std::string& name) {
    const struct {
        const char* name;
        Work work;
    } works[] = {
        {"guest-mutex", GuestMutexPairs}, {"host-mutex", HostMutexPairs},
        {"guest-sema", GuestSemaPairs},   {"host-sema", HostSemaPairs},
        {"guest-flag", GuestFlagPairs},   {"host-flag", HostFlagPairs},
        {"guest-shared-mutex", GuestSharedMutex}, {"host-shared-mutex", HostSharedMutex},
    };
    for (const auto& w : works) {
        if (name == w.name) return w.work;
    }
    return nullptr;
}

int main(int argc, char** argv) {
    Work single = nullptr;
    size_t single_threads = 1, single_pairs = 1000000;
    if (argc > 1 && std::string(argv[1]) == "run") {
        single = argc > 2 ? Named(argv[2]) : nullptr;
        // Checked before argv[3] and argv[4] are read; an unknown workload name arrives here as a
        // null pointer as well.
        if (single == nullptr || argc < 5) {
            std::fprintf(stderr, "usage: bench_guest_sync run WORK THREADS PAIRS\n");
            return 2;
        }
        // Bounded by the object arrays: 12 becomes 8, while 0, a negative number or text that atol
        // reads as 0 becomes 1.
        single_threads = std::min<size_t>(kMaxThreads, std::max<long>(1, std::atol(argv[3])));
        single_pairs = std::max<long>(1, std::atol(argv[4]));
    } else if (argc > 1) {
        repetitions = std::max(1, std::atoi(argv[1]));
    }
    // Host mutexes made with this attribute check their owner, so the host figures include that
    // work.
    pthread_mutexattr_t errorcheck;
    pthread_mutexattr_init(&errorcheck);
    pthread_mutexattr_settype(&errorcheck, PTHREAD_MUTEX_ERRORCHECK);
    // All kMaxThreads sets are created whatever the mode, so timing a whole "run" process includes
    // this setup.
    for (size_t t = 0; t < kMaxThreads; ++t) {
        pthread_mutex_init(&host_mutex[t].value, &errorcheck);
        sem_init(&host_sema[t].value, 0, 0);
        if (G().sema_create(&guest_sema[t], "bench", 1, 0, 0x7FFFFFFF, nullptr) != 0 ||
            G().flag_create(&guest_flag[t], "bench", kEventFlagMulti, 0, nullptr) != 0) {
            std::fprintf(stderr, "cannot create the guest objects\n");
            return 1;
        }
    }
    pthread_mutex_init(&shared_host_mutex, &errorcheck);
    std::fflush(stdout);
    if (single != nullptr) {
        // The measured time is dropped and there is no warm-up or median here; the caller times
        // the process.
        Run(single, single_threads, single_pairs);
        return 0;
    }

    std::printf("\nGuest synchronisation against the host, median of %d runs\n", repetitions);
    PairFigures("mutex lock+unlock", GuestMutexPairs, HostMutexPairs, 2000000);
    PairFigures("semaphore signal+wait", GuestSemaPairs, HostSemaPairs, 1000000);
    PairFigures("event flag set+poll", GuestFlagPairs, HostFlagPairs, 1000000);

    // Here the guest is compared with the host under the same contention, not with its own single
    // thread. Each run makes 4 times 250000, or 1000000, pairs in total.
    const double guest_shared = Measure(GuestSharedMutex, 4, 250000);
    const double host_shared = Measure(HostSharedMutex, 4, 250000);
    std::printf("one mutex shared by 4 threads: guest %.3f s, host %.3f s\n", guest_shared, host_shared);
    Ratio("contended mutex, 4 threads, guest / host", guest_shared / host_shared, 1.5);

    // The two counts add up to 13: four ratios for each of the three families and one for the
    // contended mutex.
    std::printf("%d ratios within their goals, %d over\n", within, outside);
    return 0;
}
