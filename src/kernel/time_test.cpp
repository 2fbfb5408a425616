/*
 * Checks the guest's clocks, sleeps, time of day and zone against the host's own clock and C
 * library, then checks how import names bind to handlers. Errno is set to 0 before the calls whose
 * effect on it matters, so that a stale 22 cannot pass for a new one. The count of zero-length
 * sleeps is read out of the printed thread report and compared with a baseline. The zone test
 * changes the process-wide TZ variable and has to put it back.
 */
#include "kernel/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "result/result.h"
#include "thread/keys.h"
#include "thread/thread.h"

namespace time_test {
namespace {

// Parses the count from the report text; 12 is the length of "zero sleeps=". A missing key gives
// all ones, and adding 2 to that wraps to 1, so the comparisons against the baseline fail instead
// of passing by accident.
unsigned long long ZeroSleeps() {
    testing::internal::CaptureStdout();
    runtime_thread_report();
    const std::string report = testing::internal::GetCapturedStdout();
    const size_t at = report.find("zero sleeps=");
    return at == std::string::npos ? ~0ull : std::stoull(report.substr(at + 12));
}

TEST(KernelTime, TimeStampCounterCountsNanosecondsSinceStart) {
    EXPECT_EQ(guest::sceKernelGetTscFrequency(), 1000000000u);
    // The host's clock brackets both counter reads, however long this thread is held up.
    const auto host_start = std::chrono::steady_clock::now();
    const uint64_t first = guest::sceKernelReadTsc();
    EXPECT_LT(first, 600ull * 1000000000ull) << "nanoseconds since this process started";
    guest::sceKernelUsleep(20000);
    const uint64_t second = runtime_read_tsc();
    const auto host_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - host_start).count();
    EXPECT_GE(second - first, 20000000u);
    EXPECT_LE(second - first, static_cast<uint64_t>(host_ns) + 1000000u);
    // Process time divides the nanosecond part toward zero, so when that part is negative it can
    // stand one microsecond above the counter's own floor.
    const uint64_t us = guest::sceKernelGetProcessTime();
    EXPECT_GE(us, second / 1000);
    // For example, a one-second difference with a nanosecond part of -500 is 999999500 on the
    // counter, which floors to 999999 us, while process time gives 1000000 + (-500 / 1000) =
    // 1000000.
    EXPECT_LE(us, runtime_process_time_counter() / 1000 + 1);
}

TEST(KernelTime, ClockIdsMapOrFail) {
    GuestTimespec ts{-1, -1};
    for (uint32_t id : {1u, 3u, 6u, 20u, 1000u}) {
        *runtime_errno() = 0;
        EXPECT_EQ(guest::clock_gettime(id, &ts), -1) << id;
        EXPECT_EQ(*runtime_errno(), 22);
        *runtime_errno() = 0;
        EXPECT_EQ(guest::sceKernelClockGettime(id, &ts), ORBIS_KERNEL_ERROR_EINVAL) << id;
        EXPECT_EQ(*runtime_errno(), 0) << "the kernel form leaves errno alone";
    }
    EXPECT_EQ(ts.sec, -1) << "nothing is written on failure";
    EXPECT_EQ(guest::sceKernelClockGettime(0, nullptr), ORBIS_KERNEL_ERROR_EINVAL);

    // Together with the failing 1, 3 and 6 this covers the ids from 0 to 19; 20 is the first one
    // past them.
    for (uint32_t id : {0u, 2u, 4u, 5u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u}) {
        ASSERT_EQ(guest::sceKernelClockGettime(id, &ts), ORBIS_OK) << id;
        EXPECT_GE(ts.nsec, 0);
        EXPECT_LT(ts.nsec, 1000000000);
    }
    ASSERT_EQ(guest::clock_gettime(0, &ts), 0);
    EXPECT_NEAR(static_cast<double>(ts.sec), static_cast<double>(::time(nullptr)), 2.0);
    // One read could land on a zero nanosecond part by chance; five in a row make that
    // implausible.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(guest::clock_gettime(13, &ts), 0);
        EXPECT_EQ(ts.nsec, 0) << "the coarse clock reports whole seconds";
    }

    *runtime_errno() = 0;
    EXPECT_EQ(guest::clock_getres(6, &ts), -1);
    EXPECT_EQ(*runtime_errno(), 22);
    EXPECT_EQ(guest::clock_getres(4, nullptr), 0);
    ASSERT_EQ(guest::clock_getres(4, &ts), 0);
    EXPECT_GT(ts.sec * 1000000000 + ts.nsec, 0);
}

