// Emission rate of the SPIR-V back end for a large generated program (loops of integer and float
// arithmetic with phis), next to building the same module with the builder directly. The ratio
// is the cost of the dispatch, the argument marshalling and the phi patching.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <spirv_builder/module.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"

namespace {

using namespace Shader;
using IR::Opcode;

constexpr int Loops = 200;
// The chain loop advances by 4 and appends four instructions each time, so 40 means ten turns.
// Keep it a multiple of 4, or the chain comes out longer than this number.
constexpr int ChainLength = 40; // arithmetic instructions per loop body

// Holds a complete IR program with all it refers to. The members depend on their order: info is
// built from user_data and code, program from info, and the constructor body then takes its blocks
// from pools.
struct Generated {
    std::array<u32, 16> user_data{};
    std::array<u32, 4> code{};
    Pools pools;
    Info info{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, code, 1}};
    IR::Program program{info};
    std::size_t instructions = 0;

    IR::Block* NewBlock() {
        IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        return block;
    }
    // The block is written after data is copied, so it replaces whatever data held there. Loop and
    // Repeat nodes pass nullptr to keep their own data.
    void Node(IR::AbstractSyntaxNode::Type type, IR::Block* block = nullptr,
              IR::AbstractSyntaxNode::Data data = {}) {
        IR::AbstractSyntaxNode node;
        node.type = type;
        node.data = data;
        if (block != nullptr) {
            node.data.block = block;
        }
        program.syntax_list.push_back(node);
    }
    // Inserting before end() puts the instruction last in the block, so calls must come in
    // execution order. The result refers to the new instruction and can be used as an operand of
    // later ones.
    IR::Value Append(IR::Block* block, Opcode op, std::initializer_list<IR::Value> args) {
        ++instructions;
        return IR::Value{&*block->PrependNewInst(block->end(), op, args)};
    }
    // Returns the phi without operands, because the value for the back edge does not exist until
    // the loop body has been built. The result type travels in the flags.
    IR::Inst* Phi(IR::Block* block, IR::Type type) {
        ++instructions;
        IR::Inst* phi = &*block->PrependNewInst(block->end(), Opcode::Phi);
        phi->SetFlags(type);
        return phi;
    }

    // Builds an entry block and then Loops loops of header, body and exit, each fed by the one
    // before through carried and previous. A loop has 48 instructions: 2 header phis, a
    // conversion, 40 in the chain, a bit cast and xor, an add and compare, and the exit phi. With
    // 200 loops that is 9600. The syntax list is written alongside, in the order the blocks are to
    // appear.
    Generated() {
        IR::Block* previous = NewBlock();
        Node(IR::AbstractSyntaxNode::Type::Block, previous);
        IR::Value carried{1U};
        for (int loop = 0; loop < Loops; ++loop) {
            IR::Block* header = NewBlock();
            IR::Block* body = NewBlock();
            IR::Block* exit = NewBlock();
            IR::Inst* counter = Phi(header, IR::Type::U32);
            IR::Inst* acc = Phi(header, IR::Type::U32);
            // For the first loop previous is the entry block and carried is the constant 1; later
            // it is the preceding exit block and the phi in it.
            counter->AddPhiOperand(previous, IR::Value{0U});
            acc->AddPhiOperand(previous, carried);
            IR::Value value{acc};
            IR::Value f = Append(body, Opcode::ConvertF32U32, {value});
            for (int i = 0; i < ChainLength; i += 4) {
                value = Append(body, Opcode::IAdd32, {value, IR::Value{static_cast<u32>(i)}});
                value = Append(body, Opcode::IMul32, {value, IR::Value{3U}});
                f = Append(body, Opcode::FPMul32, {f, IR::Value{1.5f}});
                f = Append(body, Opcode::FPAdd32, {f, IR::Value{0.25f}});
            }
            // The inner Append runs while the argument list is being built, so the bit cast enters
            // the block ahead of the xor that uses it.
            value = Append(body, Opcode::BitwiseXor32, {value, Append(body, Opcode::BitCastU32F32, {f})});
            const IR::Value next = Append(body, Opcode::IAdd32, {IR::Value{counter}, IR::Value{1U}});
            // The counter enters as 0 and the body runs eight times: on the eighth pass next is 8,
            // 8 < 8 is false, and control goes to the exit.
            const IR::Value again = Append(body, Opcode::ULessThan32, {next, IR::Value{8U}});
            // The second operand of each header phi is the value at the end of the body, which
            // closes the loop.
            counter->AddPhiOperand(body, next);
            acc->AddPhiOperand(body, value);
            IR::AbstractSyntaxNode::Data data{};
            Node(IR::AbstractSyntaxNode::Type::Block, header);
            // body is given twice because one block is both the loop's body and its continue
            // target, as in the OpLoopMerge call of BuildDirectly.
            data.loop = {body, body, exit};
            Node(IR::AbstractSyntaxNode::Type::Loop, nullptr, data);
            Node(IR::AbstractSyntaxNode::Type::Block, body);
            data.repeat = {IR::U1{again}, header, exit};
            Node(IR::AbstractSyntaxNode::Type::Repeat, nullptr, data);
            Node(IR::AbstractSyntaxNode::Type::Block, exit);
            // The body is the only way into the exit, so this phi has a single operand. It passes
            // the accumulated value on to the next loop's header.
            IR::Inst* result = Phi(exit, IR::Type::U32);
            result->AddPhiOperand(body, value);
            carried = IR::Value{result};
            previous = exit;
        }
        Node(IR::AbstractSyntaxNode::Type::Return);
    }
};

