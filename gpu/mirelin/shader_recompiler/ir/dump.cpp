/*
 * Turns IR blocks and syntax nodes into text, using two maps that give blocks and instructions
 * their numbers. DumpProgramText numbers the blocks first, then DumpBlock numbers instructions as
 * they turn up, drawing on the same counter. DumpASLNode only reads the maps, so it has to run
 * after the program text was made. Broken operand types and unknown phi blocks are shown in the
 * text, while an unnumbered predecessor or syntax-node block is fatal.
 */
#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/ir/dump.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR {
namespace {

// A map lookup that must succeed: a miss is the fatal stop.
template <typename Map, typename Key>
std::size_t Lookup(const Map& map, const Key& key) {
    // Unlike operator[], find leaves the map unchanged, which lets the syntax-node dump take const
    // maps.
    const auto it = map.find(key);
    if (it == map.end()) {
        UNREACHABLE_MSG("map::at:  key not found");
    }
    return it->second;
}

// Emplace does nothing for a known instruction, so the counter moves only on first sight. With the
// counter at 7, a new instruction gets 7 and leaves 8; asking again returns 7.
std::size_t NumberOf(const Inst* inst, InstNumbers& inst_numbers, std::size_t& next_number) {
    const auto [it, inserted] = inst_numbers.emplace(inst, next_number);
    if (inserted) {
        ++next_number;
    }
    return it->second;
}

// Kinds without a case, such as F64, print as a placeholder instead of stopping the dump.
std::string ImmediateText(const Value& arg) {
    switch (arg.Kind()) {
    case Type::Void:
        return "<null>";
    case Type::ScalarReg:
        return fmt::format("{}", arg.ScalarReg());
    case Type::VectorReg:
        return fmt::format("{}", arg.VectorReg());
    case Type::VirtualReg:
        return fmt::format("{}", arg.VirtualReg());
    case Type::Attribute:
        return fmt::format("{}", arg.Attribute());
    case Type::Patch:
        return fmt::format("{}", arg.Patch());
    case Type::U1:
        return arg.U1() ? "true" : "false";
    case Type::U8:
        return fmt::format("{}", arg.U8());
    case Type::U16:
        return fmt::format("{}", arg.U16());
    case Type::U32:
        return fmt::format("{}", arg.U32());
    case Type::U64:
        return fmt::format("{}", arg.U64());
    case Type::F32:
        return fmt::format("{}", arg.F32());
    default:
        return "<unknown immediate type>";
    }
}

// An operand may be seen before its definition, as with a phi fed by a later block. It gets its
// number here, and its defining line then prints the same one.
std::string ArgText(const Value& arg, InstNumbers& inst_numbers, std::size_t& next_number) {
    if (const Inst* const inst = arg.TryInst()) {
        return fmt::format("%{}", NumberOf(inst, inst_numbers, next_number));
    }
    return ImmediateText(arg);
}

// RegType::None has no case and would be fatal, so DumpBlock tests for it before calling.
std::string TagText(const RegTag& tag) {
    switch (tag.type) {
    case RegType::ScalarReg:
        return fmt::format("SGPR{}", tag.index);
    case RegType::VectorReg:
        return fmt::format("VGPR{}", tag.index);
    case RegType::Scc:
        return "SCC";
    case RegType::Exec:
        return "EXEC";
    case RegType::VccLo:
        return "VCC_LO";
    case RegType::VccHi:
        return "VCC_HI";
    case RegType::M0:
        return "M0";
    case RegType::GotoVariable:
        return fmt::format("GOTO{}", tag.index);
    case RegType::VirtualReg:
        return fmt::format("{}", tag.reg);
    default:
        UNREACHABLE();
    }
}

// The map is const here: a condition instruction needs a number from an earlier DumpBlock, or
// Lookup stops.
std::string CondText(const U1& cond, const InstNumbers& inst_numbers) {
    if (const Inst* const inst = cond.TryInst()) {
        return fmt::format("%{}", Lookup(inst_numbers, inst));
    }
    return ImmediateText(cond);
}

} // Anonymous namespace

