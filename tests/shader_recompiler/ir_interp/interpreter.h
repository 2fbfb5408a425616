// An interpreter of IR programs, the oracle of the pass tests: it runs one workgroup of
// invocations, each with its own values and register file, and reports what the program wrote.
// Rules come from what the opcodes mean; an opcode without a rule stops the run by name.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR::Interp {

enum class Flow {
    // From block to block along the edges: an unconditional block goes to its first successor;
    // a block with a branch condition to its taken block when the condition holds, else to its
    // other successor.
    BlockEdges,
    // Along the program's syntax list (If, Loop, Repeat, Break, Return nodes).
    SyntaxList,
};

struct Inputs {
    u32 workgroup_size = 1;
    // Invocations per subgroup (a power of two up to 64); consecutive invocations form one.
    u32 subgroup_size = 64;
    Flow flow = Flow::BlockEdges;
    // The block a conditional block goes to when its condition holds; by default the taken
    // branch of its control-flow block (`cfg_block`), or its first successor when it has none.
    std::function<Block*(const Block&)> taken_block;
    std::vector<u32> user_data;
    // (attribute, component) -> one 32-bit value per invocation. LocalInvocationId (x = the
    // invocation's number, y = z = 0) and WorkgroupId (0) need no entry.
    std::map<std::pair<Attribute, u32>, std::vector<u32>> attributes;
    // Storage buffers by binding number: a buffer instruction's handle is the immediate binding
    // number and its address the index of an element of the access's width (bytes for U8,
    // halfwords for U16, dwords for 32-bit scalars and vectors, which start at that dword, and
    // eight-byte words for U64). Constant buffer reads take a dword index.
    std::vector<std::vector<u8>> buffers;
    // Before resource patching a buffer instruction's handle is the guest's descriptor: the
    // binding whose bytes stand at the descriptor's base address.
    std::map<u64, u32> guest_buffers;
    u32 shared_memory_size = 0;
    // The global data share's initial bytes: shared accesses whose flags have bit 0 set, and
    // the append and consume counters (at a dword index). An append or consume acts once per
    // subgroup: the counter moves by the number of its lanes whose condition holds, and every
    // lane gets the value before.
    std::vector<u8> gds;
    // Guest memory: the dword at an address, or nothing where it cannot be read. A flattened
    // constant read (one with a flat-buffer dword) reads `info`'s flat buffer instead. Constant
    // reads through a 64-bit address read it, and so do constant-buffer reads whose binding is a
    // record of a guest range (type ReadConst) in `info`, through the record's rebuilt
    // descriptor.
    std::function<std::optional<u32>(u64 address)> read_guest;
    const Info* info = nullptr;
    // Instructions executed over all invocations before the run is stopped.
    u64 max_steps = 1'000'000;
};

// Tessellation reads have no control points or patch behind them: each reads a code naming what
// it read, so that tests can tell which control point, attribute and component were addressed.
[[nodiscard]] constexpr u32 TessReadCode(u32 control_point, u32 attribute, u32 component,
                                         bool output) {
    return (output ? 0x80000000U : 0U) | (control_point << 12) | (attribute << 4) | component;
}
[[nodiscard]] constexpr u32 PatchReadCode(Patch patch) {
    return 0x40000000U | static_cast<u32>(patch);
}

struct Outputs {
    // (invocation, attribute, component) -> the 32 bits written last.
    std::map<std::tuple<u32, Attribute, u32>, u32> attributes;
    std::vector<std::vector<u8>> buffers;
    std::vector<u8> shared_memory;
    std::vector<u8> gds;
    // Image instructions have no image behind them: each reads component i as i + 1 (in its
    // result's type), and the number of invocations that ran it is counted here.
    std::map<const Inst*, u32> image_runs;

    friend bool operator==(const Outputs&, const Outputs&) = default;
};

struct Result {
    // Empty when the run completed.
    std::string error;
    Outputs outputs;
    u64 steps = 0;
};

// Invocations advance round-robin one instruction at a time, so unsynchronised read-modify-write
// sequences interleave. A barrier acts once every live invocation of the workgroup waits at it
// (live invocations waiting at different barriers stop the run);
// a subgroup operation once every live invocation of its subgroup waits (at a barrier or a
// subgroup operation), with the lanes waiting at that same instruction as its active lanes. When
// no invocation can move, the run stops with a report of where each one waits.
[[nodiscard]] Result Run(const Program& program, const Inputs& inputs);

// Readable text of outputs, for failure messages.
[[nodiscard]] std::string Describe(const Outputs& outputs);

} // namespace Shader::IR::Interp
