// Every end of the runtime flushes standard output and error and leaves through _exit: the
// guest's exit handlers and our static destructors must not run while other threads still do.
#pragma once

extern "C" {
[[noreturn]] void runtime_exit(int code);
// "ERROR: <message>" on standard error, exit code 1.
[[noreturn]] void fail(const char* message);
}
