#pragma once

// The host's virtual memory services used by guest memory. Every OS call of the memory model
// sits behind these functions, so that another host can supply its own.
//
// Host protection masks: 1 read, 2 write, 4 execute.

#include <cstdint>

struct HostSection {
    int handle = -1;     // the section's OS handle
    uint64_t size = 0;   // bytes
};

// Reserves [address, address + size) as one inaccessible range, never replacing anything
// already there. On failure returns false and stores the system error.
bool host_vm_reserve(uint64_t address, uint64_t size, unsigned long* error);

// Replaces [address, address + size), inside the reservation, with an inaccessible placeholder,
// dropping any view there.
bool host_vm_placeholder(uint64_t address, uint64_t size, unsigned long* error);

// Creates the shared section that stands for physical memory (zero-filled, grown lazily).
bool host_vm_section_create(uint64_t size, HostSection* section, unsigned long* error);

// Closes a section that is no longer needed (only before any view of it exists).
void host_vm_section_close(HostSection* section);

// Maps a read-write view of the whole section anywhere; nullptr on failure.
void* host_vm_map_backing(const HostSection& section, unsigned long* error);

// Maps [phys, phys + size) of the section at the fixed address with the host mask.
bool host_vm_map_view(const HostSection& section, uint64_t address, uint64_t size, uint64_t phys,
                      unsigned mask, unsigned long* error);

// Sets the host protection of [address, address + size) from the mask.
bool host_vm_protect(uint64_t address, uint64_t size, unsigned mask, unsigned long* error);

// Zero-fills [phys, phys + size) of the section and gives its memory back to the host.
void host_vm_zero(const HostSection& section, void* backing, uint64_t phys, uint64_t size);

// Tries a committed private allocation exactly at address. Returns true on success; on failure
// stores the system error.
bool host_vm_alloc_at(uint64_t address, uint64_t size, unsigned mask, unsigned long* error);

// Copies [address, address + size) of this process's memory into out, or out into it, without
// faulting: false when some byte of the range cannot be read (or written) with its protection.
bool host_vm_read(uint64_t address, void* out, uint64_t size);
bool host_vm_write(uint64_t address, const void* data, uint64_t size);

// True when the error means "the host has no memory (or no mapping slots) left".
bool host_vm_error_is_out_of_memory(unsigned long error);
