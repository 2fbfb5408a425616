#include "runtime/exit.h"

#include <cstdio>
#include <unistd.h>

extern "C" [[noreturn]] void runtime_exit(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

extern "C" [[noreturn]] void fail(const char* message) {
    std::fprintf(stderr, "ERROR: %s\n", message);
    runtime_exit(1);
}
