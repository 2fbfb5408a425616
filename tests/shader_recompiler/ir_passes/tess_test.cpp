// The domain stage's LDS reads become control-point and patch-constant reads; the address
// remainder drops the whole records of a control point.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interpreter.h"
#include "program_fixture.h"
#include "shader_recompiler/ir/passes/hull_shader_transform.h"
#include "shader_recompiler/ir/verify.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {
namespace {

constexpr u32 Stride = 48;
const std::vector<u32> ControlPoints{0, 1, 3, 5};

struct TessProgram : Test::ProgramFixture {
    RuntimeInfo runtime{SwStage::TessellationEval, HwStage::Vertex};
    Block* block = AddBlock();
    IREmitter ir{*block};

    TessProgram() {
        info.hw_stage = HwStage::Vertex;
        info.sw_stage = SwStage::TessellationEval;
        runtime.sw.tes.hs_output_cp_stride = Stride;
    }

    // The invocation's control point, an input the interpreter gives per invocation.
    U32 ControlPoint() {
        return ir.GetAttributeU32(Attribute::Param0, 0);
    }

    void Output(u32 component, const U32& value) {
        ir.SetAttribute(Attribute::Param1, ir.BitCast<F32>(value), component);
    }

    Value Load(int bits, const U32& address, u32 mark) {
        const Value value = ir.LoadShared(bits, false, address);
        value.Inst()->SetFlags<u32>(mark);
        return value;
    }

    Interp::Result Run() {
        Finish();
        Interp::Inputs inputs;
        inputs.workgroup_size = static_cast<u32>(ControlPoints.size());
        inputs.attributes[{Attribute::Param0, 0}] = ControlPoints;
        return Interp::Run(program, inputs);
    }

