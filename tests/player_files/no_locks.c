/* A drive that keeps no locks, for the tests: while the environment variable NO_LOCKS is set and
 * not empty, every lock of a file or folder (fcntl's record locks of both kinds and flock) fails
 * with ENOLCK, as on a network share whose lock service does not answer; with EINVAL where it is
 * "EINVAL" (an error that is none of such a drive's). Everything else is passed to the system as
 * it is.
 *
 * Preloaded (LD_PRELOAD) into a program, or linked into a test program, whose own calls it then
 * takes: the runtime's libraries are linked into both whole. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int no_locks(void) {
    const char* value = getenv("NO_LOCKS");
    return value != NULL && value[0] != '\0';
}

/* The error every lock fails with. */
static int lock_error(void) {
    const char* value = getenv("NO_LOCKS");
    return value != NULL && strcmp(value, "EINVAL") == 0 ? EINVAL : ENOLCK;
}

static int is_lock(int cmd) {
    switch (cmd) {
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_GETLK:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
        return 1;
    default:
        return 0;
    }
}

static int pass_on(int fd, int cmd, va_list args) {
    void* arg = va_arg(args, void*);
    if (no_locks() && is_lock(cmd)) {
        errno = lock_error();
        return -1;
    }
    return (int)syscall(SYS_fcntl, fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    const int result = pass_on(fd, cmd, args);
    va_end(args);
    return result;
}

/* The name the C library gives fcntl where files have 64-bit offsets. */
int fcntl64(int fd, int cmd, ...) __attribute__((alias("fcntl")));

int flock(int fd, int operation) {
    if (no_locks()) {
        errno = lock_error();
        return -1;
    }
    return (int)syscall(SYS_flock, fd, operation);
}