std::string DumpBlock(const Block& block, const BlockNumbers& block_numbers,
                      InstNumbers& inst_numbers, std::size_t& next_number) {
    std::string text = "Block";
    // The block itself may lack a number and then prints without one; its predecessors may not.
    if (const auto it = block_numbers.find(&block); it != block_numbers.end()) {
        text += fmt::format(" ${}", it->second);
    }
    text += " predecessors [";
    for (std::size_t i = 0; i < block.imm_predecessors.size(); ++i) {
        const auto it = block_numbers.find(block.imm_predecessors[i]);
        ASSERT(it != block_numbers.end());
        text += fmt::format("{}${}", i == 0 ? "" : ", ", it->second);
    }
    text += "]\n";
    for (const Inst& inst : block) {
        const Opcode op = inst.GetOpcode();
        text += fmt::format("[{:016x}] ", reinterpret_cast<uptr>(&inst));
        // The opcode table's type decides this, not the instruction's own Type().
        const bool has_result = TypeOf(op) != Type::Void;
        if (has_result) {
            text += fmt::format("%{:<5} = {}", NumberOf(&inst, inst_numbers, next_number), op);
        } else {
            // Nine spaces equal the width of "%", the five-wide number and " = ", so the opcodes
            // of both branches line up for numbers up to 99999.
            text += fmt::format("         {}", op);
        }
        if (op == Opcode::ReadConst || op == Opcode::ImageSampleRaw) {
            text += fmt::format(" (flags={:#x}) ", inst.Flags<u32>());
        } else if (op == Opcode::ReadConstBuffer) {
            const auto info = inst.Flags<BufferInstInfo>();
            text += fmt::format(" (sharp_source={}, flatbuf_off_dw={:#x}) ",
                                info.sharp_source.Value(), info.flatbuf_off_dw.Value());
        }
        for (std::size_t i = 0; i < inst.NumArgs(); ++i) {
            text += i == 0 ? " " : ", ";
            const Value arg = inst.Arg(i);
            if (op == Opcode::Phi) {
                const Block* const pred = inst.PhiBlock(i);
                const auto it = block_numbers.find(pred);
                // An unnumbered phi block prints its address, so a phi with a stale block can
                // still be dumped.
                const std::string block_text =
                    it != block_numbers.end()
                        ? fmt::format("{{Block ${}}}", it->second)
                        : fmt::format("$<unknown block {:016x}>", reinterpret_cast<uptr>(pred));
                text +=
                    fmt::format("[ {}, {} ]", ArgText(arg, inst_numbers, next_number), block_text);
                // Phi operands skip the type check below.
                continue;
            }
            text += ArgText(arg, inst_numbers, next_number);
            const Type expected = ArgTypeOf(op, i);
            // A mismatch is written beside the operand and the dump goes on, which keeps malformed
            // IR readable.
            if (!AreTypesCompatible(arg.Type(), expected)) {
                text += fmt::format("<type error: {} != {}>", arg.Type(), expected);
            }
        }
        if (has_result) {
            text += fmt::format(" (uses: {})", inst.UseCount());
            if (inst.GetRegTag().type != RegType::None) {
                text += fmt::format(" (tag: {})", TagText(inst.GetRegTag()));
            }
            if (op == Opcode::Phi) {
                text += fmt::format(" (scc{})", inst.scc_index);
            }
        }
        text += "\n";
    }
    return text;
}

std::string DumpASLNode(const AbstractSyntaxNode& node, const BlockNumbers& block_numbers,
                        const InstNumbers& inst_numbers) {
    const auto block = [&](const Block* b) {
        return Lookup(block_numbers, b);
    };
    const auto cond = [&](const U1& c) {
        return CondText(c, inst_numbers);
    };
    const AbstractSyntaxNode::Data& data = node.data;
    // There is no default, so a node type outside the listed ones falls through to the fatal stop
    // at the end.
    switch (node.type) {
    case AbstractSyntaxNode::Type::Block:
        return fmt::format("Block: ${}", block(data.block));
    case AbstractSyntaxNode::Type::If:
        return fmt::format("If: cond = {}, body = ${}, merge = ${}", cond(data.if_node.cond),
                           block(data.if_node.body), block(data.if_node.merge));
    case AbstractSyntaxNode::Type::EndIf:
        return fmt::format("EndIf: merge = ${}", block(data.end_if.merge));
    case AbstractSyntaxNode::Type::Loop:
        return fmt::format("Loop: body = ${}, continue = ${}, merge = ${}", block(data.loop.body),
                           block(data.loop.continue_block), block(data.loop.merge));
    case AbstractSyntaxNode::Type::Repeat:
        return fmt::format("Repeat: cond = {}, header = ${}, merge = ${}", cond(data.repeat.cond),
                           block(data.repeat.loop_header), block(data.repeat.merge));
    case AbstractSyntaxNode::Type::Break:
        return fmt::format("Break: cond = {}, merge = ${}, skip = ${}", cond(data.break_node.cond),
                           block(data.break_node.merge), block(data.break_node.skip));
    case AbstractSyntaxNode::Type::Return:
        return "Return";
    case AbstractSyntaxNode::Type::Unreachable:
        return "Unreachable";
    }
    UNREACHABLE();
}

std::string DumpProgramText(const Program& program, BlockNumbers& block_numbers,
                            InstNumbers& inst_numbers) {
    std::size_t next_number = 0;
    // Every block needs its number before the first one is printed, because a loop header lists a
    // later block as predecessor. With three blocks numbered 0 to 2, the first instruction seen
    // becomes %3.
    for (const Block* const block : program.blocks) {
        block_numbers.emplace(block, next_number++);
    }
    std::string text;
    for (const Block* const block : program.blocks) {
        text += DumpBlock(*block, block_numbers, inst_numbers, next_number);
        text += "\n";
    }
    return text;
}

} // namespace Shader::IR
