#include "runtime/exit.h"

#include <cstdio>

#include "compat/compat.h"

extern "C" [[noreturn]] void runtime_exit(int code) {
    compat_exit(code);
}

extern "C" [[noreturn]] void fail(const char* message) {
    std::fprintf(stderr, "ERROR: %s\n", message);
    compat_exit(1);
}
