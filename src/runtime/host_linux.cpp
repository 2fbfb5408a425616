#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "runtime/host.h"

namespace runtime::host {

uint64_t page_size() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

void* map_anywhere(uint64_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool protect(void* address, uint64_t size, uint64_t flags) {
    // Execute with write: rwx; execute (with or without read): r-x; write: rw-; read: r--.
    int prot = PROT_NONE;
    if (flags & 1)
        prot = (flags & 2) ? PROT_READ | PROT_WRITE | PROT_EXEC : PROT_READ | PROT_EXEC;
    else if (flags & 2)
        prot = PROT_READ | PROT_WRITE;
    else if (flags & 4)
        prot = PROT_READ;
    if (size == 0) return true;
    if (mprotect(address, size, prot) != 0) return false;
    // x86-64 keeps instruction fetch coherent with stores; this orders them for the compiler.
    __builtin___clear_cache(static_cast<char*>(address), static_cast<char*>(address) + size);
    return true;
}

void ignore_broken_pipes() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

namespace {

// The descriptors the program that started the run passed on beside the standard streams, as its
// first instant found them (sorted): no longer passed on to the programs the run starts.
int* passed_on = nullptr;
size_t passed_on_count = 0;

// Calls `each` with every open descriptor, from the listing of the process's own; without that
// listing, with every number below `limit` (at most 65536), open or not.
template <typename Each>
void each_descriptor(long limit, Each each) {
    if (DIR* listing = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(listing)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != dirfd(listing)) each(fd);  // the listing's own is not counted
        }
        closedir(listing);
    } else {
        for (long fd = 0; fd < limit && fd < 65536; ++fd) each(static_cast<int>(fd));
    }
}

// Raises the soft limit of open files to the hard one: the part of the limit that is the
// process's to take.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

void keep_passed_descriptors() {
    // First, before anything is opened: a run passed nearly as many as it may have open would
    // fail its first opens otherwise.
    raise_descriptor_limit();
    rlimit limit{};
    const long most = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(LONG_MAX)
                          ? static_cast<long>(limit.rlim_cur)
                          : LONG_MAX;
    std::vector<int> found;
    each_descriptor(most, [&found](int fd) {
        const int flags = fd > STDERR_FILENO ? fcntl(fd, F_GETFD) : -1;
        if (flags == -1 || (flags & FD_CLOEXEC) != 0) return;
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        found.push_back(fd);
    });
    std::sort(found.begin(), found.end());
    passed_on = static_cast<int*>(std::malloc(found.size() * sizeof(int) + 1));
    if (passed_on == nullptr) return;
    std::copy(found.begin(), found.end(), passed_on);
    passed_on_count = found.size();
}

std::span<const int> passed_descriptors() { return {passed_on, passed_on_count}; }

Descriptors descriptors() {
    raise_descriptor_limit();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const bool unbound = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(LONG_MAX);
    Descriptors counted{0, 0, unbound ? LONG_MAX : static_cast<long>(limit.rlim_cur)};
    // A descriptor that came through exec has close-on-exec clear (exec closed those that had it
    // set), or had it set at the first instant; the runtime opens every one of its own with it set.
    each_descriptor(counted.limit, [&counted](int fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags == -1) return;
        ++counted.open;
        if ((flags & FD_CLOEXEC) == 0 || std::binary_search(passed_on, passed_on + passed_on_count, fd))
            ++counted.passed;
    });
    return counted;
}

namespace {
// The file standard output is turned to while it is caught, and the output it had before.
int caught_fd = -1;
int saved_fd = -1;
}  // namespace

bool catch_output() {
    if (caught_fd != -1) return false;
    std::fflush(stdout);
    const int memory = memfd_create("runtime-output", MFD_CLOEXEC);
    if (memory < 0) return false;
    const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0 || dup2(memory, STDOUT_FILENO) < 0) {
        if (saved >= 0) close(saved);
        close(memory);
        return false;
    }
    caught_fd = memory;
    saved_fd = saved;
    return true;
}

std::string release_output() {
    std::string text;
    if (caught_fd == -1) return text;
    std::fflush(stdout);
    dup2(saved_fd, STDOUT_FILENO);
    close(saved_fd);
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t got = pread(caught_fd, buffer, sizeof(buffer), at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
        at += got;
    }
    close(caught_fd);
    caught_fd = saved_fd = -1;
    return text;
}

}  // namespace runtime::host
