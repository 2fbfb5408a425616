// The program's first instant on Linux. The functions in an executable's .preinit_array run once
// the loader has mapped and linked the program and its libraries, before any library's start-up
// code (their C++ constructors included) and before main: from there on a quit request ends the
// run in order. Only the program itself has one; the tests that link the runtime's parts keep the
// signals' defaults until they start the end of the run themselves.
#include "runtime/call_points.h"
#include "runtime/end_host.h"
#include "runtime/host.h"

namespace {

void AtFirstInstant(int, char**, char** environment) {
    runtime::end_host::take_quit_requests_early();
    // The descriptors passed on to the run are looked at before it opens any of its own: every
    // one, which a program the run starts (a library check, one the game leaves) gets no more,
    // so that none holds a lock of the run's after it has ended; then what of them the run keeps.
    runtime::host::keep_passed_descriptors();
    const std::span<const int> passed = runtime::host::passed_descriptors();
    if (runtime_file_take_handed) runtime_file_take_handed(environment, passed.data(), passed.size());
}

[[gnu::used, gnu::section(".preinit_array")]] void (*first_instant)(int, char**, char**) = AtFirstInstant;

}  // namespace
