// The stage prologue, the vertex fetch in place of the fetch-shader call and the read
// conversions, as IR text.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/path_util.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/translate/read_conversion.h"
#include "translate_fixture.h"

namespace GcnTest {
namespace prologue_test {
namespace {

using Shader::HwStage;
using Shader::SwStage;
namespace IR = Shader::IR;

// Tests fill runtime_info and profile, then call Prologue, which builds a new translator and block
// for each text. The settings stay in place between calls, so a test that asks for several texts
// changes only what differs.
class PrologueTest : public TranslateTest {
protected:
    // Sets the program kind and the hardware stage it runs on, which vary separately: a vertex
    // program runs as Vertex when drawn directly and as Local when it feeds a hull stage. Both
    // info and runtime_info hold the pair and must agree.
    void Stage(SwStage sw, HwStage hw) {
        info.sw_stage = sw;
        info.hw_stage = hw;
        runtime_info.sw_stage = sw;
        runtime_info.hw_stage = hw;
    }

    // The prologue of the current stage in front of a block that already holds a barrier.
    std::string Prologue(const std::optional<Shader::Gcn::FetchShaderData>& fetch = std::nullopt) {
        // Fetch data goes in before EmitPrologue, because it decides whether the prologue
        // subtracts the base vertex and base instance.
        auto t = MakeTranslator();
        if (fetch) {
            t->SetFetchData(*fetch);
        }
        IR::Block* const block = NewBlock();
        // Emitted first, yet the full texts expect it last: this shows that the prologue is
        // inserted ahead of existing instructions and not appended.
        IR::IREmitter{*block}.Barrier();
        t->EmitPrologue(block);
        return DumpBlock(*block);
    }
};

// These two instructions take positions 0 and 1 without having results, so the first numbered
// result in the expected texts is %2.
constexpr const char* kStart = "Prologue\nSetExec true\n";

// A vertex program drawn directly: no base registers, the instance index less the base
// instance, divided by the step rates (a rate of 0 gives 0).
TEST_F(PrologueTest, VertexDrawnDirectly) {
    Stage(SwStage::Vertex, HwStage::Vertex);
    runtime_info.props.num_user_data = 2;
    // The count leaves out v0, which holds the vertex index: 3 here means that v1, v2 and v3 are
    // filled as well.
    runtime_info.props.num_input_vgprs = 3;
    // With a rate of 2, the instance five past the base gets 5 / 2 = 2 in v1. The zero rate must
    // yield a constant in v2, since a division by it would have no defined result. v3 takes the
    // undivided index.
    runtime_info.sw.vs.step_rate_0 = 2;
    runtime_info.sw.vs.step_rate_1 = 0;
    EXPECT_EQ(Prologue(), std::string{kStart} +
                              "%2 = GetUserData SGPR0\nSetScalarRegister SGPR0, %2\n"
                              "%4 = GetUserData SGPR1\nSetScalarRegister SGPR1, %4\n"
                              "%6 = GetAttributeU32 VertexId, 0u\nSetVectorRegister VGPR0, %6\n"
                              "%8 = GetAttributeU32 InstanceId, 0u\n%9 = GetAttributeU32 BaseInstance, 0u\n"
                              "%10 = ISub32 %8, %9\n%11 = UDiv32 %10, 2u\nSetVectorRegister VGPR1, %11\n"
                              "SetVectorRegister VGPR2, 0u\n"
                              "%14 = GetAttributeU32 InstanceId, 0u\n%15 = GetAttributeU32 BaseInstance, 0u\n"
                              "%16 = ISub32 %14, %15\nSetVectorRegister VGPR3, %16\n"
                              "Barrier\n");
}

// An indirect draw names user-data registers for its base vertex and base instance.
TEST_F(PrologueTest, VertexInIndirectDraw) {
    Stage(SwStage::Vertex, HwStage::Vertex);
    runtime_info.props.num_input_vgprs = 3;
    // Vertex user data starts at offset 0x4C, so 0x51 and 0x52 stand for s5 and s6, the registers
    // the fetch data below has to name.
    runtime_info.sw.vs.vertex_sgpr_offset = 0x4C + 5;
    runtime_info.sw.vs.instance_sgpr_offset = 0x4C + 6;
    // A rate of 1 still goes through UDiv32, so the expected text holds a division by 1u.
    runtime_info.sw.vs.step_rate_0 = 1;
    Shader::Gcn::FetchShaderData fetch;
    fetch.vertex_offset_sgpr = 5;
    fetch.instance_offset_sgpr = 6;
    // The fetch shader adds the bases itself: the indices stay as the host gives them.
    EXPECT_EQ(Prologue(fetch), std::string{kStart} +
                                   "%2 = GetAttributeU32 BaseVertex, 0u\nSetScalarRegister SGPR5, %2\n"
                                   "%4 = GetAttributeU32 BaseInstance, 0u\nSetScalarRegister SGPR6, %4\n"
                                   "%6 = GetAttributeU32 VertexId, 0u\nSetVectorRegister VGPR0, %6\n"
                                   "%8 = GetAttributeU32 InstanceId, 0u\n%9 = UDiv32 %8, 1u\n"
                                   "SetVectorRegister VGPR1, %9\nSetVectorRegister VGPR2, 0u\n"
                                   "%12 = GetAttributeU32 InstanceId, 0u\nSetVectorRegister VGPR3, %12\n"
                                   "Barrier\n");
    // Without a fetch shader the prologue subtracts the bases.
    const std::string without = Prologue();
    // The base registers are still filled first, in %2 to %5, which is why the vertex index is %6
    // here as well; the subtraction then follows it at %8.
    EXPECT_NE(without.find("%6 = GetAttributeU32 VertexId, 0u\n%7 = GetAttributeU32 BaseVertex, 0u\n"
                           "%8 = ISub32 %6, %7\nSetVectorRegister VGPR0, %8\n"),
              std::string::npos)
        << without;
    // The first and last matches differ, so there are at least two subtractions: the instance
    // index loses its base too, not just the vertex index.
    EXPECT_NE(without.find("ISub32"), without.rfind("ISub32")) << without;

    // The draw's offset names s5, so a fetch shader that takes its base vertex from s7 would add a
    // value the prologue never put there.
    fetch.vertex_offset_sgpr = 7;
    EXPECT_TRANSLATION_STOPS((void)Prologue(fetch), "Fetch shader in indirect draw uses wrong base vertex");
    // Restored so that only the instance register is wrong (s2 against s6) and the next stop can
    // come from that check alone.
    fetch.vertex_offset_sgpr = 5;
    fetch.instance_offset_sgpr = 2;
    EXPECT_TRANSLATION_STOPS((void)Prologue(fetch), "Fetch shader in indirect draw uses wrong base instance");
}

// The register is the offset less the stage's own start: 0x4C for Vertex, 0xCC for Export and
// 0x14C for Local. So 0x155 on Local gives 0x155 - 0x14C = 9. Offset 0 names no register and gives
// 255 without any subtraction.
TEST_F(PrologueTest, IndirectRegisterOffsets) {
    struct Offset {
        std::uint16_t offset;
        HwStage stage;
        std::uint8_t reg;
    };
    for (const Offset& o : {Offset{0, HwStage::Vertex, 255}, Offset{0x4C, HwStage::Vertex, 0},
                            Offset{0x4C + 15, HwStage::Vertex, 15}, Offset{0xCC + 3, HwStage::Export, 3},
                            Offset{0x14C + 9, HwStage::Local, 9}}) {
        EXPECT_EQ(Shader::Gcn::UdRegFromShOffset(o.offset, o.stage), o.reg) << o.offset;
    }
    // 0x5C - 0x4C = 16, one past s15, the last register accepted.
    EXPECT_TRANSLATION_STOPS((void)Shader::Gcn::UdRegFromShOffset(0x4C + 16, HwStage::Vertex),
                             "Out of bounds indirect SGPR copy");
    // Valid for Vertex, but below the Export start of 0xCC: an offset has to be judged against the
    // stage it is used with.
    EXPECT_TRANSLATION_STOPS((void)Shader::Gcn::UdRegFromShOffset(0x4C, HwStage::Export),
                             "Out of bounds indirect SGPR copy");
}

// A vertex program that feeds a hull stage gets no step-rate indices.
TEST_F(PrologueTest, LocalStageHasNoStepRates) {
    Stage(SwStage::Vertex, HwStage::Local);
    runtime_info.props.num_input_vgprs = 1;
    // A rate above 1 makes a mistake visible: if the stage used it, v1 would hold a division by 4
    // and not the constant 0.
    runtime_info.sw.vs.step_rate_0 = 4;
    EXPECT_EQ(Prologue(), std::string{kStart} +
                              "%2 = GetAttributeU32 VertexId, 0u\nSetVectorRegister VGPR0, %2\n"
                              "SetVectorRegister VGPR1, 0u\nBarrier\n");
}

// The coverage register: the sample mask limited to the samples (1 for a single sample), 0 for
// lanes that only help compute derivatives.
TEST_F(PrologueTest, FragmentCoverage) {
    Stage(SwStage::Fragment, HwStage::Fragment);
    // This flag gives coverage its register, v0, as it is the only input laid out; the enable flag
    // on the next line decides what goes into it.
    runtime_info.hw.fs.addr_flags.sample_coverage_ena.Assign(1);
    runtime_info.hw.fs.en_flags.sample_coverage_ena.Assign(1);
    struct Coverage {
        std::uint8_t samples;
        const char* expected;
    };
    // The limit for n samples is (1 << n) - 1, so 4 samples keep 15. The count itself is capped at
    // 16, which is why 32 samples give 65535. With 0 or 1 samples the host's mask isn't read at
    // all, and a constant 1 takes its place. In each case the helper test comes last and replaces
    // the result with 0.
    const Coverage cases[] = {
        {0, "%2 = GetAttributeU1 IsHelperInvocation, 0u\n%3 = SelectU32 %2, 0u, 1u\nSetVectorRegister VGPR0, %3\n"},
        {1, "%2 = GetAttributeU1 IsHelperInvocation, 0u\n%3 = SelectU32 %2, 0u, 1u\nSetVectorRegister VGPR0, %3\n"},
        {4, "%2 = GetAttributeU32 SampleMask, 0u\n%3 = BitwiseAnd32 %2, 15u\n"
            "%4 = GetAttributeU1 IsHelperInvocation, 0u\n%5 = SelectU32 %4, 0u, %3\nSetVectorRegister VGPR0, %5\n"},
        {32, "%2 = GetAttributeU32 SampleMask, 0u\n%3 = BitwiseAnd32 %2, 65535u\n"
             "%4 = GetAttributeU1 IsHelperInvocation, 0u\n%5 = SelectU32 %4, 0u, %3\nSetVectorRegister VGPR0, %5\n"},
    };
    for (const Coverage& c : cases) {
        runtime_info.hw.fs.num_samples = c.samples;
        EXPECT_EQ(Prologue(), std::string{kStart} + c.expected + "Barrier\n") << int{c.samples};
    }
    // The register is still laid out, so it must be written with 0 rather than left unset.
    runtime_info.hw.fs.en_flags.sample_coverage_ena.Assign(0);
    EXPECT_EQ(Prologue(), std::string{kStart} + "SetVectorRegister VGPR0, 0u\nBarrier\n");
}

// The layout follows addr_flags, the contents en_flags; barycentrics are read only when the host
// has them, but take their registers either way.
TEST_F(PrologueTest, FragmentInputLayout) {
    Stage(SwStage::Fragment, HwStage::Fragment);
    // A reference, so the edits below reach runtime_info and show up in the next Prologue call.
    auto& fs = runtime_info.hw.fs;
    // Takes two registers, v0 and v1, so the position starts at v2 even in the first text, where
    // neither of them is written.
    fs.addr_flags.persp_center_ena.Assign(1);
    fs.addr_flags.pos_x_float_ena.Assign(1);
    fs.addr_flags.pos_y_float_ena.Assign(1);
    // The z position isn't laid out, so w directly follows y, in v4. The host's FragCoord holds
    // 1/w in its fourth component, hence the reciprocal in the expected text.
    fs.addr_flags.pos_w_float_ena.Assign(1);
    fs.addr_flags.front_face_ena.Assign(1);
    fs.addr_flags.ancillary_ena.Assign(1);
    fs.en_flags.persp_center_ena.Assign(1);
    fs.en_flags.pos_x_float_ena.Assign(1);
    fs.en_flags.pos_w_float_ena.Assign(1);
    fs.en_flags.front_face_ena.Assign(1);
    // pos_y and ancillary laid out but not enabled: fixed values. Float values are stored as
    // their bits.
    EXPECT_EQ(Prologue(), std::string{kStart} +
                              "%2 = GetAttribute FragCoord, 0u, 0u\n%3 = BitCastU32F32 %2\nSetVectorRegister VGPR2, %3\n"
                              "%5 = BitCastU32F32 0f\nSetVectorRegister VGPR3, %5\n"
                              "%7 = GetAttribute FragCoord, 3u, 0u\n%8 = FPRecip32 %7\n%9 = BitCastU32F32 %8\n"
                              "SetVectorRegister VGPR4, %9\n"
                              "%11 = GetAttributeU1 IsFrontFace, 0u\n%12 = SelectF32 %11, 1f, -1f\n"
                              "%13 = BitCastU32F32 %12\nSetVectorRegister VGPR5, %13\n"
                              "SetVectorRegister VGPR6, 0u\nBarrier\n");

    profile.supports_fragment_shader_barycentric = true;
    // Changes the front-face value from the floats 1 and -1 to the integers 1 and 0, which need no
    // bit cast before they are stored.
    fs.front_face_all_bits = true;
    const std::string with = Prologue();
    // Compares just the part before %8, the barycentric reads that are new in this text.
    EXPECT_EQ(with.substr(0, with.find("%8")),
              std::string{kStart} + "%2 = GetAttribute BaryCoordSmooth, 0u, 0u\n%3 = BitCastU32F32 %2\n"
                                    "SetVectorRegister VGPR0, %3\n%5 = GetAttribute BaryCoordSmooth, 1u, 0u\n"
                                    "%6 = BitCastU32F32 %5\nSetVectorRegister VGPR1, %6\n");
    // The barycentrics add six instructions, so the select that was %12 above is now %18. Its
    // register is still v5, because the layout hasn't changed.
    EXPECT_NE(with.find("%18 = SelectU32 %17, 1u, 0u\nSetVectorRegister VGPR5, %18\n"), std::string::npos) << with;
}

TEST_F(PrologueTest, GeometryVertexNumbers) {
    Stage(SwStage::Geometry, HwStage::Geometry);
    runtime_info.hw.gs.in_primitive = AmdGpu::PrimitiveType::TriangleFan;
    EXPECT_EQ(Prologue(), std::string{kStart} +
                              "SetVectorRegister VGPR0, 0u\n%3 = GetAttributeU32 PrimitiveId, 0u\n"
                              "SetVectorRegister VGPR2, %3\nBarrier\n");
    // v2 belongs to the primitive id, so the six vertex numbers go around it: 0 and 1 into v0 and
    // v1, then 2 to 5 into v3 to v6. They are written from the highest down, and the text fixes
    // that order.
    runtime_info.hw.gs.in_primitive = AmdGpu::PrimitiveType::AdjTriangleList;
    EXPECT_EQ(Prologue(), std::string{kStart} +
                              "SetVectorRegister VGPR6, 5u\nSetVectorRegister VGPR5, 4u\n"
                              "SetVectorRegister VGPR4, 3u\nSetVectorRegister VGPR3, 2u\n"
                              "SetVectorRegister VGPR1, 1u\nSetVectorRegister VGPR0, 0u\n"
                              "%8 = GetAttributeU32 PrimitiveId, 0u\nSetVectorRegister VGPR2, %8\nBarrier\n");
}

// Work-group ids follow the user data, only for the enabled components.
TEST_F(PrologueTest, ComputeIds) {
    Stage(SwStage::Compute, HwStage::Compute);
    // Four registers, s0 to s3, cost two instructions each, %2 to %9. So the local ids start at
    // %10 and the first work-group id goes into s4.
    runtime_info.props.num_user_data = 4;
    // With y disabled no gap is left for it: z moves up into s5, right after x.
    runtime_info.hw.cs.tgid_enable = {true, false, true};
    const std::string text = Prologue();
    EXPECT_NE(text.find("%10 = GetAttributeU32 LocalInvocationId, 0u\nSetVectorRegister VGPR0, %10\n"
                        "%12 = GetAttributeU32 LocalInvocationId, 1u\nSetVectorRegister VGPR1, %12\n"
                        "%14 = GetAttributeU32 LocalInvocationId, 2u\nSetVectorRegister VGPR2, %14\n"
                        "%16 = GetAttributeU32 WorkgroupId, 0u\nSetScalarRegister SGPR4, %16\n"
                        "%18 = GetAttributeU32 WorkgroupId, 2u\nSetScalarRegister SGPR5, %18\nBarrier\n"),
              std::string::npos)
        << text;
}

TEST_F(PrologueTest, TessellationStages) {
    Stage(SwStage::TessellationControl, HwStage::Hull);
    runtime_info.props.num_user_data = 1;
    // With this set, the off-chip base takes s1, the first register after the single user-data
    // one, and the tessellation factor base follows in s2.
    runtime_info.sw.tcs.offchip_lds_enable = true;
    EXPECT_EQ(Prologue(), std::string{kStart} +
                              "%2 = GetUserData SGPR0\nSetScalarRegister SGPR0, %2\n"
                              "%4 = GetAttributeU32 PrimitiveId, 0u\nSetVectorRegister VGPR0, %4\n"
                              "%6 = GetAttributeU32 PackedHullInvocationInfo, 0u\nSetVectorRegister VGPR1, %6\n"
                              "%8 = GetAttributeU32 OffChipLdsBase, 0u\nSetScalarRegister SGPR1, %8\n"
                              "%10 = GetAttributeU32 TessFactorsBufferBase, 0u\nSetScalarRegister SGPR2, %10\n"
                              "Barrier\n");
    // Same fixture, second stage: the evaluation point goes into v0 and v1 as float bits, and the
    // primitive id into v3. The user-data count is cleared next, or its copy to s0 would appear in
    // this text as well.
    Stage(SwStage::TessellationEval, HwStage::Vertex);
    runtime_info.props.num_user_data = 0;
    EXPECT_EQ(Prologue(), std::string{kStart} +
                              "%2 = GetAttribute TessellationEvaluationPointU, 0u, 0u\n%3 = BitCastU32F32 %2\n"
                              "SetVectorRegister VGPR0, %3\n"
                              "%5 = GetAttribute TessellationEvaluationPointV, 0u, 0u\n%6 = BitCastU32F32 %5\n"
                              "SetVectorRegister VGPR1, %6\n"
                              "SetVectorRegister VGPR2, 0u\n"
                              "%9 = GetAttributeU32 PrimitiveId, 0u\nSetVectorRegister VGPR3, %9\nBarrier\n");
}

// Every read conversion on one fetched value.
TEST_F(PrologueTest, ReadConversions) {
    using C = AmdGpu::NumberConversion;
    struct Conversion {
        C conversion;
        const char* expected;
    };
    // The fetched value is typed as a float even when its bits are an integer, so the integer
    // conversions start with a bit cast. The two SnormNz cases compute (2x + 1) / max: for 8 bits,
    // -128 gives -255 / 255 = -1, 127 gives 1 and 0 gives 1 / 255, so zero can't come out.
    // UnormToUbnorm maps 0 to -1 and 1 to 1. The divisor 4294967300f is 2^32 in its shortest float
    // spelling. SrgbToNorm computes both the power curve and the linear part, then selects by the
    // 0.04045 threshold.
    const Conversion conversions[] = {
        {C::None, "=> %0"},
        {C::UintToUscaled, "%1 = BitCastU32F32 %0\n%2 = ConvertF32U32 %1\n=> %2"},
        {C::SintToSscaled, "%1 = BitCastU32F32 %0\n%2 = ConvertF32S32 %1\n=> %2"},
        {C::UnormToUbnorm, "%1 = FPMul32 %0, 2f\n%2 = FPSub32 %1, 1f\n=> %2"},
        {C::Sint8ToSnormNz,
         "%1 = BitCastU32F32 %0\n%2 = IMul32 %1, 2u\n%3 = IAdd32 %2, 1u\n%4 = ConvertF32S32 %3\n"
         "%5 = FPDiv32 %4, 255f\n=> %5"},
        {C::Sint16ToSnormNz,
         "%1 = BitCastU32F32 %0\n%2 = IMul32 %1, 2u\n%3 = IAdd32 %2, 1u\n%4 = ConvertF32S32 %3\n"
         "%5 = FPDiv32 %4, 65535f\n=> %5"},
        {C::Uint32ToUnorm, "%1 = BitCastU32F32 %0\n%2 = ConvertF32U32 %1\n%3 = FPDiv32 %2, 4294967300f\n=> %3"},
        {C::SrgbToNorm,
         "%1 = FPAdd32 %0, 0.055f\n%2 = FPMul32 %1, 0.94786733f\n%3 = FPPow %2, 2.4f\n%4 = FPMul32 %0, 0.07739938f\n"
         "%5 = FPOrdGreaterThan32 %0, 0.04045f\n%6 = SelectF32 %5, %3, %4\n=> %6"},
    };
    for (const Conversion& c : conversions) {
        IR::Block* const block = NewBlock();
        IR::IREmitter ir{*block};
        const IR::F32 value = ir.GetAttribute(IR::Attribute::Param0);
        const IR::F32 result = IR::ApplyReadNumberConversion(ir, value, c.conversion);
        const std::string text = DumpBlock(*block);
        // Drops the first line, the attribute read shared by all cases, and adds the name of the
        // returned value. This catches a conversion that emits the right code but returns the
        // wrong result; None adds no code, leaving just "=> %0".
        EXPECT_EQ(text.substr(text.find('\n') + 1) + "=> " + ValueText(result, *block), c.expected)
            << static_cast<int>(c.conversion);
    }
    // A value outside the handled conversions has to stop and not pass the input through
    // unconverted.
    EXPECT_TRANSLATION_STOPS(
        {
            IR::IREmitter ir{*NewBlock()};
            (void)IR::ApplyReadNumberConversion(ir, ir.Imm32(1.0f), static_cast<C>(8));
        },
        "Unreachable code!");
}

// The fetch-shader call becomes one converted, swizzled input read per attribute, from the
// snapshot installed for the stage.
class FetchTest : public PrologueTest {
protected:
    FetchTest() {
        Stage(SwStage::Vertex, HwStage::Vertex);
    }

