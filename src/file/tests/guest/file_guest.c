/* A guest program that lists a folder, reads a game file, writes and re-reads a user file, reads a
 * file of a folder mounted over the game folder, and is refused writing into the game folder or
 * leaving its mounts. When every answer is right it calls an import nothing binds, so that the
 * runtime stops with its report (exit code 20); otherwise it exits with 100 plus the number of
 * the first wrong step. */
#include "ps4_guest.h"

typedef long long s64;
typedef unsigned long long u64;

s64 sceKernelOpen(const char* path, int flags, unsigned short mode);
PS4_IMPORT_FUNCTION(sceKernelOpen, "libkernel");
s64 sceKernelClose(int fd);
PS4_IMPORT_FUNCTION(sceKernelClose, "libkernel");
s64 sceKernelGetdents(int fd, char* buffer, int size);
PS4_IMPORT_FUNCTION(sceKernelGetdents, "libkernel");
s64 sceKernelWrite(int fd, const void* buffer, u64 size);
PS4_IMPORT_FUNCTION(sceKernelWrite, "libkernel");
s64 sceKernelRead(int fd, void* buffer, u64 size);
PS4_IMPORT_FUNCTION(sceKernelRead, "libkernel");
s64 sceKernelLseek(int fd, s64 offset, int whence);
PS4_IMPORT_FUNCTION(sceKernelLseek, "libkernel");
int open(const char* path, int flags, unsigned short mode);
PS4_IMPORT_FUNCTION(open, "libkernel");
s64 read(int fd, void* buffer, u64 size);
PS4_IMPORT_FUNCTION(read, "libkernel");
s64 write(int fd, const void* buffer, u64 size);
PS4_IMPORT_FUNCTION(write, "libkernel");
int close(int fd);
PS4_IMPORT_FUNCTION(close, "libkernel");
int stat(const char* path, void* record);
PS4_IMPORT_FUNCTION(stat, "libkernel");
int* __error(void);
PS4_IMPORT_FUNCTION(__error, "libkernel");
void not_bound_anywhere(void);
PS4_IMPORT_FUNCTION_NID(not_bound_anywhere, "AAAAAAAAAAA", "libSceFake");

PS4_PROCPARAM(0x05050031);

#define O_RDWR 0x2
#define O_WRONLY 0x1
#define O_CREAT 0x200
#define O_TRUNC 0x400
#define KERNEL_ERROR(e) ((s64)(int)(0x80020000u | (e)))

static __attribute__((noreturn)) void leave(int code) {
    __asm__ volatile("syscall" ::"a"(231), "D"(code));
    __builtin_unreachable();
}

#define CHECK(step, condition)         \
    do {                               \
        if (!(condition)) leave(100 + step); \
    } while (0)

static int same(const char* a, const char* b, u64 n) {
    for (u64 i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

static int text_equals(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

void _start(struct ps4_entry_params* params, ps4_exit_callback on_exit) {
    (void)params;
    (void)on_exit;
    static char buffer[1024];

    /* List the game folder: every record of the listing, "data.txt" a file and "sub" a folder. */
    s64 dir = sceKernelOpen("/app0", 0, 0);
    CHECK(1, dir >= 3);
    int saw_file = 0, saw_dir = 0, records = 0;
    for (;;) {
        s64 n = sceKernelGetdents((int)dir, buffer, sizeof(buffer));
        CHECK(2, n >= 0);
        if (n == 0) break;
        for (s64 at = 0; at < n;) {
            const unsigned char* r = (const unsigned char*)buffer + at;
            unsigned length = r[4] | r[5] << 8;
            CHECK(3, length >= 16 && length % 8 == 0);
            ++records;
            if (text_equals((const char*)r + 8, "data.txt")) saw_file = r[6] == 8 && r[7] == 8;
            if (text_equals((const char*)r + 8, "sub")) saw_dir = r[6] == 4 && r[7] == 3;
            at += length;
        }
    }
    CHECK(4, saw_file && saw_dir && records == 6); /* . .. data.txt extra sce_sys sub */
    CHECK(5, sceKernelClose((int)dir) == 0);

    /* Read a game file through the POSIX functions. */
    int fd = open("/app0/data.txt", 0, 0);
    CHECK(6, fd >= 3);
    CHECK(7, read(fd, buffer, sizeof(buffer)) == 22 && same(buffer, "vardenne file fixture\n", 22));
    CHECK(8, close(fd) == 0);

    /* Write a user file, then read it back. */
    s64 note = sceKernelOpen("/data/note.txt", O_CREAT | O_RDWR | O_TRUNC, 0666);
    CHECK(9, note >= 3);
    CHECK(10, sceKernelWrite((int)note, "written by the guest", 20) == 20);
    CHECK(11, sceKernelLseek((int)note, 0, 0) == 0);
    CHECK(12, sceKernelRead((int)note, buffer, sizeof(buffer)) == 20 && same(buffer, "written by the guest", 20));
    CHECK(13, sceKernelClose((int)note) == 0);
    unsigned char record[120];
    CHECK(14, stat("/data/note.txt", record) == 0);
    CHECK(15, record[72] == 20 && record[73] == 0 && record[8] == 0xA4 && record[9] == 0x81);

    /* A folder mounted over part of the game folder. */
    fd = open("/app0/extra/mod.txt", 0, 0);
    CHECK(16, fd >= 3);
    CHECK(17, read(fd, buffer, sizeof(buffer)) == 3 && same(buffer, "mod", 3));
    CHECK(18, close(fd) == 0);

    /* Refusals: writing into the game folder, parent references, links out, host paths. */
    CHECK(19, sceKernelOpen("/app0/new.txt", O_CREAT | O_WRONLY, 0666) == KERNEL_ERROR(30));
    *__error() = 0;
    CHECK(20, open("/app0/new.txt", O_CREAT | O_WRONLY, 0666) == -1 && *__error() == 30);
    CHECK(21, sceKernelOpen("/app0/../../etc/passwd", 0, 0) == KERNEL_ERROR(13));
    *__error() = 0;
    CHECK(22, stat("/data/link_out/secret.txt", record) == -1 && *__error() == 13);
    CHECK(23, sceKernelOpen("/etc/passwd", 0, 0) == KERNEL_ERROR(2));

    CHECK(24, sceKernelOpen("/app0/missing.bin", 0, 0) == KERNEL_ERROR(2));

    CHECK(25, write(1, "guest: files done\n", 18) == 18);
    not_bound_anywhere();
    leave(99);
}
