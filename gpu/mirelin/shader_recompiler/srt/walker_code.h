// The process-wide home of SRT walker code: one 32 MiB buffer, written through a writable view
// and run from a separate read-execute view of the same memory, a cache that keeps one copy of
// each distinct walker, the entry through which stored walkers come back, and the fault handler
// that lets a walker read through unmapped guest pages.
//
// Code never changes once appended: a walker's load that faults inside the guest-visible window
// gets zero in its destination register and the walker resumes after it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Shader {

// Keeps one executable copy of each distinct walker. Not locked: used under the code lock.
class SrtWalkerCache {
public:
    // The executable copy of walker bytes equal to these, or null.
    [[nodiscard]] PFN_SrtWalker Find(const u8* code, std::size_t size) const;
    // Records an executable copy of the bytes; false when null, empty or already present.
    bool Store(PFN_SrtWalker executable, const u8* code, std::size_t size);

private:
    struct Entry {
        PFN_SrtWalker code;
        std::vector<u8> bytes;
    };
    std::unordered_multimap<u64, Entry> entries;
};

// Installs code made by the walker assembler: the cached copy of equal bytes, or a new copy
// appended to the buffer. Registers the fault handler on first use. A full buffer is fatal.
[[nodiscard]] PFN_SrtWalker InstallWalkerCode(std::span<const u8> code);

// A walker read back from the pipeline cache's file. The bytes must be exactly the assembler's
// forms and pass its check against the stored flat size (walker_assembler.h); otherwise the
// walker is refused with an Error line and null is returned, and the shader is translated anew.
// A new stored walker is refused the same way when it would fill the buffer past seven eighths
// (reported once): the last eighth is kept for translation's walkers.
[[nodiscard]] PFN_SrtWalker RegisterWalkerCode(const u8* bytes, std::size_t size,
                                               u32 flattened_bufsize_dw);

// Registers SrtWalkerSignalHandler once, at priority 1 of the GPU half's fault dispatch.
void RegisterSrtWalkerFaultHandler();

// A fault of a walker's guest load: zeroes the load's destination and resumes after it. Declines
// faults outside walker code, faults of other instructions, and faults of threads that armed a
// recovery point.
bool SrtWalkerSignalHandler(void* context, void* fault_address) noexcept;

// Walker loads that faulted and were zeroed, in this process.
[[nodiscard]] u64 SrtWalkerFaultCount() noexcept;

// The executable bytes of an installed walker (what the buffer holds at its address).
[[nodiscard]] std::span<const u8> InstalledWalkerBytes(PFN_SrtWalker walker, std::size_t size);

namespace Detail {
// Maps `size` bytes of shared memory twice: writable and read-execute. False on failure.
bool MapWalkerMemory(std::size_t size, u8** writable, const u8** executable);
} // namespace Detail

} // namespace Shader
