// The hull and domain stages' LDS traffic becomes control-point and patch-constant accesses and
// the hull stage's tessellation-factor stores become tessellation levels; the address remainder
// drops the whole records of a control point.
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interpreter.h"
#include "program_fixture.h"
#include "shader_recompiler/ir/passes/hull_shader_transform.h"
#include "shader_recompiler/ir/verify.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {
namespace tess_test {
namespace {

// A record of 48 bytes holds three attributes of four dwords, so byte offset b within it is
// attribute b / 16, component (b % 16) / 4.
constexpr u32 Stride = 48;
// One entry per invocation. The last two, 3 and 5, differ from their invocation numbers 2 and 3,
// so code that confuses the two values fails there.
const std::vector<u32> ControlPoints{0, 1, 3, 5};

// Builds a domain program by hand with its stride already in the runtime info, so the transform
// can be tested without the preprocessing or any guest memory.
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

    // Sets by hand the region mark the preprocessing would give: 1 for an output control point, 2
    // for a patch constant. The value is returned so that 64-bit loads can be unpacked.
    Value Load(int bits, const U32& address, u32 mark) {
        const Value value = ir.LoadShared(bits, false, address);
        value.Inst()->SetFlags<u32>(mark);
        return value;
    }

    // Runs the program as it stands, with one invocation per control point. The address tests call
    // this directly, since they need the arithmetic and not the transform.
    Interp::Result Run() {
        Finish();
        Interp::Inputs inputs;
        inputs.workgroup_size = static_cast<u32>(ControlPoints.size());
        inputs.attributes[{Attribute::Param0, 0}] = ControlPoints;
        return Interp::Run(program, inputs);
    }

