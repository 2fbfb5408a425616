// The few operating-system services the loader and binding need, kept in one place so that
// another host can supply them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace runtime::host {

uint64_t page_size();
// Committed read-write memory anywhere, zero-filled; nullptr on failure.
void* map_anywhere(uint64_t size);
// Sets the protection of [address, address + size) from segment flags (bit 0 execute, bit 1
// write, bit 2 read) and flushes the instruction cache over the range; false on failure.
bool protect(void* address, uint64_t size, uint64_t segment_flags);
// Writes to a pipe or socket whose reader is gone fail with their error instead of raising a
// signal that ends the process.
void ignore_broken_pipes();

// The open files of the process: how many are open now, how many of them it was started with
// (passed on by the program that started it), and how many it may have open at once, once that
// limit is raised as far as the host lets the process raise it by itself.
struct Descriptors {
    long open;
    long passed;
    long limit;
};
Descriptors descriptors();
// At the run's first instant: the limit of open files is raised as descriptors() says, and the
// descriptors that the program that started the run passed on, beside the standard streams, are
// not passed on in turn to the programs the run starts; descriptors() still counts them as passed
// on, and passed_descriptors() lists them (sorted).
void keep_passed_descriptors();
std::span<const int> passed_descriptors();

// Standard output caught for a while, in memory: from catch_output() on, whatever is written to
// it (by any thread) is kept instead of shown, until release_output() puts the output back and
// returns the kept text. False when it cannot be caught; the output then stays as it was.
bool catch_output();
std::string release_output();

}  // namespace runtime::host
