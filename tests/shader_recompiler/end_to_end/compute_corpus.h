// A corpus of guest compute shader binaries (GCN code assembled by LLVM's AMDGPU assembler with
// the guest binary header after it, compute/<name>.s) with, for each, the buffers and user data
// of a dispatch and the output a plain C++ reference computes from the program's comment.
//
// Use: for each `Program` of `Programs()`, `make(workgroup_size, invocations)` gives a `Case`;
// map and fill its `guest_tables` when there are any (they must be readable at their guest
// addresses when the flat buffer is refreshed), run `program` (ComputeRunner::Run plays the
// pipeline cache) and compare buffer `output` with `expected` (and those of `also_expected`),
// bit for bit.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"
#include "gcn_runner.h"

namespace GcnCorpus {

// A guest shader binary: its code and the hash from its binary header.
struct GuestShader {
    std::vector<u32> code;
    u64 hash = 0;
};

// Reads <name>.shader from the corpus folder and finds its binary header as the guest's loaders
// do: at dword 2 * imm + 2 after the leading "s_mov_b32 vcc_hi, #imm", else the first "OrbShdr"
// within the first 64 KiB. The code is the header's length in bytes from the start. Empty code
// (and a test failure) when the file or its header is missing.
GuestShader Load(std::string_view name);

// Where the programs that reach guest memory keep their tables: a range of `GuestTableBytes`
// that the caller maps readable (inside the guest-visible window) before running them, and keeps
// free of anything else it places in guest memory (program code, its own buffers).
inline constexpr VAddr GuestTableBase = 0x20000C0000ULL;
inline constexpr std::size_t GuestTableBytes = 0x10000;

struct Case {
    GuestShader shader;          // `program.code` refers to `shader.code`: move, never copy, a case
    GcnRun::ComputeProgram program;
    std::vector<GcnRun::GuestBuffer> guest_tables; // bytes the program reads from guest memory
    std::size_t output = 1;      // index of the output buffer in `program.buffers`
    std::vector<u32> expected;   // that buffer's words after the dispatch
    // Further buffers the dispatch writes: (index in `program.buffers`, expected words).
    std::vector<std::pair<std::size_t, std::vector<u32>>> also_expected;
};

struct Program {
    std::string_view name;     // file <name>.shader
    std::string_view computes; // one line: what the program computes
    bool needs_guest_memory;   // reads `guest_tables` (through the flat buffer's walker)
    // The dispatch of `invocations` invocations (a multiple of 256) in workgroups of
    // `workgroup_size` (64 or 256).
    Case (*make)(u32 workgroup_size, u32 invocations);
};

std::span<const Program> Programs();
// Programs that also need their global-data-share counters (dwords 0 to 2) to be 0 when they are
// dispatched (the guest's command stream sets them; the runner's GDS buffer starts zeroed).
std::span<const Program> ProgramsWithZeroedGds();
// Test output names a program by its name.
void PrintTo(const Program& program, std::ostream* os);
const Program& Find(std::string_view name);

// Where the tables of `resource_table` put the multiplier k, and the constants its second
// dispatch in a test may switch to (see ResourceTableExpected).
struct ResourceTable {
    static constexpr VAddr Root = GuestTableBase + 0x40;
    static constexpr VAddr Child = GuestTableBase + 0x1000 + 0x80; // on another page
    static constexpr u32 MultiplierDword = 300;
    static constexpr u64 Constants = 0x30000;
    static constexpr u64 OtherConstants = 0x38004; // not 16-byte aligned
};
// The output of `resource_table` over `in` with multiplier k and constants c, with `group_size`
// invocations per workgroup.
std::vector<u32> ResourceTableExpected(const std::vector<u32>& in, u32 k, const std::vector<u32>& c,
                                       u32 group_size);

} // namespace GcnCorpus
