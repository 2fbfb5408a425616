// Helpers of the back end's tests: a decoder of module words and a program of one stage built
// block by block.
#pragma once

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <spirv/unified1/spirv.hpp11>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Backend::SPIRV::Test {

// Dword 3 of an image sharp: a 2D colour image with identity swizzle.
inline constexpr u32 Color2D = 0x90000000;

using IR::AbstractSyntaxNode;
using NodeType = AbstractSyntaxNode::Type;

// One decoded SPIR-V instruction: its opcode and the words after the opcode word.
struct Instruction {
    spv::Op op;
    std::vector<u32> operands;
};

inline std::vector<Instruction> Decode(const std::vector<u32>& words) {
    std::vector<Instruction> out;
    for (std::size_t at = 5; at < words.size();) {
        const u32 count = words[at] >> 16;
        out.push_back({static_cast<spv::Op>(words[at] & 0xFFFF),
                       std::vector<u32>(words.begin() + at + 1, words.begin() + at + count)});
        at += count;
    }
    return out;
}

inline std::vector<Instruction> Only(const std::vector<Instruction>& all, std::initializer_list<spv::Op> ops) {
    std::vector<Instruction> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const Instruction& i) {
        return std::find(ops.begin(), ops.end(), i.op) != ops.end();
    });
    return out;
}

// Execution modes as (mode, literals...).
inline std::vector<std::vector<u32>> Modes(const std::vector<u32>& words) {
    std::vector<std::vector<u32>> out;
    for (const Instruction& i : Only(Decode(words), {spv::Op::OpExecutionMode})) {
        out.emplace_back(i.operands.begin() + 1, i.operands.end());
    }
    return out;
}

inline std::vector<u32> Capabilities(const std::vector<u32>& words) {
    std::vector<u32> out;
    for (const Instruction& i : Only(Decode(words), {spv::Op::OpCapability})) {
        out.push_back(i.operands[0]);
    }
    return out;
}

inline std::vector<std::string> Extensions(const std::vector<u32>& words) {
    std::vector<std::string> out;
    for (const Instruction& i : Only(Decode(words), {spv::Op::OpExtension})) {
        out.emplace_back(reinterpret_cast<const char*>(i.operands.data()));
    }
    return out;
}

inline bool Has(const std::vector<u32>& caps, spv::Capability capability) {
    return std::find(caps.begin(), caps.end(), static_cast<u32>(capability)) != caps.end();
}

inline u32 Mode(spv::ExecutionMode mode) {
    return static_cast<u32>(mode);
}

// Direct memory access comes with the page table and the fault buffer.
inline void AddDirectMemoryBuffers(Info& info) {
    info.uses_dma = true;
    BufferResource table{};
    table.buffer_type = BufferType::BdaPagetable;
    table.used_types = IR::Type::U64;
    info.buffers.push_back(table);
    BufferResource faults{};
    faults.buffer_type = BufferType::FaultBuffer;
    faults.used_types = IR::Type::U32;
    faults.is_written = true;
    info.buffers.push_back(faults);
}

// Ids of a few declarations, found in the words.
struct Ids {
    u32 bool_type = 0;
    u32 u32_type = 0;
    u32 true_value = 0;
    u32 false_value = 0;
    std::vector<std::pair<u32, u32>> u32_constants; // (value, id)

    [[nodiscard]] u32 Constant(u32 value) const {
        for (const auto& [v, id] : u32_constants) {
            if (v == value) {
                return id;
            }
        }
        return 0;
    }
};

inline Ids FindIds(const std::vector<u32>& words) {
    Ids ids;
    for (const Instruction& i : Decode(words)) {
        if (i.op == spv::Op::OpTypeBool) {
            ids.bool_type = i.operands[0];
        } else if (i.op == spv::Op::OpTypeInt && i.operands[1] == 32 && i.operands[2] == 0) {
            ids.u32_type = i.operands[0];
        } else if (i.op == spv::Op::OpConstantTrue) {
            ids.true_value = i.operands[1];
        } else if (i.op == spv::Op::OpConstantFalse) {
            ids.false_value = i.operands[1];
        } else if (i.op == spv::Op::OpConstant && i.operands[0] == ids.u32_type) {
            ids.u32_constants.emplace_back(i.operands[2], i.operands[1]);
        }
    }
    return ids;
}

// A program of one stage built block by block, with its own information record.
class Stage {
public:
    explicit Stage(SwStage sw = SwStage::Compute, HwStage hw = HwStage::Compute)
        : info{hw, sw, ShaderParams{user_data, code, 0xABCDEF}}, runtime{sw, hw} {
        if (hw == HwStage::Compute) {
            runtime.hw.cs.workgroup_size = {8, 4, 2};
        }
        runtime.props.fp_denorm_mode32 = AmdGpu::FpDenormMode::InOutFlush;
        runtime.props.fp_denorm_mode16_64 = AmdGpu::FpDenormMode::InOutFlush;
    }

