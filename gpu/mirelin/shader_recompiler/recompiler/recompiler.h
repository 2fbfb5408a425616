// The single entry of the shader recompiler: one guest GCN shader stage in, one finished IR
// program out, ready for the SPIR-V back end.
#pragma once

#include <functional>
#include <span>

#include "common/types.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {

struct Info;
struct Profile;
struct RuntimeInfo;

namespace Gcn {
class CFG;
}

// The dword a guest stage normally begins with: "s_mov_b32 vcc_hi, #imm" with a literal.
inline constexpr u32 token_mov_vcchi = 0xBEEB03FF;

// Decodes `code` (at least one dword: the stage from its first dword to the end of its last
// instruction), builds and translates its control-flow graph, and runs the IR passes in their
// fixed order with the structurizer in the middle. `pools` are emptied first, so the program
// translated before with them is released; the returned program lives in them and refers to
// `info`. `guest_reads_done`, when set, is called once on this thread as soon as no more guest
// memory is read for the stage. An instruction without a translation is logged and, once every
// block has been translated, ends the process; no partial program is returned.
[[nodiscard]] IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                                           RuntimeInfo& runtime_info, const Profile& profile,
                                           const std::function<void()>& guest_reads_done = {});

// Translates every block of the graph into a new IR block of `pools`, in ascending address,
// puts the stage's prologue in front, links the blocks along the graph's branches and sets the
// program's post order.
void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg,
                          const RuntimeInfo& runtime_info, const Profile& profile);

// The block of every block node of the list, in list order.
[[nodiscard]] IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list);

} // namespace Shader
