#include "runtime/exit.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include "compat/compat.h"
#include "runtime/end_host.h"
#include "runtime/report.h"

namespace {

std::atomic<bool> end_taken{false};
std::atomic<int> end_code{1};
thread_local bool ends_run = false;
std::atomic<int64_t> end_limit_ms{std::chrono::milliseconds{runtime::EndLimit}.count()};

std::mutex close_hooks_mutex;
std::array<void (*)(), 8> close_hooks{};
std::size_t num_close_hooks = 0;

// The watch's end: the end of the run outlasted its time.
void EndOutOfTime() {
    const int code = end_code.load();
    static char line[160];
    std::snprintf(line, sizeof(line),
                  "Runtime: the end of the run did not finish within %g s; it ends now (exit code %d)\n",
                  static_cast<double>(end_limit_ms.load()) / 1000.0, code);
    runtime::end_host::exit_now(line, code);
}

// A quit request ends the run as a closed window does.
void QuitRequested(int request) {
    static char line[160];
    std::snprintf(line, sizeof(line), "Runtime: %s: the run ends as for a closed window",
                  runtime::end_host::quit_name(request));
    runtime_end_run(stdout, line, 0);
}

// An exception nobody catches, or one that leaves a call that may not throw, is a broken
// invariant of the runtime: it stops the run with its line and code like every other stop,
// instead of the abort that would end the process by a signal in the middle of another end.
[[noreturn]] void StopOnTerminate() {
    const char* what = "of an unknown type";
    const std::exception_ptr current = std::current_exception();
    if (current == nullptr) {
        what = "none (std::terminate called directly)";
    } else {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& exception) {
            what = exception.what();
        } catch (...) {
        }
    }
    compat_stop(21, "STOP: unhandled host C++ exception: %s\n", what);
}

}  // namespace

void runtime::install_end(std::chrono::milliseconds limit) {
    static bool installed = false;
    if (std::exchange(installed, true)) return;
    end_limit_ms.store(limit.count());
    std::set_terminate(StopOnTerminate);
    (void)end_host::start(EndOutOfTime, QuitRequested);
}

extern "C" void runtime_end_install(void) { runtime::install_end(runtime::EndLimit); }

extern "C" void runtime_end_begin(int code) {
    if (ends_run) {
        end_code.store(code);
        return;
    }
    if (!end_taken.exchange(true)) {
        ends_run = true;
        end_code.store(code);
        runtime::end_host::arm(static_cast<uint64_t>(end_limit_ms.load()) * 1000000u);
        return;
    }
    // Another thread ends the run; it leaves through _exit, which ends this thread too.
    runtime::end_host::park();
}

extern "C" void runtime_end_claim(void) {
    if (!ends_run) runtime_end_begin(1);
}

extern "C" bool runtime_end_is_mine(void) { return ends_run; }

extern "C" bool runtime_end_taken(void) { return end_taken.load(); }

extern "C" bool runtime_end_request(void (*end)(int), int argument) {
    return runtime::end_host::request(end, argument);
}

extern "C" [[noreturn]] void runtime_end_wait(void) { runtime::end_host::park(); }

extern "C" [[noreturn]] void runtime_exit(int code) { compat_exit(code); }

extern "C" [[noreturn]] void fail(const char* message) { compat_stop(1, "ERROR: %s\n", message); }

extern "C" [[noreturn]] void runtime_end_run(FILE* stream, const char* line, int code) {
    runtime_end_begin(code);
    std::fprintf(stream, "%s\n", line);
    std::fflush(stream);
    static thread_local bool ending = false;
    if (std::exchange(ending, true)) runtime_exit(code);
    runtime_run_close_hooks();
    runtime_report();
    std::fflush(stdout);
    runtime_exit(code);
}

extern "C" bool runtime_add_close_hook(void (*hook)(void)) {
    std::lock_guard lock{close_hooks_mutex};
    const auto end = close_hooks.begin() + num_close_hooks;
    if (hook == nullptr || std::find(close_hooks.begin(), end, hook) != end) return true;
    if (num_close_hooks == close_hooks.size()) return false;
    close_hooks[num_close_hooks++] = hook;
    return true;
}

extern "C" void runtime_run_close_hooks(void) {
    std::array<void (*)(), 8> hooks{};
    std::size_t count = 0;
    {
        std::lock_guard lock{close_hooks_mutex};
        hooks = close_hooks;
        count = std::exchange(num_close_hooks, 0);
    }
    for (std::size_t i = 0; i < count; ++i) hooks[i]();
}
