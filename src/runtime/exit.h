// Every end of the runtime flushes standard output and error and leaves through _exit: the
// guest's exit handlers and our static destructors must not run while other threads still do.
#pragma once

extern "C" {
[[noreturn]] void runtime_exit(int code);
// "ERROR: <message>" on standard error, exit code 1.
[[noreturn]] void fail(const char* message);
// Takes the end of the run for the calling thread. The first thread to call it ends the process
// (it may call it again); any other thread that calls it afterwards waits until the process is
// gone, so that two ends met at once never mix their lines or exit codes: the guest's exit, a
// closed window or display, a failed assertion of the GPU half, an unsupported import.
void runtime_end_claim(void);
}
