// Shader inputs and outputs (attributes) and tessellation patch constants.
#pragma once

#include <concepts>
#include <string>

#include <fmt/format.h>

#include "common/types.h"
#include "shader_recompiler/ir/reg.h"

namespace Shader::IR {

// Every named attribute with its value; names are generated from this list.
#define SHADER_IR_ATTRIBUTE_LIST(X)                                                                \
    X(RenderTarget0, 0)                                                                            \
    X(RenderTarget1, 1)                                                                            \
    X(RenderTarget2, 2)                                                                            \
    X(RenderTarget3, 3)                                                                            \
    X(RenderTarget4, 4)                                                                            \
    X(RenderTarget5, 5)                                                                            \
    X(RenderTarget6, 6)                                                                            \
    X(RenderTarget7, 7)                                                                            \
    X(Depth, 8)                                                                                    \
    X(Null, 9)                                                                                     \
    X(Position0, 12)                                                                               \
    X(Position1, 13)                                                                               \
    X(Position2, 14)                                                                               \
    X(Position3, 15)                                                                               \
    X(Param0, 32)                                                                                  \
    X(Param1, 33)                                                                                  \
    X(Param2, 34)                                                                                  \
    X(Param3, 35)                                                                                  \
    X(Param4, 36)                                                                                  \
    X(Param5, 37)                                                                                  \
    X(Param6, 38)                                                                                  \
    X(Param7, 39)                                                                                  \
    X(Param8, 40)                                                                                  \
    X(Param9, 41)                                                                                  \
    X(Param10, 42)                                                                                 \
    X(Param11, 43)                                                                                 \
    X(Param12, 44)                                                                                 \
    X(Param13, 45)                                                                                 \
    X(Param14, 46)                                                                                 \
    X(Param15, 47)                                                                                 \
    X(Param16, 48)                                                                                 \
    X(Param17, 49)                                                                                 \
    X(Param18, 50)                                                                                 \
    X(Param19, 51)                                                                                 \
    X(Param20, 52)                                                                                 \
    X(Param21, 53)                                                                                 \
    X(Param22, 54)                                                                                 \
    X(Param23, 55)                                                                                 \
    X(Param24, 56)                                                                                 \
    X(Param25, 57)                                                                                 \
    X(Param26, 58)                                                                                 \
    X(Param27, 59)                                                                                 \
    X(Param28, 60)                                                                                 \
    X(Param29, 61)                                                                                 \
    X(Param30, 62)                                                                                 \
    X(Param31, 63)                                                                                 \
    X(ClipDistance, 64)                                                                            \
    X(CullDistance, 65)                                                                            \
    X(RenderTargetIndex, 66)                                                                       \
    X(ViewportIndex, 67)                                                                           \
    X(VertexId, 68)                                                                                \
    X(PrimitiveId, 69)                                                                             \
    X(InstanceId, 70)                                                                              \
    X(IsFrontFace, 71)                                                                             \
    X(SampleIndex, 72)                                                                             \
    X(GlobalInvocationId, 73)                                                                      \
    X(WorkgroupId, 74)                                                                             \
    X(WorkgroupIndex, 75)                                                                          \
    X(LocalInvocationId, 76)                                                                       \
    X(LocalInvocationIndex, 77)                                                                    \
    X(FragCoord, 78)                                                                               \
    X(BaryCoordNoPersp, 79)                                                                        \
    X(BaryCoordNoPerspCentroid, 80)                                                                \
    X(BaryCoordNoPerspSample, 81)                                                                  \
    X(BaryCoordSmooth, 82)                                                                         \
    X(BaryCoordSmoothCentroid, 83)                                                                 \
    X(BaryCoordSmoothSample, 84)                                                                   \
    X(BaryCoordPullModel, 85)                                                                      \
    X(InvocationId, 86)                                                                            \
    X(PatchVertices, 87)                                                                           \
    X(TessellationEvaluationPointU, 88)                                                            \
    X(TessellationEvaluationPointV, 89)                                                            \
    X(PackedHullInvocationInfo, 90)                                                                \
    X(OffChipLdsBase, 91)                                                                          \
    X(TessFactorsBufferBase, 92)                                                                   \
    X(PointSize, 93)                                                                               \
    X(StencilRef, 94)                                                                              \
    X(SampleMask, 95)                                                                              \
    X(PackedAncillary, 96)                                                                         \
    X(SubgroupLtMask, 97)                                                                          \
    X(BaseVertex, 98)                                                                              \
    X(BaseInstance, 99)                                                                            \
    X(IsHelperInvocation, 100)

// Values 10, 11 and 16 to 31 have no name.
enum class Attribute : u64 {
// Each list entry becomes an enumerator with its value spelled out, so reordering the list changes
// no value and the gaps stay open. NameOf expands the same list into case labels, so two entries
// sharing a value would stop the build there as a duplicate case.
#define SHADER_IR_ATTRIBUTE_MEMBER(name, value) name = value,
    // The expansion ends in a comma, which lets Max follow directly. Max is one past the highest
    // value, 100, and not the number of names, because the gaps count too. AttributeFlags uses it
    // as its array size and indexes by raw value, so an entry at 101 or above needs Max raised
    // with it, and the size assertion beside AttributeFlags updated.
    SHADER_IR_ATTRIBUTE_LIST(SHADER_IR_ATTRIBUTE_MEMBER)
#undef SHADER_IR_ATTRIBUTE_MEMBER
        Max = 101,
};

// Tessellation patch constants: six level-of-detail factors, then generic per-patch dwords.
enum class Patch : u64 {
    // No values are written out here, so position decides them, starting from 0. Inserting or
    // moving a name shifts all that follow, including the generic components whose numbers NameOf
    // derives by subtraction.
    TessellationLodLeft,
    TessellationLodTop,
    TessellationLodRight,
    TessellationLodBottom,
    TessellationLodInteriorU,
    // Takes value 5, the last one with a name of its own in NameOf; the generic components begin
    // right after it.
    TessellationLodInteriorV,
    // Starts the generic components at value 6, so a component's number is its value minus 6:
    // value 9 is Component3.
    SHADER_IR_FIRST_HUNDRED(Component),
    // The second argument is the leading part of the number: this line covers Component100 to
    // Component109, values 106 to 115.
    SHADER_IR_TEN(Component, 10),
    // Covers Component110 to Component119, values 116 to 125, which ends the enumeration.
    SHADER_IR_TEN(Component, 11),
};
// Pins both ends of the generic range. The first half guards the 6 that NameOf subtracts; the
// second catches a missing or extra component in between, since 119 + 6 must be 125. If either
// fails, fix the enumeration and NameOf together.
static_assert(static_cast<u64>(Patch::Component0) == 6 &&
              static_cast<u64>(Patch::Component119) == 125);

// The enumerator's name, or "<reserved attribute N>" for a value without one.
[[nodiscard]] std::string NameOf(Attribute attribute);
// The level-of-detail names for 0..5, "ComponentN" (value - 6) from 6 on.
[[nodiscard]] std::string NameOf(Patch patch);

// The attribute `count` places further; only the 64 export slots below ClipDistance can be
// reached this way.
template <std::integral N>
[[nodiscard]] constexpr Attribute operator+(Attribute attribute, N count) {
    // The bound passed is 63 + 1 = 64, the value of ClipDistance. Param0 + 5 gives 37, which is
    // Param5, while Param31 + 1 would be 64 and lies outside. The bound does not skip the unnamed
    // gaps: RenderTarget7 + 3 lands on 10, which NameOf prints as reserved. Callers stepping
    // through a group must therefore keep to that group's own length.
    return Detail::OffsetRegister(attribute, count, static_cast<s64>(Attribute::Param31) + 1);
}

} // namespace Shader::IR

