#include <array>
#include <string_view>

#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

namespace {
constexpr std::array<std::string_view, NUM_TYPE_BITS> TYPE_NAMES{
#define SHADER_IR_TYPE_NAME(name) #name,
    SHADER_IR_TYPE_LIST(SHADER_IR_TYPE_NAME)
#undef SHADER_IR_TYPE_NAME
};
} // Anonymous namespace

std::string NameOf(Type type) {
    const u32 bits = static_cast<u32>(type);
    if (bits == 0) {
        return "Void";
    }
    std::string result;
    for (u32 bit = 0; bit < NUM_TYPE_BITS; ++bit) {
        if ((bits & (1U << bit)) == 0) {
            continue;
        }
        if (!result.empty()) {
            result += '|';
        }
        result += TYPE_NAMES[bit];
    }
    // Bits above the last member have no name; keep them visible rather than dropping them.
    const u32 unnamed = bits & ~((1U << NUM_TYPE_BITS) - 1);
    if (unnamed != 0) {
        if (!result.empty()) {
            result += '|';
        }
        result += fmt::format("{:#x}", unnamed);
    }
    return result;
}

} // namespace Shader::IR
