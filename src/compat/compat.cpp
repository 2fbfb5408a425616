#include "compat.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t kTransferChunk = size_t{1} << 30;  // 1 GiB
constexpr size_t kRandomChunk = size_t{256} << 20;  // 256 MiB

struct Win32ErrnoRow {
    unsigned long system_error;
    int host_errno;
};

// Windows system errors and the errno each one stands for. Anything else is EIO.
constexpr Win32ErrnoRow kWin32Errno[] = {
    {0, 0},             {38, 0},                 // success, end of file
    {2, ENOENT},        {3, ENOENT},             {15, ENOENT},  {53, ENOENT},
    {67, ENOENT},       {123, ENOENT},           // not found, bad path or name
    {4, EMFILE},                                 // too many open files
    {5, EACCES},        {19, EACCES},            {32, EACCES},  {33, EACCES},
    {6, EBADF},                                  // invalid handle
    {8, ENOMEM},        {14, ENOMEM},            {1455, ENOMEM},
    {39, ENOSPC},       {112, ENOSPC},           // disk full
    {80, EEXIST},       {183, EEXIST},           // already exists
    {87, EINVAL},       {131, EINVAL},           // invalid parameter, negative seek
    {111, ENAMETOOLONG}, {206, ENAMETOOLONG},
    {145, ENOTEMPTY},   {267, ENOTDIR},          {998, EFAULT},
};

}  // namespace

int compat_errno_from_win32(unsigned long system_error) {
    for (const auto& row : kWin32Errno) {
        if (row.system_error == system_error) return row.host_errno;
    }
    return EIO;
}

namespace compat::detail {

ssize_t positioned_transfer(int fd, void* buffer, size_t size, int64_t offset, size_t chunk, bool write) {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < size) {
        const size_t want = size - done < chunk ? size - done : chunk;
        const off_t at = static_cast<off_t>(offset) + static_cast<off_t>(done);
        const ssize_t moved = write ? ::pwrite(fd, bytes + done, want, at) : ::pread(fd, bytes + done, want, at);
        if (moved < 0) {
            if (errno == EINTR) continue;
            if (done > 0) return static_cast<ssize_t>(done);
            return -1;
        }
        done += static_cast<size_t>(moved);
        if (static_cast<size_t>(moved) < want) break;  // end of file, or a short transfer
    }
    return static_cast<ssize_t>(done);
}

}  // namespace compat::detail

ssize_t compat_pread(int fd, void* buffer, size_t size, int64_t offset) {
    return compat::detail::positioned_transfer(fd, buffer, size, offset, kTransferChunk, false);
}

ssize_t compat_pwrite(int fd, const void* buffer, size_t size, int64_t offset) {
    return compat::detail::positioned_transfer(fd, const_cast<void*>(buffer), size, offset, kTransferChunk, true);
}

int compat_write_all(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int32_t compat_utc_offset(int64_t time) {
    const time_t t = static_cast<time_t>(time);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) return 0;
    return static_cast<int32_t>(local.tm_gmtoff);
}

int compat_random(void* buffer, size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < size) {
        const size_t want = size - done < kRandomChunk ? size - done : kRandomChunk;
        const ssize_t got = getrandom(bytes + done, want, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(got);
    }
    return 0;
}

int compat_name_thread(pthread_t thread, const char* name) {
    char host_name[16] = {};
    snprintf(host_name, sizeof(host_name), "%s", name);
    return pthread_setname_np(thread, host_name);
}

uint64_t compat_monotonic_ns() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

void compat_sleep_until_ns(uint64_t monotonic_deadline) {
    thread_local bool fine_slack = [] {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        return true;
    }();
    (void)fine_slack;
    struct timespec deadline {};
    deadline.tv_sec = static_cast<time_t>(monotonic_deadline / 1000000000ULL);
    deadline.tv_nsec = static_cast<long>(monotonic_deadline % 1000000000ULL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void compat_sleep_ns(uint64_t nanoseconds) {
    if (nanoseconds == 0) {
        sched_yield();
        return;
    }
    // A thread that sleeps through here paces itself: give it a fine timer slack once
    // (the default slack of 50 µs would stretch every short sleep).
    thread_local bool fine_slack = [] {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        return true;
    }();
    (void)fine_slack;

    const uint64_t rounded = (nanoseconds + 99) / 100 * 100;
    struct timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const uint64_t total = static_cast<uint64_t>(deadline.tv_nsec) + rounded % 1000000000ULL;
    deadline.tv_sec += static_cast<time_t>(rounded / 1000000000ULL + total / 1000000000ULL);
    deadline.tv_nsec = static_cast<long>(total % 1000000000ULL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

namespace {

// Removes the entry `name` inside the folder `dir_fd`, descending into real folders only:
// a symbolic link is removed as a link and never followed.
int remove_entry_at(int dir_fd, const char* name) {
    struct stat st {};
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode)) return unlinkat(dir_fd, name, 0) == 0 ? 0 : -1;

    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return -1;
    }
    int result = 0;
    while (struct dirent* entry = readdir(dir)) {
        const char* child = entry->d_name;
        if ((child[0] == '.' && child[1] == '\0') || (child[0] == '.' && child[1] == '.' && child[2] == '\0')) continue;
        if (remove_entry_at(fd, child) != 0) result = -1;
    }
    closedir(dir);
    if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) result = -1;
    return result;
}

}  // namespace