    IR::Block* NewBlock() {
        IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        return block;
    }
    void Node(IR::Block* block) {
        AbstractSyntaxNode node;
        node.type = NodeType::Block;
        node.data.block = block;
        program.syntax_list.push_back(node);
    }
    void Node(NodeType type, AbstractSyntaxNode::Data data = {}) {
        AbstractSyntaxNode node;
        node.type = type;
        node.data = data;
        program.syntax_list.push_back(node);
    }
    // One empty block and a return: the smallest program.
    Stage& Minimal() {
        Node(NewBlock());
        Node(NodeType::Return);
        return *this;
    }
    static IR::Inst* Phi(IR::Block* block, IR::Type type,
                         std::initializer_list<std::pair<IR::Block*, IR::Value>> operands) {
        IR::Inst* phi = &*block->PrependNewInst(block->end(), IR::Opcode::Phi);
        phi->SetFlags(type);
        for (const auto& [pred, value] : operands) {
            phi->AddPhiOperand(pred, value);
        }
        return phi;
    }

    std::vector<u32> Emit(const Profile& profile = Profile{.supported_spirv = 0x10600}) {
        return EmitSPIRV(profile, runtime, program, bindings);
    }

    std::array<u32, 16> user_data{};
    std::array<u32, 4> code{};
    Pools pools;
    Info info;
    IR::Program program{info};
    RuntimeInfo runtime;
    Bindings bindings;
};

// Instructions appended to one new block of a stage.
class Builder {
public:
    explicit Builder(Stage& stage_) : stage{stage_}, block{stage.NewBlock()} {
        stage.Node(block);
    }
    IR::Value operator()(IR::Opcode op, std::initializer_list<IR::Value> args, u64 flags = 0) {
        return IR::Value{&*block->PrependNewInst(block->end(), op, args, flags)};
    }
    void Finish() {
        (*this)(IR::Opcode::Epilogue, {});
        stage.Node(NodeType::Return);
    }

    Stage& stage;
    IR::Block* block;
};

// A full-screen triangle from the vertex index; `z` and `w` for the position.
inline void FullscreenVertex(Stage& vertex, f32 z, f32 w) {
    Builder b{vertex};
    b(IR::Opcode::Prologue, {});
    const IR::Value id = b(IR::Opcode::GetAttributeU32, {IR::Value{IR::Attribute::VertexId}, IR::Value{0U}});
    const auto pick = [&](u32 vertex_id, f32 chosen, f32 other) {
        return b(IR::Opcode::SelectF32, {b(IR::Opcode::IEqual32, {id, IR::Value{vertex_id}}), IR::Value{chosen}, IR::Value{other}});
    };
    const IR::Value x = pick(1, 3.0f, -1.0f);
    const IR::Value y = pick(2, 3.0f, -1.0f);
    for (const auto& [value, comp] : {std::pair{x, 0U}, {y, 1U}, {IR::Value{z}, 2U}, {IR::Value{w}, 3U}}) {
        b(IR::Opcode::SetAttribute, {IR::Value{IR::Attribute::Position0}, value, IR::Value{comp}});
    }
    vertex.info.stores.Set(IR::Attribute::Position0, 0);
    b.Finish();
}

// Profiles of the tests: the SPIR-V 1.6 target and nothing else unless a test says so.
inline Profile BareProfile() {
    Profile profile{};
    profile.supported_spirv = 0x10600;
    return profile;
}


// The id a debug name names (0 when none does).
inline u32 IdOf(const std::vector<u32>& words, std::string_view name) {
    for (const Instruction& i : Only(Decode(words), {spv::Op::OpName})) {
        if (reinterpret_cast<const char*>(&i.operands[1]) == name) {
            return i.operands[0];
        }
    }
    return 0;
}

// The decorations of an id, each as (decoration, literals...).
inline std::vector<std::vector<u32>> DecorationsOf(const std::vector<u32>& words, u32 id) {
    std::vector<std::vector<u32>> out;
    for (const Instruction& i : Only(Decode(words), {spv::Op::OpDecorate})) {
        if (i.operands[0] == id) {
            out.emplace_back(i.operands.begin() + 1, i.operands.end());
        }
    }
    return out;
}

inline std::vector<u32> Decoration(spv::Decoration decoration, std::initializer_list<u32> literals = {}) {
    std::vector<u32> out{static_cast<u32>(decoration)};
    out.insert(out.end(), literals.begin(), literals.end());
    return out;
}

inline std::vector<std::vector<u32>> Sorted(std::vector<std::vector<u32>> decorations) {
    std::sort(decorations.begin(), decorations.end());
    return decorations;
}

// The variable's decorations sorted, for comparisons that do not depend on their sequence.
inline std::vector<std::vector<u32>> SortedDecorations(const std::vector<u32>& words, std::string_view name) {
    std::vector<std::vector<u32>> out = DecorationsOf(words, IdOf(words, name));
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace Shader::Backend::SPIRV::Test
