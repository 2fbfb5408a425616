// Prints what the GPU log file costs the threads that log: nanoseconds per posix_kevent call (a
// call a game makes many times a frame, which logs an info line) in a loop on 1 and on 4 threads,
// first without the log file (the terminal takes warnings only, so the line is not even
// formatted), then with it (every info line goes to the file), and the difference in percent.
//
// Usage: bench_gpu_log [rounds] (default 5; the median round of each figure is printed). The log
// file is made in a fresh folder under /tmp, on the disk as a player's user folder is.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "core/libraries/kernel/equeue.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Libraries::Kernel;

// Per thread and round: 100,000 lines of about 110 bytes on each of 4 threads stay well below
// the 32 MiB after which the file takes warnings only.
constexpr int CallsPerThread = 50'000;

// Nanoseconds per call on each thread, all threads calling at once.
double NsPerCall(int threads, s32 queue) {
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            ready.fetch_add(1);
            while (!go.load()) {
            }
            for (int i = 0; i < CallsPerThread; ++i) {
                if (posix_kevent(queue, nullptr, 0, nullptr, 0, nullptr) != 0) {
                    std::fprintf(stderr, "posix_kevent failed\n");
                    std::exit(1);
                }
            }
        });
    }
    while (ready.load() != threads) {
    }
    const auto start = Clock::now();
    go = true;
    for (auto& worker : workers) {
        worker.join();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / CallsPerThread;
}

struct Figures {
    double one = 0;  // ns per call on 1 thread
    double four = 0; // on each of 4 threads
};

Figures Median(std::vector<Figures> rounds) {
    const auto median = [&rounds](double Figures::*member) {
        std::vector<double> values;
        for (const Figures& f : rounds) {
            values.push_back(f.*member);
        }
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    return {median(&Figures::one), median(&Figures::four)};
}

Figures Measure(int rounds, s32 queue, const std::filesystem::path* log_file) {
    std::vector<Figures> all;
    for (int round = 0; round < rounds; ++round) {
        // A new file each round (OpenFile replaces it), so that none reaches the detail limit.
        if (log_file != nullptr && !Common::Log::OpenFile(log_file->string())) {
            std::fprintf(stderr, "cannot make %s\n", log_file->c_str());
            std::exit(1);
        }
        all.push_back({NsPerCall(1, queue), NsPerCall(4, queue)});
    }
    return Median(std::move(all));
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    unsetenv("VARDENNE_GPU_LOG"); // the terminal takes warnings and worse, as a player's does
    char pattern[] = "/tmp/vardenne_gpu_log_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::filesystem::path folder = pattern;
    const std::filesystem::path log_file = folder / "gpu.log";
    const s32 queue = posix_kqueue();

    const Figures without = Measure(rounds, queue, nullptr);
    const Figures with = Measure(rounds, queue, &log_file);
    const auto bytes = std::filesystem::file_size(log_file);
    std::filesystem::remove_all(folder);

    std::printf("posix_kevent with an info line, median of %d rounds of %d calls per thread\n",
                rounds, CallsPerThread);
    std::printf("  without the log file: %8.1f ns per call on 1 thread, %8.1f ns on each of 4\n",
                without.one, without.four);
    std::printf("  with the log file:    %8.1f ns per call on 1 thread, %8.1f ns on each of 4 "
                "(%.1f MiB in the last round's file)\n",
                with.one, with.four, static_cast<double>(bytes) / (1 << 20));
    std::printf("  cost of the log file: %+.0f%% on 1 thread, %+.0f%% on 4 threads\n",
                (with.one / without.one - 1) * 100, (with.four / without.four - 1) * 100);
    return 0;
}