int compat_remove_tree(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    return remove_entry_at(AT_FDCWD, path);
}

int compat_cpu_times(int who, uint64_t* user_us, uint64_t* kernel_us) {
    struct rusage usage {};
    if (getrusage(who == 0 ? RUSAGE_SELF : RUSAGE_THREAD, &usage) != 0) return -1;
    if (user_us) *user_us = static_cast<uint64_t>(usage.ru_utime.tv_sec) * 1000000ULL + usage.ru_utime.tv_usec;
    if (kernel_us) *kernel_us = static_cast<uint64_t>(usage.ru_stime.tv_sec) * 1000000ULL + usage.ru_stime.tv_usec;
    return 0;
}

// The GPU half's log file, when this program has one: its last lines are written before the end.
extern "C" void ps4gpu_flush_log(void) __attribute__((weak));
// The runtime's claim on the end of the run, when this program has the runtime.
extern "C" void runtime_end_begin(int code) __attribute__((weak));
// The file layer's record of the run, told the code the run ends with (absent from programs
// without it).
extern "C" void runtime_file_ended(int code) __attribute__((weak));

namespace {

// The places of the children kept: free, being started, a child's process id, or taken by an end.
constexpr pid_t kPlaceFree = 0;
constexpr pid_t kPlaceStarting = -1;
constexpr pid_t kPlaceTaken = -2;
std::atomic<pid_t> child_places[8];
static_assert(std::atomic<pid_t>::is_always_lock_free, "used in a signal handler");

void SleepMillisecond() {
    timespec step{0, 1'000'000};
    nanosleep(&step, nullptr);
}

// Kills each child kept and reaps it, a second at most each (one the kernel holds in a wait
// that a kill cannot end is left). A child being started is waited for as long.
void EndKeptChildren() {
    for (std::atomic<pid_t>& place : child_places) {
        for (int waited = 0; waited < 1000; ++waited) {
            pid_t child = place.load();
            if (child == kPlaceFree || child == kPlaceTaken) break;
            if (child == kPlaceStarting) {
                SleepMillisecond();
                continue;
            }
            if (!place.compare_exchange_strong(child, kPlaceTaken)) continue;
            kill(child, SIGKILL);
            for (int reaped = 0; reaped < 1000; ++reaped) {
                const pid_t ended = waitpid(child, nullptr, WNOHANG);
                if (ended == child || (ended < 0 && errno != EINTR)) break;
                SleepMillisecond();
            }
            break;
        }
    }
}

}  // namespace

int compat_child_place() {
    for (std::size_t i = 0; i < std::size(child_places); ++i) {
        pid_t free = kPlaceFree;
        if (child_places[i].compare_exchange_strong(free, kPlaceStarting)) return static_cast<int>(i);
    }
    return -1;
}

void compat_child_keep(int place, pid_t child) {
    if (place < 0 || static_cast<std::size_t>(place) >= std::size(child_places)) return;
    child_places[place].store(child > 0 ? child : kPlaceFree);
}

void compat_child_take_back(int place) {
    if (place < 0 || static_cast<std::size_t>(place) >= std::size(child_places)) return;
    pid_t child = child_places[place].load();
    while (child != kPlaceTaken && !child_places[place].compare_exchange_weak(child, kPlaceFree)) {
    }
    if (child != kPlaceTaken) return;
    // The end of the process has it, and ends the process.
    for (;;) pause();
}

void compat_leave(int code) {
    EndKeptChildren();
    if (runtime_file_ended) runtime_file_ended(code);
    _exit(code);
}

void compat_exit(int code) {
    if (runtime_end_begin) runtime_end_begin(code);
    if (ps4gpu_flush_log) ps4gpu_flush_log();
    fflush(stdout);
    fflush(stderr);
    compat_leave(code);
}

void compat_stop(int code, const char* format, ...) {
    if (runtime_end_begin) runtime_end_begin(code);
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    compat_exit(code);
}
