// Every end of the run is over within the end's time limit, with its own exit code, whatever it
// waits for: each kind of end (the window closing, the display closing, an ERROR, a fatal fault, a
// failed assertion, the guest's exit, each quit signal, the stops of the runtime's parts) meets a
// thread that stopped in a fault while it held standard output, or a close hook that waits for a
// thread that stopped in a fault; and each, met while another end is under way, leaves that end
// whole. Each case runs in a process of its own with a short limit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/assert.h"
#include "fault/fault.h"
#include "kernel/process.h"
#include "libc/core.h"
#include "result/result.h"
#include "runtime/exit.h"
#include "services/services.h"
#include "shim/ps4gpu.h"
#include "thread/thread.h"
#include "thread_imports.h"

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

// The guest's pthread_exit on a thread the guest did not create.
void ExitAHostThread() {
    using ExitFn = void (*)(void*);
    constexpr auto name = vardenne::nid::thread_imports::import_name("pthread_exit");
    reinterpret_cast<ExitFn>(runtime_thread_resolve(std::string{name}.c_str()))(nullptr);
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
    {"unsupported system parameter",
     [] {
         int32_t value = 0;
         services::system_param(6, &value);
     },
     21, "STOP: unsupported system parameter 6\n", false},
    {"unsupported system-control name",
     [] {
         const int32_t name[] = {6, 5};
         guest::sysctl(name, 2, nullptr, nullptr, nullptr, 0);
     },
     21, "STOP: unsupported sysctl mib 6 5\n", false},
    {"pthread_exit on a host thread", ExitAHostThread, 21, "STOP: pthread_exit on host-owned/main thread\n", false},
    {"unmapped host error", [] { runtime_kernel_code_from_pthread(-1, PthreadErrorFamily::Mutex); }, 21,
     "STOP: unmapped host pthread error -1\n", false},
    {"stack protector", [] { guest::stack_fail(); }, 22, "STOP: guest stack protector detected corruption\n", false},
    {"unwinding", [] { guest::sigreturn(); }, 23, "STOP: guest C++ exception unwinding", false},
    {"uncaught exception", [] { std::thread{[] { throw std::runtime_error{"a lost exception"}; }}.join(); }, 21,
     "STOP: unhandled host C++ exception: a lost exception\n", false},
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

// The end's time is the time the process runs: a run stopped (SIGSTOP, Ctrl+Z) while it ends, for
// longer than the limit, finishes its end once it goes on, in order and with its code.
TEST_F(EndOfRun, TheTimeARunWasStoppedDoesNotCountAgainstItsEnd) {
    EXPECT_EXIT(
        {
            StartRun();
            ASSERT_TRUE(runtime_add_close_hook([] {
                // Stopped for three times the limit, then a little more to do once it goes on.
                const pid_t run = getpid();
                const pid_t stopper = fork();
                if (stopper == 0) {
                    kill(run, SIGSTOP);
                    usleep(1500 * 1000);
                    kill(run, SIGCONT);
                    _exit(0);
                }
                waitpid(stopper, nullptr, 0);
                std::this_thread::sleep_for(200ms);
                std::fputs("the close hook finished\n", stderr);
            }));
            Ps4Gpu::EndRun(stdout, "Window: closed by user (close button, Alt+F4 or a system quit request)", 0);
        },
        testing::ExitedWithCode(0), AllOf(HasSubstr("the close hook finished\n"), Not(HasSubstr(OutOfTime))));
}

// An end that meets nothing stopped is over at once, in order, and says nothing of its time; every
// kind of end met meanwhile on another thread waits and never mixes its line or code in (the close
// hook gives it the time to try).
TEST_F(EndOfRun, AnEndThatWaitsForNothingEndsInOrder) {
    static const End* second = nullptr;
    const std::string first_line = "ERROR: the display closed\n";
    for (const End& end : Ends) {
        SCOPED_TRACE(end.name);
        second = &end;
        const Matcher second_line_absent =
            end.line != nullptr && end.line != first_line ? Matcher{Not(HasSubstr(end.line))} : Matcher{testing::_};
        EXPECT_EXIT(
            {
                StartRun();
                std::thread{[] {
                    while (!runtime_end_taken()) {
                        std::this_thread::sleep_for(1ms);
                    }
                    second->run();
                }}.detach();
                ASSERT_TRUE(runtime_add_close_hook([] { std::this_thread::sleep_for(100ms); }));
                Ps4Gpu::DisplayClosed();
            },
            testing::ExitedWithCode(1),
            AllOf(HasSubstr(first_line), Not(HasSubstr(OutOfTime)), second_line_absent));
    }
}

} // namespace
} // namespace exit_test
