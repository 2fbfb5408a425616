/*
 * Turns an IR block into text that tests can compare. DumpBlock walks the block once and passes
 * each argument to ValueText, which picks a spelling by the value's kind and asks InstName for the
 * number when the value is an instruction's result. No numbers are stored: they are counted from
 * the block on demand, so an inserted instruction renumbers all later ones.
 */
#include "ir_text.h"

#include <fmt/format.h>

#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/opcodes.h"

namespace GcnTest {

namespace {

using Shader::IR::Type;

// Compares addresses, not contents, so two identical instructions still get their own numbers.
std::string InstName(const Shader::IR::Inst* inst, const Shader::IR::Block& block) {
    std::size_t index = 0;
    for (const Shader::IR::Inst& candidate : block) {
        if (&candidate == inst) {
            return fmt::format("%{}", index);
        }
        ++index;
    }
    return "%?";
}

// For example, 65535 as a U32 prints as 65535u and 65536 as 0x10000u.
template <typename T>
std::string Integer(T value, std::string_view suffix) {
    return value >= 0x10000 ? fmt::format("{:#x}{}", value, suffix) : fmt::format("{}{}", value, suffix);
}

} // namespace

std::string ValueText(const Shader::IR::Value& value, const Shader::IR::Block& block) {
    switch (value.Kind()) {
    case Type::Void: return "_";
    case Type::Opaque: return InstName(value.Inst(), block);
    case Type::ScalarReg: return fmt::format("{}", value.ScalarReg());
    case Type::VectorReg: return fmt::format("{}", value.VectorReg());
    case Type::Attribute: return Shader::IR::NameOf(value.Attribute());
    case Type::U1: return value.U1() ? "true" : "false";
    case Type::U8: return Integer(value.U8(), "u8");
    case Type::U16: return Integer(value.U16(), "u16");
    case Type::U32: return Integer(value.U32(), "u");
    case Type::U64: return Integer(value.U64(), "ull");
    case Type::F32: return fmt::format("{}f", value.F32());
    case Type::F64: return fmt::format("{}d", value.F64());
    default: return fmt::format("<{}>", value.Kind());
    }
}

std::string DumpBlock(const Shader::IR::Block& block) {
    std::string out;
    std::size_t index = 0;
    for (const Shader::IR::Inst& inst : block) {
        if (inst.Type() != Type::Void) {
            out += fmt::format("%{} = ", index);
        }
        out += Shader::IR::NameOf(inst.GetOpcode());
        for (std::size_t arg = 0; arg < inst.NumArgs(); ++arg) {
            out += arg == 0 ? " " : ", ";
            out += ValueText(inst.Arg(arg), block);
        }
        if (const auto flags = inst.Flags<std::uint64_t>(); flags != 0) {
            out += fmt::format(" [flags {:#x}]", flags);
        }
        out += '\n';
        // Void instructions advance the index too, though their number isn't printed; InstName
        // counts the same way, so the two agree.
        ++index;
    }
    if (!block.branch_cond.IsEmpty()) {
        out += "branch_cond " + ValueText(block.branch_cond, block) + '\n';
    }
    return out;
}

} // namespace GcnTest
