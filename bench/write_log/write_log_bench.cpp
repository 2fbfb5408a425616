// Prints nanoseconds per call of Ps4WriteLog::Note: with the log off (mode 0) against an empty
// call that cannot be inlined, and recording (mode 1) on 1 thread and on 8 threads at once. The
// mode is read once per process, so the program runs itself once per mode.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "shim/ps4_write_log.h"
#include "../run_per_setting.h"

namespace {

constexpr int kCalls = 4'000'000;

__attribute__((noinline)) void EmptyCall(u64 address, const void* data, u64 size,
                                         Ps4WriteLog::Source source) {
    asm volatile("" ::"r"(address), "r"(data), "r"(size), "r"(source) : "memory");
}

template <typename F>
double NsPerCall(int threads, F&& call) {
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const u64 value = 0x1234;
            while (!go.load()) {
            }
            for (int i = 0; i < kCalls; ++i) {
                call(0x2000000000ull + static_cast<u64>(t) * 0x100000 + static_cast<u64>(i % 4096) * 8,
                     &value, 8, Ps4WriteLog::Source::Backing);
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& worker : workers) {
        worker.join();
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / kCalls; // per call on each thread
}

int Child() {
    if (Ps4WriteLog::Mode() == 0) {
        const double empty = NsPerCall(1, EmptyCall);
        const double note = NsPerCall(1, Ps4WriteLog::Note);
        std::printf("mode 0: Note %.2f ns per call, empty call %.2f ns\n", note, empty);
        return 0;
    }
    const double one = NsPerCall(1, Ps4WriteLog::Note);
    const double eight = NsPerCall(8, Ps4WriteLog::Note);
    std::printf("mode 1: Note %.2f ns per call on 1 thread, %.2f ns on each of 8 threads (%.2fx)\n",
                one, eight, eight / one);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return bench::RunPerSetting(argc, argv, "VARDENNE_WRITE_LOG", {"0", "1"}, Child);
}
