// Emitters of the instruction families whose source units are not written yet: each stops the
// process naming its opcode. A family's line below becomes empty when its unit lands.
#include <string_view>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

namespace {
[[noreturn]] void PendingEmitter(std::string_view opcode) {
    UNREACHABLE_MSG("The SPIR-V emitter of {} is not built yet", opcode);
}
} // namespace

#define PENDING_EMITTER(name, result, ...)                                                         \
    result Emit##name(EmitContext& __VA_OPT__(, ) __VA_ARGS__) {                                   \
        PendingEmitter(#name);                                                                     \
    }
#define PENDING_Control(...)
#define PENDING_Dispatch(...)
#define PENDING_Access(...)
#define PENDING_Special(...)
#define PENDING_Arithmetic(...)
#define PENDING_Conversion(...)
#define PENDING_Composite(...)
#define PENDING_Atomic(...)
#define PENDING_Subgroup(...)
#define PENDING_Image(...) PENDING_EMITTER(__VA_ARGS__)

#define EMITTER(family, ...) PENDING_##family(__VA_ARGS__)
#define FATAL_EMITTER(family, name, message)
#include "shader_recompiler/backend/spirv/emit_table.inc"
#undef FATAL_EMITTER
#undef EMITTER

} // namespace Shader::Backend::SPIRV
