// Uncontended guest mutexes as a guest program pays for them, against a host program doing the
// same pairs on host mutexes, measured in one run on the same machine. The guest program times
// itself with the guest clock (each case's fastest of five rounds of ten million pairs); the host
// loops run here, five rounds before the guest program and five after it, and keep their fastest.
//
// The host side runs with a second, idle thread, as every game and the runtime itself do: the
// C library takes its mutexes without a locked instruction while a process has a single thread,
// which no process with threads can, so a single-threaded host figure (printed too, measured
// before the thread starts) is about half of what the same calls cost once a thread exists.
//
//   bench_guest_mutex
//
// Prints nanoseconds per pair for both sides, their ratio and the ratio's goal: 1.5 for the
// default and error-checking mutexes and the try lock, 2 for the recursive mutex taken twice.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "runtime/tests/run_runtime.h"

// The host program's pairs: the same loop as the guest's, on host mutexes of the case's type.
// The calls go out of line through the C library as the guest's go through its import slots.
#define PAIRS_MUTEX pthread_mutex_t
#define PAIRS_LOCK pthread_mutex_lock
#define PAIRS_TRYLOCK pthread_mutex_trylock
#define PAIRS_UNLOCK pthread_mutex_unlock
#include "mutex_pairs.h"

namespace {

constexpr uint64_t kPairs = PAIRS_COUNT;
constexpr int kRounds = PAIRS_ROUNDS;

struct CaseInfo {
    const char* host_side;
    double goal;
};
constexpr CaseInfo kCaseInfo[CASES] = {
    {"error-checking", 1.5},
    {"error-checking", 1.5},
    {"recursive, taken twice", 2.0},
    {"error-checking, try lock", 1.5},
};

struct HostMutexes {
    pthread_mutex_t mutexes[CASES];
    HostMutexes() {
        for (int c = 0; c < CASES; ++c) {
            pthread_mutexattr_t attr;
            pthread_mutexattr_init(&attr);
            pthread_mutexattr_settype(&attr, c == CASE_RECURSIVE ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
            pthread_mutex_init(&mutexes[c], &attr);
            pthread_mutexattr_destroy(&attr);
        }
    }
    ~HostMutexes() {
        for (auto& m : mutexes) pthread_mutex_destroy(&m);
    }
};

// Runs the host rounds, lowering each case's best nanoseconds; false when a call failed.
bool HostRounds(HostMutexes& host, uint64_t (&best)[CASES]) {
    for (int round = 0; round < kRounds; ++round) {
        for (int c = 0; c < CASES; ++c) {
            const auto start = std::chrono::steady_clock::now();
            if (run_pairs(c, &host.mutexes[c], kPairs) != 0) return false;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
            best[c] = std::min(best[c], static_cast<uint64_t>(ns.count()));
        }
    }
    return true;
}

// Reads the guest program's "guest-mutex CASE PAIRS NANOSECONDS" lines; false when one is missing.
bool ParseGuest(const std::string& out, uint64_t (&ns)[CASES]) {
    bool found[CASES] = {};
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string tag, name;
        uint64_t pairs = 0, total = 0;
        if (!(words >> tag >> name >> pairs >> total) || tag != "guest-mutex" || pairs != kPairs) continue;
        for (int c = 0; c < CASES; ++c) {
            if (name == case_names[c]) {
                ns[c] = total;
                found[c] = true;
            }
        }
    }
    return std::all_of(std::begin(found), std::end(found), [](bool f) { return f; });
}

// A thread that only waits until the process ends.
void* Idle(void*) {
    for (;;) pause();
}

}  // namespace

int main() {
    HostMutexes host;
    uint64_t single_ns[CASES], host_ns[CASES];
    std::fill(std::begin(single_ns), std::end(single_ns), UINT64_MAX);
    std::fill(std::begin(host_ns), std::end(host_ns), UINT64_MAX);
    pthread_t idle;
    if (!HostRounds(host, single_ns) || pthread_create(&idle, nullptr, Idle, nullptr) != 0 ||
        !HostRounds(host, host_ns)) {
        std::fprintf(stderr, "a host mutex call failed\n");
        return 1;
    }

    const std::string user = runtime::test::scratch_dir() + "/user";
    const runtime::test::RunResult guest =
        runtime::test::run_runtime({GUEST_MUTEX_BOOT, "--cpu-only", "--user", user});
    std::filesystem::remove_all(runtime::test::scratch_dir());
    uint64_t guest_ns[CASES] = {};
    if (guest.exit_code != 0 || !ParseGuest(guest.out, guest_ns)) {
        std::fprintf(stderr, "the guest program failed (exit %d, signal %d)\n%s%s", guest.exit_code, guest.signal,
                     guest.out.c_str(), guest.err.c_str());
        return 1;
    }

    if (!HostRounds(host, host_ns)) {
        std::fprintf(stderr, "a host mutex call failed\n");
        return 1;
    }

    std::printf("uncontended pairs, best of %d rounds of %llu pairs (ns per pair)\n", kRounds,
                static_cast<unsigned long long>(kPairs));
    std::printf("%-11s %8s %8s %7s %6s %9s  %s\n", "case", "guest", "host", "ratio", "goal", "1-thread", "host mutex");
    bool within = true;
    for (int c = 0; c < CASES; ++c) {
        const double g = static_cast<double>(guest_ns[c]) / kPairs;
        const double h = static_cast<double>(host_ns[c]) / kPairs;
        const double ratio = g / h;
        within = within && ratio <= kCaseInfo[c].goal;
        std::printf("%-11s %8.2f %8.2f %7.2f %6.1f %9.2f  %s%s\n", case_names[c], g, h, ratio, kCaseInfo[c].goal,
                    static_cast<double>(single_ns[c]) / kPairs, kCaseInfo[c].host_side,
                    ratio <= kCaseInfo[c].goal ? "" : "  (over the goal)");
    }
    std::printf("%s\n", within ? "every ratio within its goal" : "a ratio is over its goal");
    return 0;
}
