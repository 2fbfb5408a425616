// A drive that is slow to wake, for the FFmpeg loading test: shows a folder's files, read-only,
// at a mount point (FUSE), and sleeps inside its open as a drive waking from standby does, so
// that the process that opens waits in the kernel and cannot leave the open meanwhile.
//
//   slow_drive FOLDER MOUNT SECONDS once|every
//
// "once": the first open sleeps SECONDS; "every": each open does. SIGUSR1 puts the drive to sleep
// again: the next open sleeps once more. It serves one request at a time, as one drive does, and
// ends on SIGTERM, unmounting.
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char* folder;
static unsigned seconds;
static int every;
static volatile sig_atomic_t sleeps_left = 1;

static void Full(char* out, size_t size, const char* path) { snprintf(out, size, "%s%s", folder, path); }

static int GetAttr(const char* path, struct stat* status, struct fuse_file_info* file) {
    (void)file;
    char full[4096];
    Full(full, sizeof(full), path);
    return lstat(full, status) == 0 ? 0 : -errno;
}

static int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* file,
                   enum fuse_readdir_flags flags) {
    (void)path, (void)offset, (void)file, (void)flags;
    fill(buffer, ".", NULL, 0, 0);
    fill(buffer, "..", NULL, 0, 0);
    return 0;
}

static int Open(const char* path, struct fuse_file_info* file) {
    if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    if (every || sleeps_left > 0) {
        if (!every) sleeps_left = sleeps_left - 1;
        // Asleep until done, whatever signal the opener gets.
        struct timespec left = {(time_t)seconds, 0};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    char full[4096];
    Full(full, sizeof(full), path);
    const int fd = open(full, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    file->fh = (uint64_t)fd;
    return 0;
}

static int Read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* file) {
    (void)path;
    const ssize_t got = pread((int)file->fh, buffer, size, offset);
    return got < 0 ? -errno : (int)got;
}

static int Release(const char* path, struct fuse_file_info* file) {
    (void)path;
    close((int)file->fh);
    return 0;
}

static void SleepAgain(int signal) {
    (void)signal;
    sleeps_left = sleeps_left + 1;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: slow_drive FOLDER MOUNT SECONDS once|every\n");
        return 2;
    }
    folder = argv[1];
    seconds = (unsigned)strtoul(argv[3], NULL, 10);
    every = strcmp(argv[4], "every") == 0;
    struct sigaction again;
    memset(&again, 0, sizeof(again));
    again.sa_handler = SleepAgain;
    again.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &again, NULL);
    static const struct fuse_operations operations = {
        .getattr = GetAttr, .readdir = ReadDir, .open = Open, .read = Read, .release = Release};
    // In the foreground, one request at a time.
    char* arguments[] = {argv[0], argv[2], "-f", "-s", "-o", "ro", NULL};
    return fuse_main(6, arguments, &operations, NULL);
}