TEST(KernelTime, SleepsValidateAndCountZeroLengthRequests) {
    GuestTimespec remainder{5, 5};
    // The nanosecond part must stay below one full second, so 1000000000 is the smallest value
    // that is too large.
    const GuestTimespec too_many_ns{0, 1000000000};
    const GuestTimespec negative{-1, 0};
    *runtime_errno() = 0;
    EXPECT_EQ(guest::nanosleep(&too_many_ns, &remainder), -1);
    EXPECT_EQ(*runtime_errno(), 22);
    EXPECT_EQ(guest::nanosleep(&negative, nullptr), -1);
    EXPECT_EQ(guest::nanosleep(nullptr, nullptr), -1);
    *runtime_errno() = 0;
    EXPECT_EQ(guest::sceKernelNanosleep(&too_many_ns, nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    // This kernel form sets errno as well as returning the code, unlike sceKernelClockGettime.
    EXPECT_EQ(*runtime_errno(), 22);

    const unsigned long long before = ZeroSleeps();
    const GuestTimespec zero{0, 0};
    EXPECT_EQ(guest::nanosleep(&zero, &remainder), 0);
    EXPECT_EQ(remainder.sec, 0);
    EXPECT_EQ(remainder.nsec, 0);
    EXPECT_EQ(guest::sceKernelUsleep(0), 0);
    EXPECT_EQ(ZeroSleeps(), before + 2);

    const auto start = std::chrono::steady_clock::now();
    const GuestTimespec short_sleep{0, 3000000};
    EXPECT_EQ(guest::sceKernelNanosleep(&short_sleep, nullptr), ORBIS_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3)) << "never cut short";
    EXPECT_EQ(ZeroSleeps(), before + 2);
}

TEST(KernelTime, SleepOfOneSecond) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(guest::sleep(1), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(KernelTime, TimeOfDayAndZoneFollowTheHostRules) {
    const char* old = getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    struct Case {
        const char* tz;
        int32_t minuteswest;
    } cases[] = {{"UTC", 0}, {"XXX-1", -60}, {"XXX-5:30", -330}, {"YYY+8", 480}};
    // POSIX zone strings count hours west of UTC as positive: XXX-5:30 is 5 h 30 min east, giving
    // -(5 * 60 + 30) = -330, and YYY+8 gives 8 * 60 = 480.
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        GuestTimezone tz{7, 7};
        ASSERT_EQ(guest::sceKernelGettimezone(&tz), ORBIS_OK);
        EXPECT_EQ(tz.minuteswest, c.minuteswest) << c.tz;
        EXPECT_EQ(tz.dsttime, 0);
        GuestTimezone tz2{7, 7};
        GuestTimeval tv{};
        ASSERT_EQ(guest::gettimeofday(&tv, &tz2), 0);
        EXPECT_EQ(tz2.minuteswest, c.minuteswest);
        EXPECT_NEAR(static_cast<double>(tv.sec), static_cast<double>(::time(nullptr)), 2.0);
        EXPECT_LT(tv.usec, 1000000);
    }
    // A variable that was absent is removed again rather than set, so later tests in the process
    // see the same environment.
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();

    EXPECT_EQ(guest::sceKernelGettimezone(nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(guest::sceKernelGettimeofday(nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    // Both pointers are optional in this form, while the kernel form above rejects null.
    EXPECT_EQ(guest::gettimeofday(nullptr, nullptr), 0);
    int64_t stored = 0;
    const int64_t now = guest::time(&stored);
    EXPECT_EQ(stored, now);
}

TEST(KernelTable, BindsByImportName) {
    EXPECT_EQ(runtime_kernel_resolve("1jfXLRVzisc#libkernel"), reinterpret_cast<void*>(&guest::sceKernelUsleep));
    EXPECT_EQ(runtime_kernel_resolve("1jfXLRVzisc#libScePosix"), reinterpret_cast<void*>(&guest::sceKernelUsleep));
    EXPECT_EQ(runtime_kernel_resolve("lLMT9vJAck0#libkernel"), reinterpret_cast<void*>(&guest::clock_gettime));
    // The library after the # is part of the key: the same symbol binds under libkernel and
    // libScePosix but not under libc.
    EXPECT_EQ(runtime_kernel_resolve("1jfXLRVzisc#libc"), nullptr);
    EXPECT_EQ(runtime_time_resolve("n88vx3C5nW8#libkernel"), reinterpret_cast<void*>(&guest::gettimeofday));
    // The two tables are separate, so this kernel-table name finds nothing in the time table.
    EXPECT_EQ(runtime_time_resolve("1jfXLRVzisc#libkernel"), nullptr);
    EXPECT_EQ(runtime_kernel_resolve("6XG4B33N09g#libkernel"), reinterpret_cast<void*>(&guest::sched_yield));
}

}  // namespace
} // namespace time_test
