/* For guest test programs whose exit code names the step that went wrong: CHECK(step, condition)
 * ends the process with _exit(step) when the condition fails, so 0 means every step passed. Also
 * declares the kernel's file calls that such programs use to read their input and write results,
 * and a few text helpers.
 */
#ifndef PS4_GUEST_CHECK_H
#define PS4_GUEST_CHECK_H

#include "ps4_guest.h"

void _exit(int status);
PS4_IMPORT_FUNCTION(_exit, "libkernel");

#define CHECK(step, condition)         \
    do {                               \
        if (!(condition)) _exit(step); \
    } while (0)

long long sceKernelOpen(const char* path, int flags, unsigned short mode);
PS4_IMPORT_FUNCTION(sceKernelOpen, "libkernel");
long long sceKernelClose(int fd);
PS4_IMPORT_FUNCTION(sceKernelClose, "libkernel");
long long sceKernelRead(int fd, void* buffer, unsigned long long size);
PS4_IMPORT_FUNCTION(sceKernelRead, "libkernel");
long long sceKernelWrite(int fd, const void* buffer, unsigned long long size);
PS4_IMPORT_FUNCTION(sceKernelWrite, "libkernel");

/* Length of a zero-terminated text, and whether two texts are equal. */
static inline unsigned long long text_length(const char* s) {
    unsigned long long n = 0;
    while (s[n]) ++n;
    return n;
}

static inline int text_same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

/* Copy a text, or the decimal digits of a number, to `out`; each returns the end of what it wrote. */
static inline char* text_put(char* out, const char* text) {
    while (*text) *out++ = *text++;
    return out;
}

static inline char* text_put_number(char* out, unsigned long long value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}

#endif
