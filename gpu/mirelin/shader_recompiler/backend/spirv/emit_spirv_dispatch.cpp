// The opcode dispatch: one case per opcode, and one marshalling routine per emitter, generated
// from the emitter table.
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/opcodes.h"

namespace Shader::Backend::SPIRV {

namespace {

// The table lists every opcode once, in opcode order.
constexpr IR::Opcode TableOrder[] = {
#define EMITTER(family, name, ...) IR::Opcode::name,
#define FATAL_EMITTER(family, name, message) IR::Opcode::name,
#include "shader_recompiler/backend/spirv/emit_table.inc"
#undef FATAL_EMITTER
#undef EMITTER
};
// Together with the next check this ties the table to the enumeration: a missing or extra row
// fails here, a misplaced one below, both at compile time.
static_assert(std::size(TableOrder) == IR::Detail::NUM_OPCODES);
static_assert([] {
    for (std::size_t i = 0; i < std::size(TableOrder); ++i) {
        if (static_cast<std::size_t>(TableOrder[i]) != i) {
            return false;
        }
    }
    return true;
}());

// One argument as the parameter type the emitter declares.
template <typename T>
T Arg(EmitContext& ctx, const IR::Value& arg) {
    // The parameter type alone decides how an argument is read: an Id parameter receives a SPIR-V
    // id, while a u32 or bool receives the plain value for use while emitting, such as a component
    // index.
    if constexpr (std::is_same_v<T, Id>) {
        return ctx.Def(arg);
    } else if constexpr (std::is_same_v<T, u32>) {
        return arg.U32();
    } else if constexpr (std::is_same_v<T, bool>) {
        return arg.U1();
    } else if constexpr (std::is_same_v<T, IR::Attribute>) {
        return arg.Attribute();
    } else if constexpr (std::is_same_v<T, IR::Patch>) {
        return arg.Patch();
    } else if constexpr (std::is_same_v<T, IR::ScalarReg>) {
        return arg.ScalarReg();
    } else if constexpr (std::is_same_v<T, IR::Value>) {
        return arg;
    } else {
        // The condition depends on T, so it fails only when an unsupported parameter type is
        // actually used, not whenever the template is parsed.
        static_assert(!sizeof(T), "no marshalling for this emitter parameter");
    }
}

// Left undefined, so a function that does not take the context by reference first fails to
// compile.
template <typename F>
struct EmitterTraits;
// Decay strips const and references: a const IR::Value& parameter is stored as an IR::Value, which
// Arg can match.
template <typename R, typename... Params>
struct EmitterTraits<R (*)(EmitContext&, Params...)> {
    using Result = R;
    using Parameters = std::tuple<std::decay_t<Params>...>;
};

// Emitters that take the instruction itself before its arguments.
template <typename Tuple>
constexpr bool TakesInst = false;
template <typename... Rest>
constexpr bool TakesInst<std::tuple<IR::Inst*, Rest...>> = true;

// Removes the instruction pointer from the list, since it has no counterpart among the IR
// arguments.
template <typename Tuple>
struct DropFirst;
template <typename First, typename... Rest>
struct DropFirst<std::tuple<First, Rest...>> {
    using type = std::tuple<Rest...>;
};

// Argument i of the instruction for each element i of the tuple. Braced initialisation
// evaluates them in sequence, so constants are declared in argument order.
template <typename Arguments, std::size_t... I>
Arguments Marshal(EmitContext& ctx, IR::Inst* inst, std::index_sequence<I...>) {
    return Arguments{Arg<std::tuple_element_t<I, Arguments>>(ctx, inst->Arg(I))...};
}

// Instantiated once per emitter. It reads the signature at compile time, fetches the matching
// arguments and makes the call, so changing an emitter's parameters changes what is read from the
// instruction.
template <auto emitter>
void Invoke(EmitContext& ctx, IR::Inst* inst) {
    using Traits = EmitterTraits<decltype(emitter)>;
    using Parameters = typename Traits::Parameters;
    // Leaves out the context but includes an instruction pointer if there is one, hence the count
    // - 1 below.
    constexpr std::size_t count = std::tuple_size_v<Parameters>;
    const auto call = [&] {
        if constexpr (TakesInst<Parameters>) {
            using Arguments = typename DropFirst<Parameters>::type;
            auto args = Marshal<Arguments>(ctx, inst, std::make_index_sequence<count - 1>{});
            return std::apply([&](auto&... rest) { return emitter(ctx, inst, rest...); }, args);
        } else {
            auto args = Marshal<Parameters>(ctx, inst, std::make_index_sequence<count>{});
            return std::apply([&](auto&... all) { return emitter(ctx, all...); }, args);
        }
    };
    if constexpr (std::is_same_v<typename Traits::Result, Id>) {
        // Keeps the result id in the instruction, where later users of the value can find it.
        // Emitters returning void leave the field untouched.
        inst->definition = call().value;
    } else {
        call();
    }
}

[[noreturn]] void FatalEmitter(std::string_view message) {
    if (message.empty()) {
        UNREACHABLE();
    }
    UNREACHABLE_MSG("{}", message);
}

} // namespace

// Opcodes that must not reach the back end.
#define EMITTER(family, name, ...)
// The stub takes just the context, so no argument is marshalled before the fatal message appears.
#define FATAL_EMITTER(family, name, message)                                                       \
    void Emit##name(EmitContext&) {                                                                \
        FatalEmitter(message);                                                                     \
    }
#include "shader_recompiler/backend/spirv/emit_table.inc"
#undef FATAL_EMITTER
#undef EMITTER

void EmitVoid(EmitContext&) {}

// Traverse calls this for each instruction of a block. Every case returns, so the line after the
// switch is reached only by a value outside the table.
void EmitInst(EmitContext& ctx, IR::Inst* inst) {
    switch (inst->GetOpcode()) {
#define EMITTER(family, name, ...)                                                                 \
    case IR::Opcode::name:                                                                         \
        return Invoke<&Emit##name>(ctx, inst);
// Fatal rows get an ordinary case as well, which leads to their stub.
#define FATAL_EMITTER(family, name, message) EMITTER(family, name)
#include "shader_recompiler/backend/spirv/emit_table.inc"
#undef FATAL_EMITTER
#undef EMITTER
    }
    UNREACHABLE_MSG("Invalid opcode {}", static_cast<u32>(inst->GetOpcode()));
}

} // namespace Shader::Backend::SPIRV
