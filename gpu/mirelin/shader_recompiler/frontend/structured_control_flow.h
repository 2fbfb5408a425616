// Structured control flow from the control-flow graph: every branch becomes a goto in one flat
// statement tree, the gotos are removed one by one by moving them outward or inward, lifting
// them and turning them into conditionals and loops (goto elimination after Erosa and Hendren),
// with boolean goto variables carrying decisions across moved code, and the tree is written out
// as an abstract syntax list whose IR blocks get the edges of the structured flow.
#pragma once

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {

// The graph's blocks must carry their translated IR blocks (`ir_block`), and a block with a
// condition other than True or False must carry its branch condition, which is consumed. New IR
// blocks (loop headers, continue and return blocks, merge points) are made in `pools`.
[[nodiscard]] IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, const Info& info);

} // namespace Shader::Gcn
