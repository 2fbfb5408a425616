// The host file services the guest file system stands on, beside the player's files (whose
// rooted folders do every call by path on a mount). Every function reports failure as a host
// errno value (0 on success) or, for transfers, a negated one; the operating system's calls stay
// behind this interface so that another host can supply its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "user_files.h"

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

void close_fd(int fd);
int64_t read_fd(int fd, void* buffer, size_t size);
int64_t write_fd(int fd, const void* buffer, size_t size);
int64_t pread_fd(int fd, void* buffer, size_t size, int64_t offset);
int64_t pwrite_fd(int fd, const void* buffer, size_t size, int64_t offset);
int64_t seek_fd(int fd, int64_t offset, int whence);
int truncate_fd(int fd, int64_t length);
int sync_fd(int fd);

// Access and modification times since 1970; null: the current time for both.
using Time = UserFiles::Time;
int set_times_fd(int fd, const Time* times);

// The canonical absolute form of an existing path, with every symbolic link resolved.
int real_path(const char* path, std::string* out);
// Whether `path` is `folder` or lies below it (both canonical).
bool path_inside(const std::string& path, const std::string& folder);
// The absolute, normalised form of a path (existing or not), for prefix comparisons.
int absolute_path(const char* path, std::string* out);

void sleep_us(uint64_t microseconds);
// This process's id, as the host's other programs know it.
int64_t process_id();

}  // namespace hostfs
