// The IR passes. Each rewrites the program in place and needs its post order to be current.
#pragma once

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {
struct Profile;
struct RuntimeInfo;
} // namespace Shader

namespace Shader::Optimization {

// Replaces every register, goto-variable and virtual-register read with the value last written
// on every path, inserting phis where paths meet. The writes stay for dead code elimination.
void SsaRewritePass(IR::Program& program);

// Turns every phi back into register traffic: a phi made for a register becomes a read of that
// register; any other phi becomes a fresh virtual register, written at the end of each
// predecessor and read in its place.
void LowerPhisToRegsPass(IR::Program& program);

// Routes every value whose use is no longer dominated by its definition through a fresh virtual
// register, for SsaRewritePass to resolve again.
void SsaRepairPass(IR::Program& program);

// Lane reads at an immediate lane take the value last written to that lane, through new phis
// where writes meet; reads it cannot resolve stay.
void ReadLaneEliminationPass(IR::Program& program);

// For hosts without 64-bit floats: F64 operations become F32 ones and double bit patterns are
// converted explicitly when they enter or leave 32-bit registers.
void LowerFp64ToFp32(IR::Program& program);

// The binary64 pattern (low word, high word) of an F32, emitted at `ir`'s position.
[[nodiscard]] IR::Value F32ToPackedF64(IR::IREmitter& ir, const IR::F32& value);

// Inverse ballots of masks built from ballots, 64-bit logic, selects and phis become the
// invocation's own boolean.
void InverseBallotEliminationPass(IR::Program& program);

// Masked bit counts, packed ancillary fields and float class tests become portable IR.
void LowerHardwareIntrinsics(IR::Program& program);

// Compute programs on hosts without explicit workgroup layouts: 16-bit shared accesses become
// 32-bit ones (writes atomically on their dword), and 64-bit ones too unless a 64-bit shared
// atomic needs them.
void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile);

// Compute programs whose shared memory the host cannot hold, or whose mixed access widths it
// cannot alias: shared memory moves into a storage buffer, one slice per workgroup.
void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile);

// Barriers between shared writes and reads: workgroup barriers outside divergent control flow
// for 64-invocation workgroups when the profile needs them, subgroup barriers otherwise.
void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile);

// On hosts whose subgroups are narrower than 64 lanes: lane masks, lane numbers and inverse
// ballots from the invocation index; ballots and lane reads of each 64-invocation group through
// a scratch area after the workgroup's shared memory.
void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile);

// Every constant load of a resource-table chain rooted in a user-data register gets a dword of
// the flat buffer, filled by a generated walker; ends by refreshing the flat buffer.
void FlattenExtendedUserdataPass(IR::Program& program);

// Constant loads without a flat-buffer slot become reads of bounded storage-buffer bindings
// (at most 40 records in all); the rest go to the back end's direct-memory reads when
// VARDENNE_DIRECT_MEMORY_ACCESS is on, read zero (64-bit-address loads) or stop.
void LowerDynamicReadConstPass(IR::Program& program);

// Whole-wave branch conditions (some lane / no lane of the wave has e) that decide only work
// each lane does for itself become the lane's own e: ballots of values the same on every
// invocation, skips around masked work and loops left once every lane is idle. Runs on the
// structured program, before wave64 lowering.
void WholeWaveBranchPass(IR::Program& program);

// Folds results known at compile time, cancels pairs that undo each other exactly, re-associates
// additions, multiplications and logical operations with immediates and puts immediates on the
// right. One sweep over `post_order_blocks`, in reverse.
void ConstantPropagationPass(IR::BlockList& post_order_blocks);

// Removes instructions whose results reach nothing with side effects, dead phi cycles included.
void DeadCodeEliminationPass(IR::Program& program);

// Hoists a single-operand operation shared by every value entering a group of phis past the
// phis, and merges groups of phis of the same structure.
void PhiSimplificationPass(IR::Program& program);

// The last pass: records in the information record what the program uses, adds the
// flattened-buffer binding for constant reads and, when VARDENNE_DIRECT_MEMORY_ACCESS is on and
// a constant read has no flat-buffer dword, the page-table and fault-buffer bindings.
void CollectShaderInfoPass(IR::Program& program, const Profile& profile);

// Vertex programs: adds the clip-plane buffer record and writes a clip distance for every
// enabled user clip plane after the position is exported.
void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info);

// Fragment programs with clip-distance emulation: discards where any component of the extra
// input (the next free parameter) is negative, and counts that input.
void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info);

// Scales interpolated parameters by 1 + 2^-16 before they are floored, truncated or converted
// to integers.
void InterpolatedIntegerPass(IR::Program& program);

// Export-ring stores, local-stage LDS writes and the geometry stage's ring accesses become
// attribute writes and reads (the geometry-to-vertex ring through the copy shader's layout).
void RingAccessElimination(IR::Program& program, const RuntimeInfo& runtime_info);

// Formatted buffer loads and stores become raw 8, 16 and 32-bit accesses with explicit
// unpacking, packing, number conversion and swizzling. Runs after resource patching.
void LowerBufferFormatToRaw(IR::Program& program);

namespace Detail {
// Usage collection with the direct-memory switch given.
void CollectShaderInfo(IR::Program& program, bool direct_memory);
// The pass with the direct-memory switch given.
void LowerDynamicReadConst(IR::Program& program, bool direct_memory);
} // namespace Detail

} // namespace Shader::Optimization
