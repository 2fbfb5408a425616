// Every end of the run is over within the end's time limit, with its own exit code, whatever it
// waits for: each kind of end (the window closing, the display closing, an ERROR, a fatal fault, a
// failed assertion, the guest's exit, each quit signal) meets a thread that stopped in a fault
// while it held standard output, or a close hook that waits for a thread that stopped in a fault.
// Each case runs in a process of its own with a short limit.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/assert.h"
#include "fault/fault.h"
#include "libc/core.h"
#include "runtime/exit.h"
#include "shim/ps4gpu.h"

namespace exit_test {
namespace {

using namespace std::chrono_literals;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;
using Matcher = testing::Matcher<const std::string&>;

constexpr auto Limit = 500ms;
constexpr const char* OutOfTime = "Runtime: the end of the run did not finish within 0.5 s; it ends now";

// Faults once another thread has taken the end of the run: the fatal fault's own end then waits
// for that end, here for good.
[[noreturn]] void FaultOnceTheEndIsTaken() {
    while (!runtime_end_taken()) {
        std::this_thread::sleep_for(1ms);
    }
    *static_cast<volatile int*>(nullptr) = 1;
    for (;;) {
    }
}

// Standard output held by a thread that then stops in a fault: every end that writes or flushes
// it waits.
void HoldOutputInAFault() {
    std::atomic<bool> held{false};
    std::thread{[&held] {
        flockfile(stdout);
        held.store(true);
        FaultOnceTheEndIsTaken();
    }}.detach();
    while (!held.load()) {
        std::this_thread::sleep_for(1ms);
    }
}

// A close hook that waits for a thread that stops in a fault (as the blob store's hook waits for
// its writer).
std::thread worker;
void WaitForWorker() {
    worker.join();
}
void HookWaitsForAFault() {
    worker = std::thread{FaultOnceTheEndIsTaken};
    ASSERT_TRUE(runtime_add_close_hook(WaitForWorker));
}

[[noreturn]] void Signal(int number) {
    kill(getpid(), number);
    runtime_end_wait();
}

struct End {
    const char* name;
    void (*run)();
    int code;
    const char* line;  // on standard error, before anything that waits; or null
    bool runs_close_hooks;
};
const End Ends[] = {
    {"window closed",
     [] { Ps4Gpu::EndRun(stdout, "Window: closed by user (close button, Alt+F4 or a system quit request)", 0); }, 0,
     nullptr, true},
    {"display closed", [] { Ps4Gpu::DisplayClosed(); }, 1, "ERROR: the display closed\n", true},
    {"ERROR", [] { fail("a start that cannot go on"); }, 1, "ERROR: a start that cannot go on\n", false},
    {"fatal fault", [] { *static_cast<volatile int*>(nullptr) = 1; }, 3, "Fault: write access to (nil) at ", false},
    {"assertion", [] { assert_fail_debug_msg("an invariant"); }, 23, "Assertion Failed!\nan invariant", false},
    {"guest exit", [] { guest::guest_libc_exit(5); }, 5, nullptr, false},
    {"SIGHUP", [] { Signal(SIGHUP); }, 0, nullptr, true},
    {"SIGINT", [] { Signal(SIGINT); }, 0, nullptr, true},
    {"SIGQUIT", [] { Signal(SIGQUIT); }, 0, nullptr, true},
    {"SIGTERM", [] { Signal(SIGTERM); }, 0, nullptr, true},
};

void StartRun() {
    runtime::install_end(Limit);
    runtime_fault_install();
}

class EndOfRun : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(EndOfRun, EveryEndMeetingAStoppedThreadIsOverInTimeWithItsCode) {
    for (const End& end : Ends) {
        SCOPED_TRACE(end.name);
        const std::string out_of_time = std::string{OutOfTime} + " (exit code " + std::to_string(end.code) + ")";
        const std::string own = end.line != nullptr ? end.line : "";
        EXPECT_EXIT(
            {
                StartRun();
                HoldOutputInAFault();
                end.run();
            },
            testing::ExitedWithCode(end.code), AllOf(HasSubstr(own), HasSubstr(out_of_time)))
            << "standard output held by a stopped thread";
        // Only an orderly end runs the close hooks: the others end as before, in no time.
        EXPECT_EXIT(
            {
                StartRun();
                HookWaitsForAFault();
                end.run();
            },
            testing::ExitedWithCode(end.code),
            AllOf(HasSubstr(own), end.runs_close_hooks ? Matcher{HasSubstr(out_of_time)}
                                                       : Matcher{Not(HasSubstr(OutOfTime))}))
            << "a close hook waiting for a stopped thread";
    }
}

// A fault on the thread that ends the run, in its own close hook, is the fatal fault it is: its
// report and exit code 3, in time.
TEST_F(EndOfRun, AFaultInTheEndsOwnCloseHookIsReportedAsAFatalFault) {
    EXPECT_EXIT(
        {
            StartRun();
            ASSERT_TRUE(runtime_add_close_hook([] { *static_cast<volatile int*>(nullptr) = 1; }));
            Ps4Gpu::EndRun(stdout, "Window: closed by user (close button, Alt+F4 or a system quit request)", 0);
        },
        testing::ExitedWithCode(3), AllOf(HasSubstr("Fault: write access to (nil) at "), Not(HasSubstr(OutOfTime))));
}

// An end that meets nothing stopped is over at once, in order, and says nothing of its time; a
// second end met meanwhile on another thread waits and never mixes its line or code in.
TEST_F(EndOfRun, AnEndThatWaitsForNothingEndsInOrder) {
    EXPECT_EXIT(
        {
            StartRun();
            std::thread{[] {
                while (!runtime_end_taken()) {
                    std::this_thread::sleep_for(1ms);
                }
                fail("a second end");
            }}.detach();
            Ps4Gpu::DisplayClosed();
        },
        testing::ExitedWithCode(1),
        AllOf(HasSubstr("ERROR: the display closed\n"), Not(HasSubstr("a second end")), Not(HasSubstr(OutOfTime))));
}

} // namespace
} // namespace exit_test
