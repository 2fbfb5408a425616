// Every end of the runtime flushes standard output and error and leaves through compat_leave
// (compat/compat.h), which ends the child processes the run waits for first: the guest's exit
// handlers and our static destructors must not run while other threads still do.
//
// One end at a time, and every end within one limit: the first thread to take the end of the run
// owns it; from that moment the process is gone within EndLimit of the time it runs (a stop by
// SIGSTOP or Ctrl+Z does not count), whatever the end waits for (a close hook, a thread that
// stopped in a fault, an output nobody reads, a lock such a thread holds). When the limit passes,
// a line on standard error says so and the process ends with the end's own exit code. The parts
// below the runtime end through compat_exit and compat_stop (compat/compat.h), which take the end
// here before their line.
#pragma once

#include <chrono>
#include <cstdio>

namespace runtime {

// The time every end of the run has, from the moment it is taken, counted while the process runs.
inline constexpr std::chrono::seconds EndLimit{10};

// Starts what ends the run on its own: the watch that holds every end to `limit`, and the thread
// that runs the ends asked for where they cannot run themselves (quit requests: SIGHUP, SIGINT,
// SIGQUIT and SIGTERM here, one taken before this call included; a fault after the display went
// away). An exception nobody catches becomes a stop with exit code 21. Once, at the start of
// main; tests give a shorter limit.
void install_end(std::chrono::milliseconds limit);

}  // namespace runtime

extern "C" {
// runtime::install_end with runtime::EndLimit.
void runtime_end_install(void);

[[noreturn]] void runtime_exit(int code);
// "ERROR: <message>" on standard error, exit code 1.
[[noreturn]] void fail(const char* message);

// Takes the end of the run for the calling thread, which ends the process with `code` (it may
// take it again, with the code it finally ends with). Any other thread that takes it afterwards
// waits until the process is gone, so that two ends met at once never mix their lines or exit
// codes: the guest's exit, a closed window or display, a quit request, a fatal fault, a failed
// assertion of the GPU half, an unsupported import. Safe in a signal handler.
void runtime_end_begin(int code);
// runtime_end_begin for an end whose code comes later (with runtime_exit); 1 until then.
void runtime_end_claim(void);
// Whether the calling thread owns the end of the run.
bool runtime_end_is_mine(void);
// Whether any thread has taken the end of the run. Safe in a signal handler.
bool runtime_end_taken(void);

// Hands `end(argument)` to the thread of its own that runs such ends; the caller goes on (in a
// signal handler it then waits with runtime_end_wait). False when that thread was not started
// (runtime_end_install). Safe in a signal handler.
bool runtime_end_request(void (*end)(int), int argument);
// Waits until the process is gone, whichever end takes it. Safe in a signal handler.
[[noreturn]] void runtime_end_wait(void);

// The orderly end of a run: `line` on `stream`, the close hooks, the runtime's report, then the
// exit code. An end met again on the thread that runs one (the display closing under a close
// hook) leaves at once with its own code.
[[noreturn]] void runtime_end_run(FILE* stream, const char* line, int code);
// Adds a hook that the orderly end runs before the report (at most 8; the same hook once).
// False when there is no room for it.
bool runtime_add_close_hook(void (*hook)(void));
// Runs the close hooks added so far and forgets them.
void runtime_run_close_hooks(void);
}