    Interp::Result TransformAndRun() {
        Finish();
        Optimization::DomainShaderTransform(program, runtime);
        const std::vector<std::string> problems = FindProblems(program.blocks);
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
        return Run();
    }
};

u32 Out(const Interp::Result& result, u32 invocation, u32 component) {
    return result.outputs.attributes.at({invocation, Attribute::Param1, component});
}

TEST(TessAddressModulo, DropsWholeRecordsOnly) {
    // Each row: the address for control point cp, and the kept sum the remainder is taken of.
    struct Row {
        const char* name;
        U32 (*address)(IREmitter&, const U32& cp);
        u32 (*kept)(u32 cp);
        bool unchanged;
    };
    const Row rows[] = {
        {"cp*stride + 20",
         [](IREmitter& ir, const U32& cp) {
             return U32{ir.IAdd(ir.IMul(cp, ir.Imm32(Stride)), ir.Imm32(20U))};
         },
         [](u32) { return 20U; }, false},
        {"stride*cp + 20 (stride on the left)",
         [](IREmitter& ir, const U32& cp) {
             return U32{ir.IAdd(ir.IMul(ir.Imm32(Stride), cp), ir.Imm32(20U))};
         },
         [](u32) { return 20U; }, false},
        {"cp*stride + 96 + 20 (96 is not the stride, so it stays)",
         [](IREmitter& ir, const U32& cp) {
             const U32 base{ir.IAdd(ir.IMul(cp, ir.Imm32(Stride)), ir.Imm32(96U))};
             return U32{ir.IAdd(base, ir.Imm32(20U))};
         },
         [](u32) { return 116U; }, false},
        {"low 24 bits of cp*stride + 8",
         [](IREmitter& ir, const U32& cp) {
             const U32 low{ir.BitFieldExtract(U32{ir.IMul(cp, ir.Imm32(Stride))}, ir.Imm32(0U),
                                              ir.Imm32(24U))};
             return U32{ir.IAdd(low, ir.Imm32(8U))};
         },
         [](u32) { return 8U; }, false},
        {"the stride itself + cp*4",
         [](IREmitter& ir, const U32& cp) {
             return U32{ir.IAdd(ir.Imm32(Stride), ir.IMul(cp, ir.Imm32(4U)))};
         },
         [](u32 cp) { return cp * 4; }, false},
        {"low 16 bits of cp*stride + 8 (not a whole record)",
         [](IREmitter& ir, const U32& cp) {
             const U32 low{ir.BitFieldExtract(U32{ir.IMul(cp, ir.Imm32(Stride))}, ir.Imm32(0U),
                                              ir.Imm32(16U))};
             return U32{ir.IAdd(low, ir.Imm32(8U))};
         },
         [](u32 cp) { return ((cp * Stride) & 0xFFFF) + 8; }, true},
        {"cp*2*stride + 4 (twice the stride, as a product)",
         [](IREmitter& ir, const U32& cp) {
             const U32 twice{ir.IMul(cp, ir.Imm32(2U))};
             return U32{ir.IAdd(ir.IMul(twice, ir.Imm32(Stride)), ir.Imm32(4U))};
         },
         [](u32) { return 4U; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TessProgram p;
        const U32 address = row.address(p.ir, p.ControlPoint());
        const U32 result = Optimization::TryOptimizeAddressModulo(address, Stride, p.ir);
        EXPECT_EQ(result == address, row.unchanged);
        p.Output(0, result);
        const Interp::Result run = p.Run();
        ASSERT_EQ(run.error, "");
        for (u32 i = 0; i < ControlPoints.size(); ++i) {
            EXPECT_EQ(Out(run, i, 0), row.kept(ControlPoints[i])) << "invocation " << i;
        }
    }
}

TEST(DomainShaderTransform, OutputControlPointReads) {
    TessProgram p;
    const U32 address{p.ir.IAdd(p.ir.IMul(p.ControlPoint(), p.ir.Imm32(Stride)), p.ir.Imm32(20U))};
    p.Output(0, U32{p.Load(32, address, 1)});
    const Value wide = p.ir.UnpackUint2x32(U64{p.Load(64, address, 1)});
    p.Output(1, U32{p.ir.CompositeExtract(wide, 0)});
    p.Output(2, U32{p.ir.CompositeExtract(wide, 1)});
    // An address whose dword sits in the next attribute once the second dword is read.
    const U32 last{p.ir.IAdd(p.ir.IMul(p.ControlPoint(), p.ir.Imm32(Stride)), p.ir.Imm32(44U))};
    const Value across = p.ir.UnpackUint2x32(U64{p.Load(64, last, 1)});
    p.Output(3, U32{p.ir.CompositeExtract(across, 1)});
    const Interp::Result run = p.TransformAndRun();
    ASSERT_EQ(run.error, "");
    for (u32 i = 0; i < ControlPoints.size(); ++i) {
        const u32 cp = ControlPoints[i];
        EXPECT_EQ(Out(run, i, 0), Interp::TessReadCode(cp, 1, 1, false));
        EXPECT_EQ(Out(run, i, 1), Interp::TessReadCode(cp, 1, 1, false));
        EXPECT_EQ(Out(run, i, 2), Interp::TessReadCode(cp, 1, 2, false));
        // Byte 48 of record cp is byte 0 of record cp + 1.
        EXPECT_EQ(Out(run, i, 3), Interp::TessReadCode(cp + 1, 0, 0, false));
    }
}

TEST(DomainShaderTransform, PatchConstantReads) {
    TessProgram p;
    p.Output(0, U32{p.Load(32, p.ir.Imm32(8U), 2)});
    const Value wide = p.ir.UnpackUint2x32(U64{p.Load(64, p.ir.Imm32(8U), 2)});
    p.Output(1, U32{p.ir.CompositeExtract(wide, 0)});
    p.Output(2, U32{p.ir.CompositeExtract(wide, 1)});
    p.Output(3, U32{p.Load(32, p.ir.Imm32(119U * 4), 2)});
    const Interp::Result run = p.TransformAndRun();
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(Out(run, 0, 0), Interp::PatchReadCode(Patch::Component2));
    EXPECT_EQ(Out(run, 0, 1), Interp::PatchReadCode(Patch::Component2));
    EXPECT_EQ(Out(run, 0, 2), Interp::PatchReadCode(Patch::Component3));
    EXPECT_EQ(Out(run, 0, 3), Interp::PatchReadCode(Patch::Component119));
}

TEST(DomainShaderTransformDeathTest, Limits) {
    struct Row {
        const char* name;
        int bits;
        u32 mark;
        bool dynamic;
        u32 address;
        const char* message;
    };
    const Row rows[] = {
        {"patch constant past the last", 32, 2, false, 120 * 4,
         "patch constant at LDS byte 0x1e0 dword 0 is past the last patch constant"},
        {"second dword past the last", 64, 2, false, 119 * 4,
         "patch constant at LDS byte 0x1dc dword 1 is past the last patch constant"},
        {"dynamic patch address", 32, 2, true, 0, "patch addr non imm, inst IAdd32"},
        {"input control point read", 32, 0, false, 0, ""},
        {"unknown region mark", 32, 3, false, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_DEATH(
            {
                TessProgram p;
                const U32 address =
                    row.dynamic ? U32{p.ir.IAdd(p.ControlPoint(), p.ir.Imm32(row.address))}
                                : p.ir.Imm32(row.address);
                p.Load(row.bits, address, row.mark);
                p.Finish();
                Optimization::DomainShaderTransform(p.program, p.runtime);
            },
            row.message);
    }
}

} // namespace
} // namespace Shader::IR
