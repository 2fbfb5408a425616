/*
 * Decodes a colour vector by splitting it, running components 0 to 2 through the front end's gamma
 * conversion and rebuilding it with component 3 untouched, because sRGB alpha is linear.
 */
#include "shader_recompiler/ir/passes/reinterpret.h"

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/read_conversion.h"

namespace Shader::IR {

Value ApplyForceDegamma(IREmitter& ir, const Value& value) {
    std::array<Value, 4> components;
    for (std::size_t i = 0; i < 3; ++i) {
        components[i] = ApplyGammaToLinear(ir, F32{ir.CompositeExtract(value, i)});
    }
    components[3] = ir.CompositeExtract(value, 3);
    return ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
}

} // namespace Shader::IR
