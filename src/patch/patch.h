// Two edits of the loaded image after import binding: the patch file of outside tooling, which
// replaces byte ranges and keeps image pointers in them valid, and the redirection of the guest's
// thread-control-block loads to where this runtime keeps each thread's TCB pointer.
#pragma once

#include <cstdint>
#include <cstdio>

namespace runtime {
struct Segment;
struct Reloc;
}  // namespace runtime

// With the same types as the start-up's declarations of them, so that both can be seen together.
extern "C" {
// Ends the run with the patch file's line when the file cannot be opened; the start calls it with
// the other checks of the command line, long before the file is applied.
void check_patch_file(const char* path);
// Applies the whole patch file to the image or ends the run with its message.
void apply_patches(const char* path, const runtime::Segment* segments, uint64_t segment_count,
                   const runtime::Reloc* relocs, uint64_t reloc_count);
// Points every `mov rax, gs:[0]` in the executable segments at the TCB slot; returns the count.
uint64_t patch_tcb_loads(const runtime::Segment* segments, uint64_t segment_count);
}

namespace patch {
inline constexpr uint64_t kMaxEntryLength = 4096;

// What a patch file did: its entries, their data bytes and the pointers rebased.
struct Applied {
    uint64_t writes = 0;
    uint64_t bytes = 0;
    uint64_t rebased = 0;
};
// Reads a patch file from `file` (null: it could not be opened) and applies it: null, or the
// failure message. The entries before a failing one stay applied.
const char* ApplyFile(FILE* file, uint8_t* image, const void* segments, uint64_t segment_count, const void* relocs,
                      uint64_t reloc_count, Applied* applied);
// The same two edits on an image at an explicit host address (the program uses the loaded image).
void Apply(const char* path, uint8_t* image, const void* segments, uint64_t segment_count, const void* relocs,
           uint64_t reloc_count);
uint64_t RedirectTcbLoads(uint8_t* image, const void* segments, uint64_t segment_count, uint32_t slot_offset);
}  // namespace patch