// The same module, built with the builder's own calls.
std::size_t BuildDirectly() {
    // The version word for SPIR-V 1.6: major version in the third byte, minor in the second.
    Sirit::Module m{0x00010600};
    m.AddCapability(spv::Capability::Shader);
    const Sirit::Id void_type = m.TypeVoid();
    const Sirit::Id uint = m.TypeUInt(32);
    const Sirit::Id f32 = m.TypeFloat(32);
    const Sirit::Id boolean = m.TypeBool();
    const Sirit::Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
    Sirit::Id previous = m.AddLabel();
    Sirit::Id carried = m.Constant(uint, 1U);
        for (int loop = 0; loop < Loops; ++loop) {
        // OpLabel only makes the ids, so that branches and phis can name blocks ahead of them;
        // AddLabel later places each one in the stream.
        const Sirit::Id header = m.OpLabel();
        const Sirit::Id body = m.OpLabel();
        const Sirit::Id exit = m.OpLabel();
        m.OpBranch(header);
        m.AddLabel(header);
        // Only the parent blocks are known at this point. The operand values are left open until
        // PatchDeferredPhi.
        const Sirit::Id counter = m.DeferredOpPhi(uint, {previous, body});
        const Sirit::Id acc = m.DeferredOpPhi(uint, {previous, body});
        m.OpLoopMerge(exit, body, spv::LoopControlMask::MaskNone);
        m.OpBranch(body);
        m.AddLabel(body);
        Sirit::Id value = acc;
        Sirit::Id f = m.OpConvertUToF(f32, value);
        for (int i = 0; i < ChainLength; i += 4) {
            value = m.OpIAdd(uint, value, m.Constant(uint, static_cast<u32>(i)));
            value = m.OpIMul(uint, value, m.Constant(uint, 3U));
            // NoContraction forbids fusing the multiply with the add that follows. It also costs a
            // decoration instruction for each float operation, which counts towards the module's
            // size.
            f = m.Decorate(m.OpFMul(f32, f, m.Constant(f32, 1.5f)), spv::Decoration::NoContraction);
            f = m.Decorate(m.OpFAdd(f32, f, m.Constant(f32, 0.25f)), spv::Decoration::NoContraction);
        }
        value = m.OpBitwiseXor(uint, value, m.OpBitcast(uint, f));
        const Sirit::Id next = m.OpIAdd(uint, counter, m.Constant(uint, 1U));
        const Sirit::Id again = m.OpULessThan(boolean, next, m.Constant(uint, 8U));
        m.OpBranchConditional(again, header, exit);
        m.AddLabel(exit);
        const Sirit::Id result = m.OpPhi(uint, {value, body});
        carried = result;
        previous = exit;
    }
    m.OpReturn();
    m.OpFunctionEnd();
    // Supplies the operands that DeferredOpPhi left open, so it has to come after the loops and
    // before Assemble.
    m.PatchDeferredPhi([&](std::size_t index, Sirit::Id parent) { return std::pair{carried, parent}; });
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", {});
    return m.Assemble().size();
}

// Gives the mean over all repeats, not the best round, so a single slow run raises the result.
template <typename F>
double SecondsPerRun(F&& run, int repeats) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) {
        run();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeats;
}

} // namespace

int main() {
    constexpr int Repeats = 20;
    Profile profile{};
    // The same SPIR-V version that BuildDirectly passes to its module.
    profile.supported_spirv = 0x10600;
    std::size_t instructions = 0;
    std::size_t words = 0;
    // EmitSPIRV gets a newly generated program on each run, so this time covers generation as well
    // as emission. Generation is then timed alone and subtracted: 5 ms for both and 2 ms for
    // generation would leave 3 ms for the back end.
    const double backend = SecondsPerRun(
        [&] {
            Generated generated;
            instructions = generated.instructions;
            RuntimeInfo runtime{SwStage::Compute, HwStage::Compute};
            runtime.hw.cs.workgroup_size = {1, 1, 1};
            Backend::Bindings bindings;
            words = Backend::SPIRV::EmitSPIRV(profile, runtime, generated.program, bindings).size();
        },
        Repeats);
    const double generate = SecondsPerRun([&] { Generated generated; }, Repeats);
    const double direct = SecondsPerRun([] { (void)BuildDirectly(); }, Repeats);
    const double emit = backend - generate;
    std::printf("IR instructions per program: %zu (module of %zu words)\n", instructions, words);
    std::printf("EmitSPIRV: %.0f IR instructions/s (%.3f ms per program, IR generation excluded)\n",
                instructions / emit, emit * 1e3);
    // The IR instruction count divides both times, so the two rates are in the same unit and
    // differ only by the time taken.
    std::printf("builder directly: %.0f instructions/s (%.3f ms per module)\n", instructions / direct,
                direct * 1e3);
    std::printf("ratio (back end time / direct time): %.2f\n", emit / direct);
    return 0;
}
