// A translated shader program and the pools its instructions and blocks live in.
#pragma once

#include <vector>

#include "common/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {

struct Info;

// Storage of one compilation job; released all at once after the job. Blocks are released (and
// destroyed with the pools) before instructions, since they unlink the instructions they hold.
struct Pools {
    static constexpr u32 InstPoolSize = 8192;
    static constexpr u32 BlockPoolSize = 32;

    Common::ObjectPool<IR::Inst> inst_pool{InstPoolSize};
    Common::ObjectPool<IR::Block> block_pool{BlockPoolSize};

    void ReleaseContents() {
        block_pool.ReleaseContents();
        inst_pool.ReleaseContents();
    }
};

namespace IR {

struct Program {
    explicit Program(Info& info_) : info{info_} {}

    AbstractSyntaxList syntax_list;
    // In the sequence the front end made them; the first is the entry block.
    BlockList blocks;
    BlockList post_order_blocks;
    // The program's decoded guest instructions.
    std::vector<Gcn::GcnInst> ins_list;
    // Next free virtual register number.
    u32 next_reg_index = 0;
    Info& info;
};

} // namespace IR
} // namespace Shader
