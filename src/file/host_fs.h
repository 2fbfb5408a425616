// The host file services the guest file system stands on. Every function reports failure as a
// host errno value (0 on success) or, for transfers, a negated one; the operating system's calls
// stay behind this interface so that another host can supply its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hostfs {

struct Stat {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t nlink = 0;
    int64_t size = 0;
    int64_t atime = 0;  // seconds
    int64_t mtime = 0;
    int64_t ctime = 0;
    bool directory = false;
    bool regular = false;
    bool owner_write = false;
};

int stat_path(const char* path, Stat* out);
int stat_fd(int fd, Stat* out);

// access: 0 read, 1 write, 2 read-write. New files get owner read and write permission. The
// descriptor is not inherited by child processes. Nothing waits on what stands at the path: a
// folder fails with EISDIR, anything else that is no regular file (a named pipe, a socket, a
// device) with ENODEV.
int open_file(const char* path, int access, bool append, bool create, bool truncate, bool exclusive, int* fd);
void close_fd(int fd);
int64_t read_fd(int fd, void* buffer, size_t size);
int64_t write_fd(int fd, const void* buffer, size_t size);
int64_t pread_fd(int fd, void* buffer, size_t size, int64_t offset);
int64_t pwrite_fd(int fd, const void* buffer, size_t size, int64_t offset);
int64_t seek_fd(int fd, int64_t offset, int whence);
int truncate_fd(int fd, int64_t length);
int sync_fd(int fd);

int truncate_path(const char* path, int64_t length);
int rename_path(const char* from, const char* to);
int make_dir(const char* path);
// Creates the folder and every missing parent; an existing folder is no error.
int make_dirs(const char* path);
int remove_dir(const char* path);
int remove_file(const char* path);
// Sets the owner-write permission, or removes every write permission.
int set_writable(const char* path, bool writable);
// mode bits: 4 read, 2 write; 0 tests existence.
int access_path(const char* path, int mode);
// Access and modification times since 1970; null: the current time for both.
struct Time {
    int64_t seconds;
    int64_t nanoseconds;  // 0 to 999999999
};
int set_times_path(const char* path, const Time* times);
int set_times_fd(int fd, const Time* times);

// Calls `entry` for every name in the folder, "." and ".." included, in the host's order.
int enumerate(const char* folder, void (*entry)(void* context, const char* name), void* context);
// 4 directory, 8 regular file, 0 otherwise. A symbolic link counts as what it leads to, only
// while that stays inside `real_root`.
uint8_t entry_type(const char* folder, const char* name, const std::string& real_root);

// The canonical absolute form of an existing path, with every symbolic link resolved.
int real_path(const char* path, std::string* out);
// Whether `path` is `folder` or lies below it (both canonical).
bool path_inside(const std::string& path, const std::string& folder);
// Checks that root + rest stays inside root once the symbolic links of its existing part are
// followed. 0 with the canonical root and target (the target's missing tail appended as
// written), or EACCES when it leads out. A missing root leaves both outputs empty.
int resolve_within(const std::string& root, const std::string& rest, std::string* real_root, std::string* real_target);

// The absolute, normalised form of a path (existing or not), for prefix comparisons.
int absolute_path(const char* path, std::string* out);

void sleep_us(uint64_t microseconds);

}  // namespace hostfs
