/*
 * Checks the process, signal, resource and system-control handlers by calling them directly as
 * host functions, and checks their table rows by resolving import names. Calls that report through
 * the errno run inside WithErrno, which hands back the result and the errno together. Handlers
 * that end the process run in death-test children, where the exit code and the printed text are
 * compared. Recorded signal handlers last for the whole process and the mask for the whole thread,
 * so the signal tests depend on the order of their own calls.
 */
#include "kernel/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>

#include "import_names.h"
#include "result/result.h"

namespace process_test {
namespace {

namespace names = runtime::import_names;

// Turns handlers of differing signatures into one pointer type, so they can sit in a single table
// and be compared with what the resolver returns.
template <typename Fn>
const void* Address(Fn* fn) {
    return reinterpret_cast<const void*>(fn);
}

// The import name of a symbol of the shared name table (looked up at run time: the compile-time
// form does not build under the undefined-behaviour sanitizer of this compiler).
std::string ImportName(std::string_view symbol) {
    const names::Row* row = names::find_symbol(symbol);
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // function that returns a string. The check for null below then keeps a missing row from being
    // dereferenced.
    EXPECT_NE(row, nullptr) << symbol;
    return row != nullptr ? std::string(row->import_name) : std::string();
}

// Runs a minus-one call with the errno cleared; returns {result, errno}.
template <typename Call>
std::pair<int64_t, int32_t> WithErrno(Call call) {
    *runtime_errno() = 0;
    // The call has to finish before the errno is read, hence the separate variable. Clearing the
    // errno beforehand stops a code left by an earlier call from passing as this one's. Widening
    // to 64 bits lets the same helper carry signal's pointer-sized result, which its test casts
    // back.
    const int64_t result = static_cast<int64_t>(call());
    return {result, *runtime_errno()};
}

// Two names that share a handler, such as sigprocmask and _sigprocmask, expect the same address,
// so giving one of them a handler of its own fails here.
TEST(KernelCalls, BindThroughTheNameTable) {
    const struct {
        std::string import_name;
        const void* handler;
    } rows[] = {
        {ImportName("getpagesize"), Address(guest::getpagesize)},
        {ImportName("getpid"), Address(guest::getpid)},
        {ImportName("getargc"), Address(guest::getargc)},
        {ImportName("getargv"), Address(guest::getargv)},
        {ImportName("_exit"), Address(guest::_exit)},
        {ImportName("sceKernelDebugRaiseException"), Address(guest::sceKernelDebugRaiseException)},
        {ImportName("sceKernelDebugRaiseExceptionOnReleaseMode"), Address(guest::sceKernelDebugRaiseException)},
        {ImportName("sigreturn"), Address(guest::sigreturn)},
        {ImportName("__Ux86_64_setcontext"), Address(guest::sigreturn)},
        {ImportName("sceKernelPrintBacktraceWithModuleInfo"), Address(guest::sceKernelPrintBacktraceWithModuleInfo)},
        {ImportName("sceKernelStopUnloadModule"), Address(guest::sceKernelStopUnloadModule)},
        {ImportName("sceKernelGetModuleInfoFromAddr"), Address(guest::sceKernelGetModuleInfoFromAddr)},
        {ImportName("sceKernelMlock"), Address(guest::sceKernelMlock)},
        {ImportName("__elf_phdr_match_addr"), Address(guest::__elf_phdr_match_addr)},
        {ImportName("_is_signal_return"), Address(guest::_is_signal_return)},
        {ImportName("__pthread_cxa_finalize"), Address(guest::__pthread_cxa_finalize)},
        {ImportName("signal"), Address(guest::signal)},
        {ImportName("sigprocmask"), Address(guest::sigprocmask)},
        {ImportName("_sigprocmask"), Address(guest::sigprocmask)},
        {ImportName("sigfillset"), Address(guest::sigfillset)},
        {ImportName("sigemptyset"), Address(guest::sigemptyset)},
        {ImportName("getrusage"), Address(guest::getrusage)},
        {ImportName("sysctl"), Address(guest::sysctl)},
    };
    for (const auto& row : rows) {
        // EXPECT lets the loop carry on, so one run lists every row that is bound wrongly.
        EXPECT_EQ(runtime_kernel_resolve(row.import_name.c_str()), row.handler) << row.import_name;
    }
    // The time rows that were there before are still bound.
    EXPECT_NE(runtime_kernel_resolve(ImportName("sceKernelUsleep").c_str()), nullptr);
}

// The expected numbers are written out because the constants behind them are local to process.cpp.
// Changing one there means changing it here.
TEST(KernelCalls, ProcessFactsAndStubs) {
    EXPECT_EQ(guest::getpagesize(), 16384);
    EXPECT_EQ(guest::getpid(), 1000);
    EXPECT_EQ(guest::getargc(), 1);
    const char* const* argv = guest::getargv();
    ASSERT_NE(argv, nullptr);
    EXPECT_STREQ(argv[0], "eboot.bin");
    EXPECT_EQ(argv[1], nullptr);
    EXPECT_EQ(guest::sceKernelMlock(argv, 4096), 0);
    EXPECT_EQ(guest::__elf_phdr_match_addr(nullptr, 0x1000), 0);
    EXPECT_EQ(guest::_is_signal_return(0x1234), 0);
    guest::__pthread_cxa_finalize(nullptr);

    // The unload stub reports on standard output and the backtrace stub on standard error, so each
    // is captured from its own stream.
    testing::internal::CaptureStdout();
    EXPECT_EQ(guest::sceKernelStopUnloadModule(-3), ORBIS_KERNEL_ERROR_ESRCH);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: sceKernelStopUnloadModule(-3): no such module\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(guest::sceKernelPrintBacktraceWithModuleInfo(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Runtime: guest requested a backtrace (not available)\n");

    // Only its address matters, as a pointer that is not null; the handler never fills it.
    char info[64];
    // The row with flags 3 and a null pointer pins the order of the checks, since both faults are
    // present and EINVAL must win. Flags of 2 is the largest value let through.
    const struct {
        int32_t flags;
        void* info;
        int32_t expected;
    } module_queries[] = {
        {3, info, ORBIS_KERNEL_ERROR_EINVAL}, {3, nullptr, ORBIS_KERNEL_ERROR_EINVAL},
        {0, nullptr, ORBIS_KERNEL_ERROR_EFAULT}, {0, info, ORBIS_KERNEL_ERROR_ESRCH},
        {2, info, ORBIS_KERNEL_ERROR_ESRCH},
    };
    for (const auto& row : module_queries) {
        EXPECT_EQ(guest::sceKernelGetModuleInfoFromAddr(0x400000, row.flags, row.info), row.expected) << row.flags;
    }
}

TEST(KernelCalls, SignalRecordsHandlersForValidNumbersOnly) {
    // 0 and 128 sit just outside the accepted range of 1 to 127.
    for (int32_t number : {0, 128, -1, 1000}) {
        const auto [result, error] = WithErrno([&] { return guest::signal(number, 0x1234); });
        EXPECT_EQ(static_cast<uintptr_t>(result), ~uintptr_t{0}) << number;
        EXPECT_EQ(error, 22) << number;
    }
    testing::internal::CaptureStdout();
    // The four calls depend on their order. Signal 2 starts with nothing recorded, then returns
    // what the previous call stored. Signal 127 has its own slot, and the last call shows that
    // using it did not disturb signal 2.
    EXPECT_EQ(guest::signal(2, 0xABC0), 0u);
    EXPECT_EQ(guest::signal(2, 0xABC0), 0xABC0u);
    EXPECT_EQ(guest::signal(127, 0x10), 0u);
    EXPECT_EQ(guest::signal(2, 0), 0xABC0u);
    const std::string printed = testing::internal::GetCapturedStdout();
    // A position of 0 means that the output begins with this line.
    EXPECT_EQ(printed.find("Runtime: guest signal(2) handler recorded (host signals are not forwarded)\n"), 0u);
    EXPECT_NE(printed.find("Runtime: guest signal(127) handler"), std::string::npos);
}

TEST(KernelCalls, SignalMaskIsPerThreadAndChangesAsAsked) {
    GuestSigset set{};
    ASSERT_EQ(guest::sigemptyset(&set), 0);
    GuestSigset old{{9, 9, 9, 9}};
    // Mode 3 replaces the whole mask, which gives the steps below a known start whatever this
    // thread's mask held before.
    ASSERT_EQ(guest::sigprocmask(3, &set, nullptr), 0);
    // Each expected mask builds on the one before, so the rows cannot be reordered. In the first
    // word, 0x5 with 0x2 blocked gives 0x7, and unblocking 0x4 then leaves 0x3; the final row
    // discards all of that.
    const struct {
        int32_t how;
        GuestSigset set;
        GuestSigset mask_after;
    } steps[] = {
        {1, {{0x5, 0, 0, 0x80000000u}}, {{0x5, 0, 0, 0x80000000u}}},   // block
        {1, {{0x2, 0x1, 0, 0}}, {{0x7, 0x1, 0, 0x80000000u}}},
        {2, {{0x4, 0, 0, 0x80000000u}}, {{0x3, 0x1, 0, 0}}},           // unblock
        {3, {{0, 0, 0x10, 0}}, {{0, 0, 0x10, 0}}},                     // set
    };
    for (const auto& step : steps) {
        ASSERT_EQ(guest::sigprocmask(step.how, &step.set, nullptr), 0) << step.how;
        // A how of 0 would be refused with a real set, so success here also shows that how is not
        // looked at when set is null.
        ASSERT_EQ(guest::sigprocmask(0, nullptr, &old), 0) << "a null set only reads";
        EXPECT_EQ(memcmp(&old, &step.mask_after, sizeof(old)), 0) << step.how;
    }
    // A bad how still hands back the old mask first, then fails without a change.
    GuestSigset before{{1, 1, 1, 1}};
    const auto [result, error] = WithErrno([&] { return guest::sigprocmask(7, &set, &before); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, 22);
    // The last step left only 0x10 in the third word. The buffer began as all ones, so finding
    // 0x10 and 0 shows that the old mask really was copied out.
    EXPECT_EQ(before.bits[2], 0x10u);
    EXPECT_EQ(before.bits[0], 0u);

    // This thread's mask still holds 0x10 at this point, so a mask shared between threads would
    // show up in the new one.
    std::thread([] {
        GuestSigset other{{5, 5, 5, 5}};
        EXPECT_EQ(guest::sigprocmask(1, nullptr, &other), 0);
        const GuestSigset empty{};
        EXPECT_EQ(memcmp(&other, &empty, sizeof(other)), 0) << "a new thread starts with an empty mask";
    }).join();

    // Filling first means the emptying that follows has every bit to clear, so it cannot pass by
    // leaving the words alone.
    ASSERT_EQ(guest::sigfillset(&set), 0);
    for (uint32_t word : set.bits) EXPECT_EQ(word, 0xFFFFFFFFu);
    ASSERT_EQ(guest::sigemptyset(&set), 0);
    for (uint32_t word : set.bits) EXPECT_EQ(word, 0u);
    for (auto call : {guest::sigfillset, guest::sigemptyset}) {
        const auto [r, e] = WithErrno([&] { return call(nullptr); });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(e, 22);
    }
}

TEST(KernelCalls, SysctlAnswersTheProcessorCountPageSizeAndRandomBytes) {
    const int32_t cpus[] = {6, 3};
    const int32_t page[] = {6, 7};
    const int32_t random_mib[] = {1, 37};
    uint32_t value = 0;
    // Larger than needed on purpose, so that the length must visibly come back as 4.
    uint64_t length = 8;
    ASSERT_EQ(guest::sysctl(cpus, 2, &value, &length, nullptr, 0), 0);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(length, 4u);
    // Exactly the size of the value, the smallest length that is accepted.
    length = 4;
    ASSERT_EQ(guest::sysctl(page, 2, &value, &length, nullptr, 0), 0);
    EXPECT_EQ(value, 16384u);
    // With no buffer the size check is skipped, so a length of 0 is not an error here.
    length = 0;
    ASSERT_EQ(guest::sysctl(cpus, 2, nullptr, &length, nullptr, 0), 0) << "length only";
    EXPECT_EQ(length, 4u);

    value = 0xAAAA;
    length = 2;
    // Not const, because std::tie assigns to both names again in the loop further down.
    auto [result, error] = WithErrno([&] { return guest::sysctl(page, 2, &value, &length, nullptr, 0); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, 12);
    EXPECT_EQ(value, 0xAAAAu) << "nothing but the errno changes";
    EXPECT_EQ(length, 2u);

    const uint32_t new_value = 1;
    length = 4;
    // Each row breaks a single requirement and is otherwise acceptable. The length is set to 4
    // beforehand, so no row can fail for a short buffer instead.
    const struct {
        const int32_t* name;
        uint32_t name_length;
        void* old_value;
        uint64_t* old_length;
        const void* new_value;
    } invalid[] = {
        {nullptr, 2, &value, &length, nullptr}, {cpus, 1, &value, &length, nullptr},
        {cpus, 0, &value, &length, nullptr},    {cpus, 2, &value, &length, &new_value},
        {cpus, 2, &value, nullptr, nullptr},    {random_mib, 2, nullptr, &length, nullptr},
        {random_mib, 2, &value, nullptr, nullptr},
    };
    for (const auto& row : invalid) {
        std::tie(result, error) = WithErrno([&] {
            return guest::sysctl(row.name, row.name_length, row.old_value, row.old_length, row.new_value, 4);
        });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, 22);
    }

    // The buffers start as zeros, so a call that wrote nothing would be caught by the last check.
    // Two honest draws of 64 bytes matching by chance is too unlikely to matter.
    unsigned char first[64] = {};
    unsigned char second[64] = {};
    length = sizeof(first);
    ASSERT_EQ(guest::sysctl(random_mib, 2, first, &length, nullptr, 0), 0);
    EXPECT_EQ(length, sizeof(first)) << "left as it was";
    // Reuses length without resetting it, which works only because the random query leaves it
    // alone.
    ASSERT_EQ(guest::sysctl(random_mib, 2, second, &length, nullptr, 0), 0);
    EXPECT_NE(memcmp(first, second, sizeof(first)), 0);
    const unsigned char zero[64] = {};
    EXPECT_NE(memcmp(first, zero, sizeof(first)), 0);
}

TEST(KernelCalls, GetrusageFillsCpuTimesAndZeroesTheRest) {
    const auto [result, error] = WithErrno([] {
        GuestRusage usage;
        return guest::getrusage(-1, &usage);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, 22);
    const auto [null_result, null_error] = WithErrno([] { return guest::getrusage(0, nullptr); });
    EXPECT_EQ(null_result, -1);
    EXPECT_EQ(null_error, 22);

    // Burn 30 ms of processor time on this thread (counted by the thread's own CPU clock, not
    // the wall clock, which a loaded host stretches) so that both scopes have something to report.
    const auto thread_cpu_us = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    };
    const int64_t burn_start = thread_cpu_us();
    // Being volatile, each increment is a real memory access that the compiler may not remove.
    volatile uint64_t spin = 0;
    while (thread_cpu_us() - burn_start < 30000) spin = spin + 1;
    for (int32_t who : {0, 1}) {
        GuestRusage usage;
        // Any unused word the handler failed to clear would read as -1 instead of 0.
        memset(&usage, 0xFF, sizeof(usage));
        ASSERT_EQ(guest::getrusage(who, &usage), 0);
        for (int64_t field : usage.unused) EXPECT_EQ(field, 0);
        for (const GuestTimeval& tv : {usage.utime, usage.stime}) {
            EXPECT_GE(tv.sec, 0);
            EXPECT_GE(tv.usec, 0);
            EXPECT_LT(tv.usec, 1000000);
        }
        const int64_t total_us = (usage.utime.sec + usage.stime.sec) * 1000000 + usage.utime.usec + usage.stime.usec;
        // getrusage returns 0 even when the host times cannot be read, so this is the check that
        // notices times left at zero. Asking for 10 ms out of the 30 ms burned leaves room for
        // coarse accounting.
        EXPECT_GT(total_us, 10000) << who;
    }
}

TEST(KernelCallsDeathTest, EndingCallsLeaveWithTheirCodes) {
    // In this style the child runs the test binary afresh instead of going on from a bare fork,
    // which is the sounder choice in a process that may hold threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Standard output goes to standard error in the child, where the death test can read it; the
    // report's thread section shows that the report follows the line.
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            guest::_exit(7);
        },
        testing::ExitedWithCode(7), "Runtime: guest requested _exit\\(7\\)\nRuntime: guest threads created=");
    // The guest's code 0x1f appears only in the message; the process itself leaves with 23.
    // Flushing before dup2 sends text already buffered to the old standard output, not into the
    // text being matched.
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            guest::sceKernelDebugRaiseException(0x1f, 0xabcdef);
        },
        testing::ExitedWithCode(23),
                "STOP: guest raised debug exception code=0x1f argument=0xabcdef\nRuntime: guest threads created=");
    // This line is written to standard error already, so no redirection is needed. The expected
    // text is a regular expression, hence the escaped plus signs and parentheses.
    EXPECT_EXIT(guest::sigreturn(), testing::ExitedWithCode(23),
                "STOP: guest C\\+\\+ exception unwinding \\(sigreturn/__Ux86_64_setcontext\\) is not supported\n");
    // The first component matches an answered query, so this shows that the second one is checked
    // too.
    const int32_t unknown[] = {6, 5};
    uint32_t value = 0;
    uint64_t length = 4;
    // The anchors demand that this one line is everything the child writes to standard error.
    EXPECT_EXIT(guest::sysctl(unknown, 2, &value, &length, nullptr, 0), testing::ExitedWithCode(21),
                "^STOP: unsupported sysctl mib 6 5\n$");
    // Ten components are passed but only the first eight are printed, so the closing 8 and 9 must
    // be absent.
    const int32_t long_name[] = {9, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EXIT(guest::sysctl(long_name, 10, &value, &length, nullptr, 0), testing::ExitedWithCode(21),
                "^STOP: unsupported sysctl mib 9 1 2 3 4 5 6 7\n$");
}

}  // namespace
} // namespace process_test
