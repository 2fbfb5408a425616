// What the end of the run needs of the host system: a thread that runs the ends handed to it from
// where they cannot run (a signal handler), a watch that ends the process once an end outlasts its
// time, and the host's quit requests turned into ends. Implemented per host (end_host_linux.cpp).
#pragma once

#include <cstdint>

namespace runtime::end_host {

using End = void (*)(int);

// Takes the host's quit requests from the process's first instant, before any library's start-up
// code runs (the program calls it from its earliest start-up hook): one that comes before start()
// is kept, and start() hands it on. A quit request the process was started with blocked is let
// through; one that is ignored and stays ignored by start() (a SIGHUP under nohup) is left so.
// Once, while the process has one thread.
void take_quit_requests_early();
// Starts the thread of requested ends and the watch, then turns the host's quit requests into
// requests of `quit` (with a number quit_name knows); one taken before (take_quit_requests_early)
// is handed to `quit` at once. A SIGHUP ignored when the process began stays ignored. `expired`
// runs on the watch's thread once the process has run for the time given to arm (the time it was
// stopped does not count). False when a thread could not be started; then nothing is.
bool start(void (*expired)(), End quit);
// Hands `end(argument)` to the thread of requested ends; false when it does not run or has more
// requests than it can take. Safe in a signal handler.
bool request(End end, int argument);
// Starts the watch: `expired` runs once the process has run `after_ns` nanoseconds more. Only the
// first call counts.
// Safe in a signal handler.
void arm(uint64_t after_ns);
// Sleeps for `step_ns` (under a second) and returns how much of that time the process ran: the
// time the sleep took, or `step_ns` when it took much longer (the process was stopped meanwhile,
// by SIGSTOP or Ctrl+Z). Watches that add these up count the time the process ran.
int64_t sleep_running(int64_t step_ns);
// The same count for a wait of its own (on a condition, say) that was to take at most `step_ns`
// and took `took_ns`.
int64_t ran_during(int64_t step_ns, int64_t took_ns);
// What a quit request is, for the line of its end: "SIGTERM (a quit request)".
const char* quit_name(int request);
// Writes `text` to standard error if it takes it within a moment, then ends the process with
// `code` at once through compat_leave, flushing nothing (a thread that stopped may hold what a
// flush would wait for).
[[noreturn]] void exit_now(const char* text, int code);
// Waits until the process is gone. Safe in a signal handler.
[[noreturn]] void park();

}  // namespace runtime::end_host