// fmt does not format a scoped enumeration without a specialization like this one. It must be
// visible before the first use that formats an attribute, which is why it sits in the header.
// Inheriting from the string formatter brings its parsing along, so text options work: "{:>8}"
// pads Depth, five characters, with three spaces in front.
template <>
struct fmt::formatter<Shader::IR::Attribute> : fmt::formatter<std::string_view> {
    // The context is a template parameter because fmt uses different context types for different
    // outputs; const lets fmt call this on a constant formatter.
    template <typename FormatContext>
    auto format(Shader::IR::Attribute attribute, FormatContext& ctx) const {
        // NameOf returns a temporary string that the view merely points into. It lives until the
        // end of this full expression, so the text is written before it goes; storing the view
        // first and formatting later would leave it dangling. The base is named explicitly because
        // this `format` hides the inherited one.
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(attribute), ctx);
    }
};

// Patch needs its own specialization because it is a separate type from Attribute and converts to
// neither it nor an integer. The inherited string options apply here too: "{:<12}" pads
// Component7, ten characters, with two trailing spaces.
template <>
struct fmt::formatter<Shader::IR::Patch> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Patch patch, FormatContext& ctx) const {
        // The argument's type selects the Patch overload of NameOf. Since the result is handled as
        // text, integer options such as "{:x}" are rejected; cast the value to u64 first to log
        // its number.
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(patch), ctx);
    }
};
