// Prints, for 600 vblanks at 60 and at 240 Hz with no presenter, the mean, standard deviation and
// p99 of the intervals between vblank events, against a plain loop sleeping to absolute
// deadlines of the same period in the same run; then flips per second with a 30 FPS limit and
// without. The pacing reads its settings once per process, so each case runs in a child process
// of this program with its environment.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/video_out.h"

namespace {

using namespace Libraries::VideoOut;
using Clock = std::chrono::steady_clock;

// Each case gathers one more timestamp than this, because N intervals need N + 1 points in time.
constexpr int Vblanks = 600;

struct Figures {
    double mean, stddev, p99;
};

// Takes the vector by value because sorting reorders it, and needs at least one value. The p99 is
// read at index size * 99 / 100 of the sorted values: with 600 intervals that is index 594, the
// 595th smallest.
Figures Summarise(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double sum = 0.0, squares = 0.0;
    for (const double v : ms) {
        sum += v;
        squares += v * v;
    }
    const double n = static_cast<double>(ms.size());
    const double mean = sum / n;
    // Rounding can push the variance slightly below zero when all intervals are nearly equal; the
    // clamp keeps sqrt from returning NaN.
    return {mean, std::sqrt(std::max(0.0, squares / n - mean * mean)),
            ms[std::min(ms.size() * 99 / 100, ms.size() - 1)]};
}

std::vector<double> Intervals(const std::vector<Clock::time_point>& times) {
    std::vector<double> ms;
    for (std::size_t i = 1; i < times.size(); ++i) {
        ms.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
    return ms;
}

void MeasureVblanks(int hz) {
    ResetDriver(1920, 1080);
    const s64 eq = Libraries::Kernel::posix_kqueue();
    sceVideoOutAddVblankEvent(eq, 1, nullptr);
    std::vector<Clock::time_point> times;
    Libraries::Kernel::OrbisKernelEvent ev{};
    int out = 0;
    const u32 second = 1'000'000;
    // Runs until there are 601 timestamps. A wait that returns an error, a timeout included, adds
    // nothing and is tried again, so a missed event shows up as one longer interval.
    while (static_cast<int>(times.size()) <= Vblanks) {
        if (Libraries::Kernel::sceKernelWaitEqueue(eq, &ev, 1, &out, &second) == 0) {
            times.push_back(Clock::now());
        }
    }
    // The driver is gone before the plain loop starts, so the two measurements do not disturb each
    // other.
    DestroyDriver();

    // The plain loop: absolute deadlines of the same period.
    std::vector<Clock::time_point> plain;
    // Integer division drops the fraction: 16,666,666 ns at 60 Hz and 4,166,666 ns at 240 Hz.
    const long period = 1'000'000'000L / hz;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i <= Vblanks; ++i) {
        // The next deadline is counted from the previous deadline and not from the current time,
        // so a late wake-up does not shift the ones after it. The carry below keeps tv_nsec under
        // one second, which clock_nanosleep requires.
        next.tv_nsec += period;
        while (next.tv_nsec >= 1'000'000'000L) {
            next.tv_nsec -= 1'000'000'000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        plain.push_back(Clock::now());
    }
    const Figures v = Summarise(Intervals(times));
    const Figures p = Summarise(Intervals(plain));
    std::printf("%3d Hz vblank events: mean %.3f ms, stddev %.3f ms, p99 %.3f ms\n", hz, v.mean,
                v.stddev, v.p99);
    std::printf("%3d Hz plain loop:    mean %.3f ms, stddev %.3f ms, p99 %.3f ms\n", hz, p.mean,
                p.stddev, p.p99);
    std::printf("%3d Hz ratios (vblank / plain): stddev %.2f, p99 %.2f\n", hz,
                p.stddev > 0 ? v.stddev / p.stddev : 0.0, v.p99 / p.p99);
}

void MeasureFlips(const char* what) {
    ResetDriver(1920, 1080);
    sceVideoOutOpen(0, 0, 0, nullptr);
    const auto start = Clock::now();
    s64 arg = 0;
    while (Clock::now() - start < std::chrono::seconds{3}) {
        // Submits only while fewer than two flips are pending and otherwise backs off for 200
        // microseconds, so the loop keeps the queue fed without spinning.
        if (sceVideoOutIsFlipPending(1) < 2) {
            sceVideoOutSubmitFlip(1, -1, 1, arg++);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds{200});
        }
    }
    FlipStatus status{};
    sceVideoOutGetFlipStatus(1, &status);
    // Divides by the time that really passed, since the last turn of the loop can run past the
    // three seconds.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("flips per second %s: %.1f\n", what, static_cast<double>(status.count) / seconds);
    DestroyDriver();
}

// The environment string goes in front of the command as a shell assignment, so it holds for that
// child alone. Returns the raw status of std::system, of which callers only test whether it is
// zero.
int RunChild(const std::string& environment, const char* mode) {
    char self[4096] = {};
    // readlink writes no terminator; the zeroed array and the byte held back supply it.
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return 1;
    }
    const std::string command = environment + " '" + self + "' " + mode;
    return std::system(command.c_str());
}

} // namespace

int main(int argc, char** argv) {
    // The child modes read a variable that RunChild sets, so it has to be set as well when a mode
    // is started by hand.
    if (argc > 1 && std::strcmp(argv[1], "--vblanks") == 0) {
        MeasureVblanks(std::atoi(std::getenv("VARDENNE_VBLANK_HZ")));
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--flips") == 0) {
        // Only the first character decides: "0" means no limit, while "30" starts with a 3.
        MeasureFlips(std::getenv("VARDENNE_FPS_LIMIT")[0] == '0' ? "without a limit"
                                                                 : "with a 30 FPS limit");
        return 0;
    }
    int failures = 0;
    for (const char* hz : {"60", "240"}) {
        // Each failed child adds one, so the exit code is the number of failed cases, 0 to 4.
        failures += RunChild(std::string{"VARDENNE_VBLANK_HZ="} + hz, "--vblanks") != 0;
    }
    failures += RunChild("VARDENNE_FPS_LIMIT=30", "--flips") != 0;
    failures += RunChild("VARDENNE_FPS_LIMIT=0", "--flips") != 0;
    return failures;
}