    // Sets only the formats and selectors, the parts these tests vary; the other descriptor fields
    // stay zero.
    static AmdGpu::Buffer Sharp(AmdGpu::DataFormat format, AmdGpu::NumberFormat number,
                                std::array<AmdGpu::CompSwizzle, 4> sel) {
        AmdGpu::Buffer buffer{};
        buffer.data_format.Assign(format);
        buffer.num_format.Assign(number);
        buffer.dst_sel_x.Assign(sel[0]);
        buffer.dst_sel_y.Assign(sel[1]);
        buffer.dst_sel_z.Assign(sel[2]);
        buffer.dst_sel_w.Assign(sel[3]);
        return buffer;
    }

    // Translates the call with one attribute fetched from `buffer` into v4..v7.
    std::string Fetch(const AmdGpu::Buffer& buffer, std::uint8_t num_elements = 4) {
        Shader::Gcn::VertexAttribute attribute{};
        // Selects the host input: semantic 1 is read as Param1 in the expected texts.
        attribute.semantic = 1;
        attribute.dest_vgpr = 4;
        attribute.num_elements = num_elements;
        // Ties the snapshot to this stage. A snapshot taken for a different one doesn't answer,
        // and the call would then find no fetch data.
        snapshot.info = &info;
        // The size equals the eight code bytes set below, and buffers holds one descriptor per
        // attribute in the same order.
        snapshot.fetch = Shader::Gcn::FetchShaderData{.size = 8, .attributes = {attribute}};
        snapshot.buffers = {buffer};
        snapshot.code = {1, 2, 3, 4, 5, 6, 7, 8};
        // Has to stay alive until TranslateBlock returns, since the fetch data is looked up while
        // the call is being translated.
        const Shader::Gcn::ScopedFetchShaderSnapshot scope{snapshot};
        auto t = MakeTranslator();
        const std::vector<Shader::Gcn::GcnInst> call = Decode(cases.Words("fetch_call"));
        return DumpBlock(*TranslateBlock(*t, call));
    }

