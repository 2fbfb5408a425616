// Ring access elimination: export-ring stores, local-stage LDS writes and geometry ring reads and
// writes become attribute accesses. Copy shaders are assembled by LLVM's AMDGPU assembler.
#include <bit>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interpreter.h"
#include "pass_check.h"
#include "program_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/tests/ir_test_util.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/ir/verify.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {
namespace ring_test {
namespace {

using Fixture = Shader::IR::Test::ProgramFixture;

// Loads an assembled copy shader from the test data directory and packs its bytes into 32-bit
// words. The word count is rounded down, so one to three trailing bytes are dropped. A name that
// cannot be opened gives an empty vector and no error here.
std::vector<u32> CopyShader(const std::string& name) {
    std::ifstream file(std::string{RING_CASES_DIR} + "/" + name + ".bin", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The offset is in bytes: 20 addresses dword 5, which the export test expects in component 1 of
// the second output.
BufferInstInfo RingFlags(u32 offset, bool index = false) {
    BufferInstInfo flags{};
    flags.system_coherent.Assign(true);
    flags.globally_coherent.Assign(true);
    flags.inst_offset.Assign(offset);
    flags.index_enable.Assign(index);
    return flags;
}

// The stage is needed in two places, in the program's info and in the runtime info handed to the
// pass, so the constructor sets both from the same arguments. Tests fill in the remaining
// runtime.hw fields before the pass runs.
struct RingProgram : Fixture {
    RuntimeInfo runtime;

    RingProgram(HwStage hw, SwStage sw) : runtime{sw, hw} {
        info.hw_stage = hw;
        info.sw_stage = sw;
    }

    Value Handle(IREmitter& ir) {
        return ir.CompositeConstruct(ir.Imm32(0U), ir.Imm32(0U), ir.Imm32(0U), ir.Imm32(0U));
    }

    // Finishes the program, runs the pass, checks the resulting blocks and interprets them. Since
    // it calls Finish itself, callers go straight from emitting instructions to this. Tests that
    // look at the instructions instead of the outputs call Finish and the pass directly.
    Interp::Result RunAfter() {
        Finish();
        Optimization::RingAccessElimination(program, runtime);
        // A gtest ASSERT needs a function returning void, so this is an EXPECT and the program is
        // still interpreted when problems are found.
        const std::vector<std::string> problems = FindProblems(program.blocks);
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
        Interp::Inputs inputs;
        // With two invocations, one component written by the shader shows up as two entries in the
        // output map.
        inputs.workgroup_size = 2;
        return Interp::Run(program, inputs);
    }
};

// Looks at invocation 0. A component that was not written makes at() throw, which gtest reports as
// a failure of the test.
u32 Attr(const Interp::Result& result, Attribute attribute, u32 comp) {
    return result.outputs.attributes.at({0, attribute, comp});
}

TEST(RingAccessElimination, ExportRingStoresBecomeOutputs) {
    RingProgram p{HwStage::Export, SwStage::Vertex};
    // The size counts dwords: 8 of them make 32 bytes, room for two outputs of four components, so
    // the store at byte 20 below is inside the record.
    p.runtime.hw.es.vertex_data_size = 8;
    IREmitter ir{*p.AddBlock()};
    const Value address = ir.CompositeConstruct(ir.Imm32(0U), ir.Imm32(0U), ir.Imm32(0U));
    // Byte 4 is dword 1, so component 1 of the first output, Position0. Byte 20 is 16 + 4, so
    // component 1 of the next one, Param0.
    ir.StoreBufferU32(1, p.Handle(ir), address, ir.Imm32(0x3F800000U), RingFlags(4));
    ir.StoreBufferU32(1, p.Handle(ir), address, ir.Imm32(0x40000000U), RingFlags(20));
    const Interp::Result result = p.RunAfter();
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(Attr(result, Attribute::Position0, 1), 0x3F800000U);
    EXPECT_EQ(Attr(result, Attribute::Param0, 1), 0x40000000U);
    EXPECT_EQ(result.outputs.attributes.size(), 4U); // two invocations, two outputs

    RingProgram past{HwStage::Export, SwStage::Vertex};
    // Four dwords end at byte 16, so the store at offset 16 is the first one past the record and
    // has to stop the pass.
    past.runtime.hw.es.vertex_data_size = 4;
    IREmitter bad{*past.AddBlock()};
    bad.StoreBufferU32(1, past.Handle(bad),
                       bad.CompositeConstruct(bad.Imm32(0U), bad.Imm32(0U), bad.Imm32(0U)),
                       bad.Imm32(1U), RingFlags(16));
    EXPECT_FATAL((void)past.RunAfter(), "Assertion Failed!");
}

TEST(RingAccessElimination, LocalLdsWritesBecomeOutputs) {
    RingProgram p{HwStage::Local, SwStage::Vertex};
    IREmitter ir{*p.AddBlock()};
    // A 64-bit write covers two components and may straddle two attributes. Address 12 is
    // component 3 of Param0 and takes the low dword; the high dword goes to byte 16, component 0
    // of Param1.
    ir.WriteShared(64, ir.Imm64(u64{0x1111222233334444ULL}), ir.Imm32(12U));
    // Byte 40 is 2 * 16 + 8, hence component 2 of Param2.
    ir.WriteShared(32, ir.Imm32(0x55U), ir.Imm32(40U));
    const Interp::Result result = p.RunAfter();
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(Attr(result, Attribute::Param0, 3), 0x33334444U);
    EXPECT_EQ(Attr(result, Attribute::Param1, 0), 0x11112222U);
    EXPECT_EQ(Attr(result, Attribute::Param2, 2), 0x55U);
}

TEST(RingAccessElimination, GeometryRingReadsBecomeInputs) {
    RingProgram p{HwStage::Geometry, SwStage::Geometry};
    const std::vector<u32> copy = CopyShader("copy_two");
    p.runtime.hw.gs.vs_copy = copy;
    Block* const block = p.AddBlock();
    IREmitter ir{*block};
    // Component 1 selects the vertex: 12 / 4 = 3. Component 2 selects the value: 2560 / 256 = 10,
    // which is component 2 in the third group of four, after Position0 and Param0, so Param1.
    const Value address = ir.CompositeConstruct(ir.Imm32(0U), ir.Imm32(12U), ir.Imm32(2560U));
    const U32 loaded = U32{ir.LoadBufferU32(1, p.Handle(ir), address, RingFlags(0))};
    ir.SetAttribute(Attribute::Param5, ir.BitCast<F32>(loaded), 0);
    p.Finish();
    Optimization::RingAccessElimination(p.program, p.runtime);
    // The load instruction itself turns into the bit cast, so the handle taken before the pass
    // still points at it and the SetAttribute that uses it needs no change. The attribute read is
    // a new instruction in its argument.
    EXPECT_EQ(loaded.Inst()->GetOpcode(), Opcode::BitCastU32F32);
    const Inst* const read = loaded.Inst()->Arg(0).TryInst();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->GetOpcode(), Opcode::GetAttribute);
    EXPECT_EQ(read->Arg(0), Value{Attribute::Param1});
    EXPECT_EQ(read->Arg(1), Value{u32{2}});
    EXPECT_EQ(read->Arg(2), Value{u32{3}});

    // The vertex part of the address comes from an attribute here, so no vertex number is known
    // when the pass runs. Building and running sit in one lambda so that EXPECT_FATAL can wrap
    // them as a single expression.
    const auto dynamic = [&copy] {
        RingProgram q{HwStage::Geometry, SwStage::Geometry};
        q.runtime.hw.gs.vs_copy = copy;
        IREmitter e{*q.AddBlock()};
        const Value addr = e.CompositeConstruct(
            e.Imm32(0U), e.GetAttributeU32(Attribute::LocalInvocationId), e.Imm32(0U));
        (void)e.LoadBufferU32(1, q.Handle(e), addr, RingFlags(0));
        q.Finish();
        Optimization::RingAccessElimination(q.program, q.runtime);
    };
    EXPECT_FATAL(dynamic(), "geometry ring read address component 1 is not an immediate");
}

// Ring writes land in the exports the copy shader makes of their slots.
TEST(RingAccessElimination, GeometryRingWritesFollowTheCopyShader) {
    struct Row {
        const char* what;
        const char* copy;
        u32 record_vertices;
        u32 offset;
        Attribute attribute;
    };
    const Row rows[] = {
        // Slots 0 and 256 of the copy shader: four vertices, 16 bytes of ring per slot.
        {"first slot", "copy_two", 4, 0, Attribute::Position0},
        {"second slot", "copy_two", 4, 16, Attribute::Param0},
        {"second slot past the ring wraps", "copy_two", 4, 48, Attribute::Param0},
        // One slot: the copy shader gives no vertex count, the geometry record's stands in.
        {"one-slot copy shader", "copy_one", 4, 0, Attribute::Position0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<u32> copy = CopyShader(row.copy);
        RingProgram p{HwStage::Geometry, SwStage::Geometry};
        p.runtime.hw.gs.vs_copy = copy;
        p.runtime.hw.gs.output_vertices = row.record_vertices;
        // Two dwords per vertex, with four vertices of 4 bytes each per slot, make a ring of 32
        // bytes. Offset 48 therefore wraps to 48 - 32 = 16, the start of the second slot.
        p.runtime.hw.gs.out_vertex_data_size = 2;
        IREmitter ir{*p.AddBlock()};
        ir.StoreBufferU32(1, p.Handle(ir),
                          ir.CompositeConstruct(ir.Imm32(0U), ir.Imm32(0U), ir.Imm32(0U)),
                          ir.Imm32(0x40400000U), RingFlags(row.offset));
        const Interp::Result result = p.RunAfter();
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(Attr(result, row.attribute, 0), 0x40400000U);
        // One entry per invocation: the store reached a single component and nothing else was
        // exported.
        EXPECT_EQ(result.outputs.attributes.size(), 2U);
    }
    // No vertex count anywhere: a limit, not a division by zero.
    const auto no_count = [] {
        // output_vertices is not set here, and the one-slot copy shader offers no count either, so
        // the slot of the store cannot be worked out.
        const std::vector<u32> copy = CopyShader("copy_one");
        RingProgram p{HwStage::Geometry, SwStage::Geometry};
        p.runtime.hw.gs.vs_copy = copy;
        IREmitter ir{*p.AddBlock()};
        ir.StoreBufferU32(1, p.Handle(ir),
                          ir.CompositeConstruct(ir.Imm32(0U), ir.Imm32(0U), ir.Imm32(0U)),
                          ir.Imm32(1U), RingFlags(0));
        (void)p.RunAfter();
    };
    EXPECT_FATAL(no_count(), "the geometry stage writes its ring without a vertex count");
}

TEST(RingAccessElimination, PositionExportsFollowTheOutputMap) {
    const std::vector<u32> copy = CopyShader("copy_two");
    // The cases cover an export that is dropped, one that moves to another component and one that
    // goes to a scalar output.
    for (const Output output : {Output::None, Output::ClipDist3, Output::PointSize}) {
        SCOPED_TRACE(static_cast<int>(output));
        RingProgram p{HwStage::Geometry, SwStage::Geometry};
        p.runtime.hw.gs.vs_copy = copy;
        // The map has to be filled before ExportPosition is called, because that call is given it.
        // Row 0 describes Position1, and its second entry the component exported below.
        p.runtime.hw.gs.outputs[0] = {Output::None, output, Output::None, Output::None};
        IREmitter ir{*p.AddBlock()};
        ExportPosition(ir, p.runtime.hw.gs, false, Attribute::Position1, 1, ir.Imm32(2.0f));
        const Interp::Result result = p.RunAfter();
        ASSERT_EQ(result.error, "");
        switch (output) {
        case Output::None:
            // An unmapped component is dropped; it does not fall back to a plain Position1 output.
            EXPECT_TRUE(result.outputs.attributes.empty());
            break;
        case Output::ClipDist3:
            // The component comes from the map entry, not from the export: source component 1
            // lands in clip distance 3.
            EXPECT_EQ(Attr(result, Attribute::ClipDistance, 3), std::bit_cast<u32>(2.0f));
            break;
        default:
            EXPECT_EQ(Attr(result, Attribute::PointSize, 0), std::bit_cast<u32>(2.0f));
            break;
        }
    }
}

} // namespace
} // namespace ring_test
} // namespace Shader::IR