    // The transform needs a finished program, so Finish comes first here, and Run calls it once
    // more before interpreting. The IR is verified in between, while the transform's result is
    // still fresh.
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
        // The addresses are built per row by captureless lambdas, and kept computes the same sum
        // on the host for comparison.
        U32 (*address)(IREmitter&, const U32& cp);
        u32 (*kept)(u32 cp);
        bool unchanged;
    };
    const Row rows[] = {
        {"cp*stride + 20",
         [](IREmitter& ir, const U32& cp) {
             // For cp 3 the address is 3 * 48 + 20 = 164, and 164 % 48 is 20. Dropping the product
             // leaves that remainder unchanged for every cp.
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
             // The result is 116, not 20: the helper removes terms and does not take the
             // remainder. 116 % 48 is still 20, so the caller gets the right offset.
             const U32 base{ir.IAdd(ir.IMul(cp, ir.Imm32(Stride)), ir.Imm32(96U))};
             return U32{ir.IAdd(base, ir.Imm32(20U))};
         },
         [](u32) { return 116U; }, false},
        {"low 24 bits of cp*stride + 8",
         [](IREmitter& ir, const U32& cp) {
             // A 24-bit extract is looked through as if it were the product itself. The largest
             // product here is 5 * 48 = 240, far below 24 bits, so the extract changes nothing.
             const U32 low{ir.BitFieldExtract(U32{ir.IMul(cp, ir.Imm32(Stride))}, ir.Imm32(0U),
                                              ir.Imm32(24U))};
             return U32{ir.IAdd(low, ir.Imm32(8U))};
         },
         [](u32) { return 8U; }, false},
        {"the stride itself + cp*4",
         [](IREmitter& ir, const U32& cp) {
             // An addend equal to the stride is one whole record and can go. For cp 5 the sum 48 +
             // 20 becomes 20.
             return U32{ir.IAdd(ir.Imm32(Stride), ir.IMul(cp, ir.Imm32(4U)))};
         },
         [](u32 cp) { return cp * 4; }, false},
        {"low 16 bits of cp*stride + 8 (not a whole record)",
         [](IREmitter& ir, const U32& cp) {
             // Cutting a product at 16 bits can break its multiple: 65536 % 48 is 16, so a wrapped
             // product need not be divisible by 48. The address has to come back untouched.
             const U32 low{ir.BitFieldExtract(U32{ir.IMul(cp, ir.Imm32(Stride))}, ir.Imm32(0U),
                                              ir.Imm32(16U))};
             return U32{ir.IAdd(low, ir.Imm32(8U))};
         },
         [](u32 cp) { return ((cp * Stride) & 0xFFFF) + 8; }, true},
        {"cp*2*stride + 4 (twice the stride, as a product)",
         [](IREmitter& ir, const U32& cp) {
             // The outer product has the stride as a factor, so it is a multiple of 48 whatever
             // the inner product is.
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
        // Compares IR values, not numbers: equality means the helper returned the very value it
        // was given, without building a new sum.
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
    // Byte 20 of a record is attribute 1, component 1. The 64-bit load from the same address adds
    // byte 24, component 2.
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
    // Byte 476 is dword 119, the last patch constant there is. The next dword is one of the stops
    // below.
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
        // gtest searches for this pattern in the child's error output. An empty pattern matches
        // whatever is printed, so those rows check that the transform stops and not what it says.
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

// The hull counterpart of TessProgram. Input records are 48 bytes and output records 32, so a pass
// that picks the wrong stride ends up at another attribute, and with an output base of 256 the
// stage is not a passthrough one.
struct HullProgram : Test::ProgramFixture {
    RuntimeInfo runtime{SwStage::TessellationControl, HwStage::Hull};
    Block* block = AddBlock();
    IREmitter ir{*block};

    HullProgram() {
        info.hw_stage = HwStage::Hull;
        info.sw_stage = SwStage::TessellationControl;
        SwTessControlRuntimeInfo& tcs = runtime.sw.tcs;
        tcs.ls_stride = Stride;
        tcs.hs_output_cp_stride = 32;
        tcs.hs_output_base = 256;
        tcs.num_threads = 3;
        tcs.num_input_control_points = 4;
        tcs.tess_type = AmdGpu::TessellationType::Triangle;
    }

    U32 ControlPoint() {
        return ir.GetAttributeU32(Attribute::Param0, 0);
    }

    Value Load(int bits, const U32& address, u32 mark) {
        const Value value = ir.LoadShared(bits, false, address);
        value.Inst()->SetFlags<u32>(mark);
        return value;
    }

    // WriteShared gives back no instruction to mark, so the mark goes on the last one in the
    // block. It has to be set right after emitting, before anything else is appended.
    void Write(int bits, const Value& value, const U32& address, u32 mark) {
        ir.WriteShared(bits, value, address);
        std::prev(block->end())->SetFlags<u32>(mark);
    }

    // The three components are a zero, the byte offset and the scalar offset. A scalar offset read
    // from TessFactorsBufferBase is what makes a store a factor store; with factor_base false it
    // is an immediate 0 and the store is an ordinary one.
    Value FactorAddress(u32 offset, bool factor_base = true) {
        const U32 base = factor_base ? ir.GetAttributeU32(Attribute::TessFactorsBufferBase)
                                     : ir.Imm32(0U);
        return ir.CompositeConstruct(ir.Imm32(0U), ir.Imm32(offset), base);
    }

    Value Handle() {
        return ir.CompositeConstruct(ir.Imm32(0U), ir.Imm32(0U), ir.Imm32(0U), ir.Imm32(0U));
    }

    Interp::Result TransformAndRun() {
        Finish();
        Optimization::HullShaderTransform(program, runtime);
        const std::vector<std::string> problems = FindProblems(program.blocks);
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
        Interp::Inputs inputs;
        inputs.workgroup_size = static_cast<u32>(ControlPoints.size());
        inputs.attributes[{Attribute::Param0, 0}] = ControlPoints;
        // Invocation numbers are given apart from the control points in Param0, since the hull
        // transform uses the invocation's own number for output writes and for the passthrough
        // copy.
        inputs.attributes[{Attribute::InvocationId, 0}] = {0, 1, 2, 3};
        inputs.attributes[{Attribute::TessFactorsBufferBase, 0}] = {0, 0, 0, 0};
        return Interp::Run(program, inputs);
    }
};

u32 PatchOut(const Interp::Result& result, Patch patch) {
    return result.outputs.patches.at({0, patch});
}

TEST(FindTessConstantSharp, DescriptorLocations) {
    HullProgram p;
    IREmitter& ir = p.ir;
    const auto user = [&](u32 reg) { return ir.GetUserData(static_cast<ScalarReg>(reg)); };
    // The first dword of the descriptor varies and the rest are zero immediates, so the location
    // has to be derived from that first dword.
    const auto read_through = [&](const Value& first) {
        const Value descriptor =
            ir.CompositeConstruct(U32{first}, ir.Imm32(0U), ir.Imm32(0U), ir.Imm32(0U));
        return ir.ReadConstBuffer(descriptor, ir.Imm32(7U), {}).Inst();
    };
    const Value table = ir.CompositeConstruct(user(2), user(3));
    const Value dynamic_table = ir.CompositeConstruct(ir.IAdd(user(2), ir.Imm32(4U)), user(3));
    const Inst* const direct = read_through(user(4));
    const Inst* const indirect = read_through(ir.ReadConst(table, ir.Imm32(8U)));
    // The location is a register and a fixed dword offset, so it can describe a table read only
    // when the offset is an immediate and the pointer comes straight from user data. This read
    // breaks the first condition and the next one the second.
    const Inst* const dynamic_offset = read_through(ir.ReadConst(table, user(5)));
    const Inst* const computed_pointer = read_through(ir.ReadConst(dynamic_table, ir.Imm32(8U)));
    const Inst* const immediate = read_through(ir.Imm32(0x1000U));
    using Optimization::FindTessConstantSharp;
    using Optimization::TessSharpLocation;
    // A direct V# has no pointer register, which Max stands for, and gives its own register number
    // as the offset. The table form gives S2 and the dword offset 8.
    EXPECT_EQ(FindTessConstantSharp(*direct), (TessSharpLocation{ScalarReg::Max, 4}));
    EXPECT_EQ(FindTessConstantSharp(*indirect), (TessSharpLocation{ScalarReg::S2, 8}));
    EXPECT_FALSE(FindTessConstantSharp(*dynamic_offset).has_value());
    EXPECT_FALSE(FindTessConstantSharp(*computed_pointer).has_value());
    EXPECT_FALSE(FindTessConstantSharp(*immediate).has_value());
}

TEST(HullShaderTransform, TessFactorStores) {
    {
        SCOPED_TRACE("triangle, four factors at offset 0, the last through a float cast");
        HullProgram p;
        // The factor reaches the store as an integer cast from a float. The level has to end up
        // with the bits of 2.0, 0x40000000, whether or not the transform removes the cast.
        const U32 d = p.ir.BitCast<U32>(p.ir.Imm32(2.0f));
        const Value data = p.ir.CompositeConstruct(p.ir.Imm32(1U), p.ir.Imm32(2U),
                                                   p.ir.Imm32(3U), d);
        p.ir.StoreBufferU32(4, p.Handle(), p.FactorAddress(0), data, {});
        const Interp::Result run = p.TransformAndRun();
        ASSERT_EQ(run.error, "");
        // For a triangle, dwords 0 to 3 are the left, top and right levels and the first interior
        // one. A four-dword store therefore becomes four separate patch writes.
        EXPECT_EQ(PatchOut(run, Patch::TessellationLodLeft), 1U);
        EXPECT_EQ(PatchOut(run, Patch::TessellationLodTop), 2U);
        EXPECT_EQ(PatchOut(run, Patch::TessellationLodRight), 3U);
        EXPECT_EQ(PatchOut(run, Patch::TessellationLodInteriorU), 0x40000000U);
        // Four levels from each of four invocations: 16 entries.
        EXPECT_EQ(run.outputs.patches.size(), 4U * ControlPoints.size());
    }
    {
        SCOPED_TRACE("quad, one factor at byte 16 + instruction offset 4");
        HullProgram p;
        p.runtime.sw.tcs.tess_type = AmdGpu::TessellationType::Quad;
        BufferInstInfo flags{};
        // The instruction offset is added to the address offset: 16 + 4 = 20 bytes, which is dword
        // 5, a quad's second interior level. Ignoring the instruction offset would give dword 4
        // instead.
        flags.inst_offset.Assign(4);
        p.ir.StoreBufferU32(1, p.Handle(), p.FactorAddress(16), p.ir.Imm32(7U), flags);
        const Interp::Result run = p.TransformAndRun();
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(PatchOut(run, Patch::TessellationLodInteriorV), 7U);
        EXPECT_EQ(run.outputs.patches.size(), ControlPoints.size());
    }
    {
        SCOPED_TRACE("a store whose scalar offset is not the factor buffer stays");
        HullProgram p;
        p.ir.StoreBufferU32(1, p.Handle(), p.FactorAddress(0, false), p.ir.Imm32(7U), {});
        p.Finish();
        Optimization::HullShaderTransform(p.program, p.runtime);
        // This case is not interpreted. It is enough that the block still ends in the untouched
        // store.
        EXPECT_EQ(std::prev(p.block->end())->GetOpcode(), Opcode::StoreBufferU32);
    }
}

TEST(HullShaderTransform, ControlPointAndPatchAccesses) {
    HullProgram p;
    const U32 cp = p.ControlPoint();
    // Input control point cp, byte 20: attribute 1, component 1.
    const U32 input{p.ir.IAdd(p.ir.IMul(cp, p.ir.Imm32(Stride)), p.ir.Imm32(20U))};
    p.ir.SetAttribute(Attribute::Param1, p.ir.BitCast<F32>(U32{p.Load(32, input, 0)}), 0);
    // Output control point cp (32-byte records), byte 4: attribute 0, component 1.
    const U32 output{p.ir.IAdd(p.ir.IMul(cp, p.ir.Imm32(32U)), p.ir.Imm32(4U))};
    p.ir.SetAttribute(Attribute::Param1, p.ir.BitCast<F32>(U32{p.Load(32, output, 1)}), 1);
    // A 64-bit output write at byte 12 of the record: attribute 0 component 3, attribute 1
    // component 0.
    const U32 written{p.ir.IAdd(p.ir.IMul(cp, p.ir.Imm32(32U)), p.ir.Imm32(12U))};
    // The low dword holds the control point and the high dword a fixed number, so swapped halves
    // or a lost dword show up in the checks.
    const U64 pair = p.ir.PackUint2x32(p.ir.CompositeConstruct(cp, p.ir.Imm32(0xABU)));
    p.Write(64, pair, written, 1);
    // A 64-bit patch-constant write at byte 8: patch constants 2 and 3.
    p.Write(64, pair, p.ir.Imm32(8U), 2);
    const Interp::Result run = p.TransformAndRun();
    ASSERT_EQ(run.error, "");
    for (u32 i = 0; i < ControlPoints.size(); ++i) {
        const u32 point = ControlPoints[i];
        EXPECT_EQ(Out(run, i, 0), Interp::TessReadCode(point, 1, 1, false));
        EXPECT_EQ(Out(run, i, 1), Interp::TessReadCode(point, 0, 1, true));
        // Writes are recorded under the invocation i, although the address was computed from the
        // control point: invocation 3 writes the value 5 to its own record. An output write uses
        // just the attribute and component of its address.
        EXPECT_EQ(run.outputs.control_points.at({i, 0, 3}), point);
        EXPECT_EQ(run.outputs.control_points.at({i, 1, 0}), 0xABU);
        EXPECT_EQ(run.outputs.patches.at({i, Patch::Component2}), point);
        EXPECT_EQ(run.outputs.patches.at({i, Patch::Component3}), 0xABU);
    }
    // The 64-bit write crosses an attribute boundary and leaves two components per invocation, 8
    // in all.
    EXPECT_EQ(run.outputs.control_points.size(), 2 * ControlPoints.size());
}

TEST(HullShaderTransform, PassthroughCopiesInputControlPoint) {
    HullProgram p;
    SwTessControlRuntimeInfo& tcs = p.runtime.sw.tcs;
    // Equal strides and an output base of 0 make the stage a passthrough one. The stride of 40 is
    // no multiple of 16 on purpose: two and a half attributes have to be rounded up to three.
    tcs.ls_stride = 40;
    tcs.hs_output_cp_stride = 40;
    tcs.hs_output_base = 0;
    tcs.num_threads = 4;
    ASSERT_TRUE(tcs.IsPassthrough());
    p.ir.Prologue();
    const U32 after_prologue = p.ControlPoint();
    // In a passthrough stage a single mark is a patch constant.
    p.Write(32, after_prologue, p.ir.Imm32(0U), 1);
    const Interp::Result run = p.TransformAndRun();
    ASSERT_EQ(run.error, "");
    // The program itself reads no invocation number, so finding that read as the third instruction
    // shows that the copy was put near the start of the block rather than appended after the
    // program's own code.
    auto it = std::next(p.block->begin(), 2);
    EXPECT_EQ(it->GetOpcode(), Opcode::GetAttributeU32);
    EXPECT_EQ(it->Arg(0).Attribute(), Attribute::InvocationId);
    // Three attributes of four components for each of four invocations: 48 entries.
    EXPECT_EQ(run.outputs.control_points.size(), 3U * 4 * ControlPoints.size());
    for (u32 i = 0; i < ControlPoints.size(); ++i) {
        for (u32 a = 0; a < 3; ++a) {
            for (u32 c = 0; c < 4; ++c) {
                // Each invocation copies the input control point with its own number, i, and not
                // the one listed in ControlPoints.
                EXPECT_EQ(run.outputs.control_points.at({i, a, c}),
                          Interp::TessReadCode(i, a, c, false));
            }
        }
        EXPECT_EQ(run.outputs.patches.at({i, Patch::Component0}), ControlPoints[i]);
    }
}

TEST(HullShaderTransformDeathTest, Stops) {
    // Mark 2 on a load is accepted in a domain stage, while the hull transform stops on it.
    EXPECT_DEATH(
        {
            HullProgram p;
            p.Load(32, p.ir.Imm32(0U), 2);
            p.TransformAndRun();
        },
        "Unhandled read of patchconst attribute in hull shader");
    // The patch constant's number has to be known when the program is recompiled, so an address
    // that comes from an attribute stops the transform.
    EXPECT_DEATH(
        {
            HullProgram p;
            p.Write(32, p.ir.Imm32(1U), p.ControlPoint(), 2);
            p.TransformAndRun();
        },
        "patch addr non imm, inst GetAttributeU32");
    EXPECT_DEATH(
        {
            HullProgram p;
            p.Write(32, p.ir.Imm32(1U), p.ir.Imm32(120U * 4), 2);
            p.TransformAndRun();
        },
        "past the last patch constant");
    // Byte 24 is dword 6, beyond the four factors of a triangle. The empty pattern checks that the
    // transform stops, whatever it prints.
    EXPECT_DEATH(
        {
            HullProgram p;
            p.ir.StoreBufferU32(1, p.Handle(), p.FactorAddress(24), p.ir.Imm32(1U), {});
            p.TransformAndRun();
        },
        "");
    // The scalar offset marks this as a factor store, but its first address component is dynamic
    // instead of zero, so no level can be chosen for it. It has to stop rather than stay behind as
    // an ordinary store.
    EXPECT_DEATH(
        {
            HullProgram p;
            const Value address = p.ir.CompositeConstruct(
                p.ControlPoint(), p.ir.Imm32(0U), p.ir.GetAttributeU32(Attribute::TessFactorsBufferBase));
            p.ir.StoreBufferU32(1, p.Handle(), address, p.ir.Imm32(1U), {});
            p.TransformAndRun();
        },
        "unhandled pattern in tess factor store");
}

} // namespace
} // namespace tess_test
} // namespace Shader::IR
