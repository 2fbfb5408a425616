// The file operations behind the guest handlers. Each returns a non-negative result or a
// negated host error number; the handlers turn that into the kernel-style code or the POSIX
// -1 with the guest errno.
#pragma once

#include <cstdint>

struct GuestTimeval;

namespace file {

int64_t open(const char* path, int32_t flags);
int64_t close(int32_t fd);
int64_t read(int32_t fd, void* buffer, uint64_t size);
int64_t pread(int32_t fd, void* buffer, uint64_t size, int64_t offset);
int64_t write(int32_t fd, const void* buffer, uint64_t size);
int64_t pwrite(int32_t fd, const void* buffer, uint64_t size, int64_t offset);
int64_t lseek(int32_t fd, int64_t offset, int32_t whence);
int64_t stat(const char* path, void* record);
int64_t fstat(int32_t fd, void* record);
// With `position`, the listing position before the call is stored there.
int64_t getdents(int32_t fd, char* buffer, int32_t size, int64_t* position);
int64_t rename(const char* from, const char* to);
int64_t truncate(const char* path, int64_t length);
int64_t ftruncate(int32_t fd, int64_t length);
int64_t fsync(int32_t fd);
int64_t utimes(const char* path, const GuestTimeval* times);
int64_t futimes(int32_t fd, const GuestTimeval* times);
int64_t chmod(const char* path, uint32_t mode);
int64_t access(const char* path, int32_t mode);
int64_t check_reachability(const char* path);
int64_t mkdir(const char* path);
int64_t rmdir(const char* path);
int64_t unlink(const char* path);
// Descriptor sets of 1024 bits (16 words); any set may be null, and so may the timeout.
int64_t select(int32_t count, uint64_t* read_set, uint64_t* write_set, uint64_t* except_set,
               const GuestTimeval* timeout);

// Counters of the runtime's report.
struct Counters {
    uint64_t opens, reads, bytes_read, writes, missing;
};
Counters counters();

}  // namespace file
