/*
 * Turns attribute and patch values into text, taking the attribute cases from the shared list so
 * that a new entry needs no edit here.
 */
#include "shader_recompiler/ir/attribute.h"

namespace Shader::IR {

std::string NameOf(Attribute attribute) {
    switch (attribute) {
#define SHADER_IR_ATTRIBUTE_CASE(name, value)                                                      \
    case Attribute::name:                                                                          \
        return #name;
        SHADER_IR_ATTRIBUTE_LIST(SHADER_IR_ATTRIBUTE_CASE)
#undef SHADER_IR_ATTRIBUTE_CASE
    default:
        // The cast matters: formatting the attribute itself would pick its fmt formatter, which
        // calls this function again without end.
        return fmt::format("<reserved attribute {}>", static_cast<u64>(attribute));
    }
}

std::string NameOf(Patch patch) {
    switch (patch) {
    case Patch::TessellationLodLeft:
        return "TessellationLodLeft";
    case Patch::TessellationLodTop:
        return "TessellationLodTop";
    case Patch::TessellationLodRight:
        return "TessellationLodRight";
    case Patch::TessellationLodBottom:
        return "TessellationLodBottom";
    case Patch::TessellationLodInteriorU:
        return "TessellationLodInteriorU";
    case Patch::TessellationLodInteriorV:
        return "TessellationLodInteriorV";
    default:
        // Value 6 gives Component0 and 125 gives Component119; larger values simply keep counting.
        return fmt::format("Component{}", static_cast<u64>(patch) - 6);
    }
}

} // namespace Shader::IR
