// The program's first instant on Linux. The functions in an executable's .preinit_array run once
// the loader has mapped and linked the program and its libraries, before any library's start-up
// code (their C++ constructors included) and before main: from there on a quit request ends the
// run in order. Only the program itself has one; the tests that link the runtime's parts keep the
// signals' defaults until they start the end of the run themselves.
#include "runtime/end_host.h"

namespace {

void AtFirstInstant(int, char**, char**) {
    runtime::end_host::take_quit_requests_early();
}

[[gnu::used, gnu::section(".preinit_array")]] void (*first_instant)(int, char**, char**) = AtFirstInstant;

}  // namespace
