// The window's fault handler, which tells a library's fault after the display went away (that end
// met on another thread) from a crash. It runs in the fault handler, where a call to the window
// system could wait for good for a lock the faulting thread holds or for a server that does not
// answer: it decides from what the display's end set, and no X call is made from the fault on (a
// connection asked for then ends the process with code 77 and says so).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fault/fault.h"
#include "runtime/exit.h"
#include "shim/signal_dispatch.h"
#include "shim/window.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace {
std::atomic<bool> faulting{false};
} // namespace

// The program's own XOpenDisplay, in place of Xlib's for every caller: passed on until the fault.
extern "C" Display* XOpenDisplay(const char* name) {
    if (faulting.load()) {
        static constexpr char said[] = "XOpenDisplay called after the fault\n";
        [[maybe_unused]] const auto written = write(STDERR_FILENO, said, sizeof(said) - 1);
        _exit(77);
    }
    using Open = Display* (*)(const char*);
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "XOpenDisplay"));
    return real(name);
}

namespace window_fault_test {
namespace {

using testing::HasSubstr;

// A read through a bad pointer inside the C library.
[[noreturn]] void FaultInLibrary() {
    static const char* volatile bad = reinterpret_cast<const char*>(16);
    faulting.store(true);
    [[maybe_unused]] volatile std::size_t length = std::strlen(bad);
    std::abort();
}

[[noreturn]] void FaultInProgram() {
    faulting.store(true);
    *static_cast<volatile int*>(nullptr) = 1;
    std::abort();
}

struct Case {
    const char* what;
    bool gone;
    void (*fault)();
    int code;
    const char* line;
};

// The run as far as the window, then the fault.
[[noreturn]] void RunToFault(const Case& c) {
    runtime::install_end(std::chrono::seconds{30});
    runtime_fault_install();
    runtime_fault_set_gpu(ps4gpu_handle_fault, nullptr);
    Frontend::WindowSDL window(320, 240, "Fault test");
    if (c.gone) {
        Frontend::MarkDisplayGone();
    }
    c.fault();
    std::abort();
}

TEST(WindowFault, ALibraryFaultEndsAsTheDisplayClosingOnlyWhenItIsKnownGone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Case cases[] = {
        {"display answering, library", false, FaultInLibrary, 3, "Fault: read access to 0x10 at "},
        {"display gone, library", true, FaultInLibrary, 1, "ERROR: the display closed\n"},
        {"display gone, program", true, FaultInProgram, 3, "Fault: write access to (nil) at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(RunToFault(c), testing::ExitedWithCode(c.code), HasSubstr(c.line));
    }
}

} // namespace
} // namespace window_fault_test