    Shader::Gcn::FetchShaderSnapshot snapshot;
    AssembledCases cases{"blocks"};
};

// All four components are read and joined into %4, whatever the attribute's element count; the
// swizzle then works on that vector.
constexpr const char* kReads = "%0 = GetAttribute Param1, 0u, 0u\n%1 = GetAttribute Param1, 1u, 0u\n"
                               "%2 = GetAttribute Param1, 2u, 0u\n%3 = GetAttribute Param1, 3u, 0u\n"
                               "%4 = CompositeConstructF32x4 %0, %1, %2, %3\n";

// The four components of the shuffle at %shuffle into v4..v7, each stored as its bits.
std::string Writes(std::size_t shuffle) {
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) {
        // Each component takes three positions (extract, bit cast, register write), the last
        // counting although it has no result. With the shuffle at %6, the extracts are %7, %10,
        // %13 and %16.
        const std::size_t extract = shuffle + 1 + 3 * i;
        out += fmt::format("%{} = CompositeExtractF32x4 %{}, {}u\n%{} = BitCastU32F32 %{}\nSetVectorRegister VGPR{}, %{}\n",
                           extract, shuffle, i, extract + 1, extract, 4 + i, extract + 1);
    }
    return out;
}

// The shuffle indexes two vectors laid end to end: 0 to 3 pick from the constants (0, 1, 0, 0) in
// %5, and 4 to 7 from the fetched components in %4. Red, Green, Zero, One therefore becomes 4, 5,
// 0, 1.
TEST_F(FetchTest, SwizzlesAndConversions) {
    using DF = AmdGpu::DataFormat;
    using NF = AmdGpu::NumberFormat;
    using S = AmdGpu::CompSwizzle;
    // Float data needs no conversion: the selectors pick (x, y, 0.0, 1.0); 4 registers are
    // written although the attribute has 2 elements.
    EXPECT_EQ(Fetch(Sharp(DF::Format32_32_32_32, NF::Float, {S::Red, S::Green, S::Zero, S::One}), 2),
              std::string{kReads} +
                  "%5 = CompositeConstructF32x4 0f, 1f, 0f, 0f\n%6 = CompositeShuffleF32x4 %5, %4, 4u, 5u, 0u, 1u\n" +
                  Writes(6));
    // Translating the call also records that the stage has a fetch shader and which user-data
    // register its address starts in, here s2.
    EXPECT_TRUE(info.has_fetch_shader);
    EXPECT_EQ(info.fetch_shader_sgpr_base, 2u);
    // A one-component format reads red where alpha is asked for.
    EXPECT_EQ(Fetch(Sharp(DF::Format32, NF::Float, {S::Red, S::Alpha, S::Alpha, S::Alpha})),
              std::string{kReads} +
                  "%5 = CompositeConstructF32x4 0f, 1f, 0f, 0f\n%6 = CompositeShuffleF32x4 %5, %4, 4u, 4u, 4u, 4u\n" +
                  Writes(6));
    // Formats whose host layout reverses the components.
    EXPECT_NE(Fetch(Sharp(DF::Format10_10_10_2, NF::Float, {S::Red, S::Green, S::Blue, S::Alpha}))
                  .find("CompositeShuffleF32x4 %5, %4, 7u, 6u, 5u, 4u"),
              std::string::npos);
    // Here only the three colour components are reversed and alpha keeps index 7, while the
    // 10_10_10_2 format above reverses all four.
    EXPECT_NE(Fetch(Sharp(DF::Format11_11_10, NF::Float, {S::Red, S::Green, S::Blue, S::Alpha}))
                  .find("CompositeShuffleF32x4 %5, %4, 6u, 5u, 4u, 7u"),
              std::string::npos);
    // A number format the host reads differently is converted component by component first.
    const std::string scaled = Fetch(Sharp(DF::Format8_8_8_8, NF::Uscaled, {S::Red, S::Green, S::Blue, S::Alpha}));
    // The conversion code sits between the joined vector and the shuffle, so %5 is now the first
    // extract and no longer the constant vector.
    EXPECT_NE(scaled.find("%5 = CompositeExtractF32x4 %4, 0u\n%6 = BitCastU32F32 %5\n%7 = ConvertF32U32 %6\n"),
              std::string::npos)
        << scaled;
}

// With the dump switch on, the call writes the bytes the parse copied (here the snapshot's).
TEST_F(FetchTest, DumpWritesTheCopiedCode) {
    using S = AmdGpu::CompSwizzle;
    (void)Fetch(Sharp(AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Float, {S::Red, S::Red, S::Red, S::Red}));
    const std::filesystem::path file = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps" /
                                       "vs_0x0000000000001234.fetch.bin";
    // Binary mode and the stream-buffer iterators below keep each byte as written, with no newline
    // translation and no skipped whitespace.
    std::ifstream in{file, std::ios::binary};
    ASSERT_TRUE(in.is_open()) << file;
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(bytes, (std::vector<char>{1, 2, 3, 4, 5, 6, 7, 8}));
}

} // namespace
} // namespace prologue_test
} // namespace GcnTest
