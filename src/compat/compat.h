// Host services the guest runtime's handlers need in POSIX form: positioned file transfers,
// error translation, the local time-zone offset, cryptographic random bytes, a precise sleep,
// recursive removal and CPU times. Host calling convention; failures are reported the POSIX way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

// Translates a Windows system error code into the host's errno value (by name).
int compat_errno_from_win32(unsigned long system_error);

// Positioned read/write that never moves the descriptor's file position.
// Returns the bytes moved, or -1 with errno set when nothing was moved.
ssize_t compat_pread(int fd, void* buffer, size_t size, int64_t offset);
ssize_t compat_pwrite(int fd, const void* buffer, size_t size, int64_t offset);

// Writes every byte at the descriptor's position, continuing after short and interrupted writes.
// 0, or -1 when a write fails (errno set) or moves nothing (errno EIO).
int compat_write_all(int fd, const void* data, size_t size);

// Local time minus UTC at the given time (seconds since 1970); 0 on any failure.
int32_t compat_utc_offset(int64_t time);

// Fills the buffer with cryptographic random bytes: 0, or -1 on failure.
int compat_random(void* buffer, size_t size);

// Sleeps for the given nanoseconds (rounded up to 100 ns); 0 yields the processor once.
void compat_sleep_ns(uint64_t nanoseconds);

// Monotonic clock in nanoseconds, and a sleep until an absolute time on it (returns at once
// when the time has passed). The sleeping thread gets a 1 ns timer slack, as pacing needs.
uint64_t compat_monotonic_ns();
void compat_sleep_until_ns(uint64_t monotonic_deadline);

// Deletes a file or a whole folder tree; a missing path is success. 0, or -1 if any step failed.
int compat_remove_tree(const char* path);

// CPU times in microseconds of the process (who == 0) or of the calling thread (other values).
int compat_cpu_times(int who, uint64_t* user_us, uint64_t* kernel_us);

// Names a thread of the process for the host's thread lists (the host may keep only the first
// 15 characters). 0, or the host error.
int compat_name_thread(pthread_t thread, const char* name);

// Child processes that must not outlive this one (a helper the process waits for): every end of
// the process leaves through compat_leave, which ends each child kept here and reaps it first, so
// that none is left running with the process's outputs. The starter takes a place before it starts
// the child (-1 when every place is taken), puts the child there once it runs (0 when it did not
// start: the place is free again), and takes it back before it kills or reaps the child itself.
// Once an end of the process has taken the child, that end kills and reaps it: taking it back
// then waits for the process to be gone and does not return. Safe in a signal handler.
int compat_child_place();
void compat_child_keep(int place, pid_t child);
void compat_child_take_back(int place);

// Ends the process at once with the code, flushing nothing: the children kept (above) are ended
// and reaped first, each waited for a second at most. Every end of the process leaves through
// here. Safe in a signal handler.
[[noreturn]] void compat_leave(int code);

// Flushes standard output and error (and the GPU log file, when the program has one) and ends
// the process with the code as compat_leave does, without running static destructors while other
// threads may still run. The end of the run is taken first, where the runtime is linked in
// (runtime/exit.h): another end under way is waited for, and the flushes are held to the end's
// time limit.
[[noreturn]] void compat_exit(int code);

// The end of a stop: takes the end of the run with `code`, then writes the line (a printf format
// with its line feed) on standard error and ends as compat_exit does. The line of a stop that
// meets another end is never written, so the two never mix.
[[noreturn]] void compat_stop(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

namespace compat::detail {
// The chunked transfer behind compat_pread/compat_pwrite, with the chunk size as a parameter.
ssize_t positioned_transfer(int fd, void* buffer, size_t size, int64_t offset, size_t chunk, bool write);
}  // namespace compat::detail
