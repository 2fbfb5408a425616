// Export translation: EXP instructions assembled by LLVM, translated for fragment and vertex
// stages with tables of colour-buffer set-ups, and their IR compared with the writes the export
// must produce.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shader_recompiler/frontend/translate/read_conversion.h"
#include "translate_fixture.h"

namespace GcnTest {
namespace export_test {
namespace {

using AmdGpu::CompSwizzle;
using AmdGpu::DataFormat;
using AmdGpu::NumberConversion;
using AmdGpu::NumberFormat;
using AmdGpu::ShaderExportFormat;
using Shader::Gcn::GcnInst;
using Shader::HwStage;
using Shader::Output;
using Shader::SwStage;
using ColorBuffer = Shader::HwFragmentRuntimeInfo::PsColorBuffer;
namespace IR = Shader::IR;

// Each output component comes from the source component of the same position, so a case that uses
// it sees its values in plain 0..3 order.
constexpr AmdGpu::CompMapping kIdentity{CompSwizzle::Red, CompSwizzle::Green, CompSwizzle::Blue, CompSwizzle::Alpha};

// The defaults describe four 32-bit float channels with no swizzle and no conversion, so a case
// names only the properties it is about.
ColorBuffer Buffer(ShaderExportFormat format, AmdGpu::CompMapping swizzle = kIdentity,
                   NumberConversion conversion = NumberConversion::None,
                   NumberFormat num_format = NumberFormat::Float, DataFormat data_format = DataFormat::Format32_32_32_32) {
    ColorBuffer buffer{};
    buffer.data_format = data_format;
    buffer.num_format = num_format;
    buffer.num_conversion = conversion;
    buffer.export_format = format;
    buffer.swizzle = swizzle;
    return buffer;
}

// Tests set up runtime_info or profile first and then call Translate, which makes a new translator
// from that state. The base is constructed for the fragment stage; the vertex fixture below
// changes this in its own constructor.
class ExportTest : public TranslateTest {
protected:
    ExportTest() : TranslateTest(HwStage::Fragment, SwStage::Fragment) {}

    std::string Translate(std::string_view label) {
        const std::vector<GcnInst> insts = Decode(cases.Words(label));
        // Cleared so that the mask checked afterwards holds only the bits of this export, not
        // those of an earlier case.
        info.mrt_mask = 0;
        auto t = MakeTranslator();
        testing::internal::CaptureStderr();
        const std::string text = DumpBlock(*TranslateBlock(*t, insts));
        last_log = testing::internal::GetCapturedStderr();
        return text;
    }

    AssembledCases cases{"exp"};
    std::string last_log;
};

// v0..v3 read as F32: %0..%7.
const std::string kReads = "%0 = GetVectorRegister VGPR0\n%1 = BitCastF32U32 %0\n%2 = GetVectorRegister VGPR1\n"
                           "%3 = BitCastF32U32 %2\n%4 = GetVectorRegister VGPR2\n%5 = BitCastF32U32 %4\n"
                           "%6 = GetVectorRegister VGPR3\n%7 = BitCastF32U32 %6\n";

// Each pair is a value number followed by a component: {5, 0} on RenderTarget0 gives "SetAttribute
// RenderTarget0, %5, 0u". The lines keep the order of the pairs, and that order is part of the
// comparison.
std::string Writes(std::string_view attribute, const std::vector<std::pair<int, int>>& value_comp) {
    std::string out;
    for (const auto& [value, comp] : value_comp) {
        out += fmt::format("SetAttribute {}, %{}, {}u\n", attribute, value, comp);
    }
    return out;
}

TEST_F(ExportTest, ColourTargets) {
    struct Case {
        const char* name;
        const char* label;
        // Go to colour buffers 0 and 1 of the runtime info.
        ColorBuffer buffer0, buffer1;
        bool dual;
        std::string expected;
        // One bit for each render target: 1 for target 0, 2 for target 1.
        std::uint8_t mrt_mask;
    };
    const ColorBuffer abgr = Buffer(ShaderExportFormat::ABGR_32);
    const ColorBuffer zero = Buffer(ShaderExportFormat::Zero);
    // Swaps red and blue. In kReads component c is value 2c + 1, so output 0, taken from source 2,
    // is written from %5 and output 2 from %1.
    const AmdGpu::CompMapping bgra{CompSwizzle::Blue, CompSwizzle::Green, CompSwizzle::Red, CompSwizzle::Alpha};
    // Components that the export format leaves out are not even read, so the value numbers close
    // up: for AR_32, v3 follows v0 directly as %2 and %3 but still goes to component 3. In the
    // valid-mask case DiscardCond uses up %2, and the first read is %3.
    const std::vector<Case> cases = {
        {"all four", "mrt0", abgr, zero, false, kReads + Writes("RenderTarget0", {{1, 0}, {3, 1}, {5, 2}, {7, 3}}), 1},
        // Red and alpha only.
        {"AR_32", "mrt0", Buffer(ShaderExportFormat::AR_32), zero, false,
         "%0 = GetVectorRegister VGPR0\n%1 = BitCastF32U32 %0\n%2 = GetVectorRegister VGPR3\n%3 = BitCastF32U32 %2\n" +
             Writes("RenderTarget0", {{1, 0}, {3, 3}}),
         1},
        {"R_32", "mrt0", Buffer(ShaderExportFormat::R_32), zero, false,
         "%0 = GetVectorRegister VGPR0\n%1 = BitCastF32U32 %0\n" + Writes("RenderTarget0", {{1, 0}}), 1},
        // Output 0 from source 2 and output 2 from source 0.
        {"BGRA", "mrt0", Buffer(ShaderExportFormat::ABGR_32, bgra), zero, false,
         kReads + Writes("RenderTarget0", {{5, 0}, {3, 1}, {1, 2}, {7, 3}}), 1},
        // Dual-source blending: target 1 with colour buffer 0's format (buffer 1 says Zero).
        {"dual source", "mrt1", Buffer(ShaderExportFormat::R_32), zero, true,
         "%0 = GetVectorRegister VGPR0\n%1 = BitCastF32U32 %0\n" + Writes("RenderTarget1", {{1, 0}}), 2},
        {"no dual source", "mrt1", Buffer(ShaderExportFormat::R_32), zero, false, "", 2},
        // Format Zero and an empty enable mask: the mask bit only.
        {"Zero", "mrt0", zero, zero, false, "", 1},
        {"en 0", "mrt0_none", abgr, zero, false, "", 1},
        // Sixteen-bit pairs: en 0x5 unpacks v0 into 0 and 1, v1 into 2 and 3.
        {"FP16", "mrt0_compr", Buffer(ShaderExportFormat::ABGR_FP16), zero, false,
         "%0 = GetVectorRegister VGPR0\n%1 = UnpackHalf2x16 %0\n%2 = CompositeExtractF32x2 %1, 0u\n"
         "%3 = CompositeExtractF32x2 %1, 1u\n%4 = GetVectorRegister VGPR1\n%5 = UnpackHalf2x16 %4\n"
         "%6 = CompositeExtractF32x2 %5, 0u\n%7 = CompositeExtractF32x2 %5, 1u\n" +
             Writes("RenderTarget0", {{2, 0}, {3, 1}, {6, 2}, {7, 3}}),
         1},
        // The write conversion of the buffer.
        {"uscaled", "mrt0", Buffer(ShaderExportFormat::R_32, kIdentity, NumberConversion::UintToUscaled), zero, false,
         "%0 = GetVectorRegister VGPR0\n%1 = BitCastF32U32 %0\n%2 = ConvertU32F32 %1\n%3 = BitCastF32U32 %2\n" +
             Writes("RenderTarget0", {{3, 0}}),
         1},
        // The valid mask discards lanes whose EXEC bit is clear, before any write.
        {"vm", "mrt0_vm", Buffer(ShaderExportFormat::R_32), zero, false,
         "%0 = GetExec\n%1 = LogicalNot %0\nDiscardCond %1\n%3 = GetVectorRegister VGPR0\n%4 = BitCastF32U32 %3\n" +
             Writes("RenderTarget0", {{4, 0}}),
         1},
    };
    for (const Case& c : cases) {
        // Both buffers and the blending flag are set for every case, so nothing carries over from
        // the one before.
        runtime_info.hw.fs.color_buffers[0] = c.buffer0;
        runtime_info.hw.fs.color_buffers[1] = c.buffer1;
        runtime_info.hw.fs.dual_source_blending = c.dual;
        EXPECT_EQ(Translate(c.label), c.expected) << c.name;
        // The bit is expected even where nothing is written: a format of Zero, an empty enable
        // mask, or target 1 without dual-source blending.
        EXPECT_EQ(info.mrt_mask, c.mrt_mask) << c.name;
        EXPECT_EQ(last_log, "") << c.name;
    }
}

// 1 - 1/127500 is taken off 8-bit normalized channels when the profile asks for it.
TEST_F(ExportTest, UnormFixup) {
    profile.needs_unorm_fixup = true;
    const std::string read = "%0 = GetVectorRegister VGPR0\n%1 = BitCastF32U32 %0\n";
    // 1 / 127500 is 7.843138e-06, so a channel value of 1.0 is written as about 0.99999216.
    const std::string fixed = read + "%2 = FPSub32 %1, 7.843138e-06f\nSetAttribute RenderTarget0, %2, 0u\n";
    const std::string plain = read + "SetAttribute RenderTarget0, %1, 0u\n";
    struct Case {
        NumberFormat num_format;
        DataFormat data_format;
        bool needs;
        // A reference to fixed or plain above, which are declared before the table and so outlive
        // it.
        const std::string& expected;
    };
    // The subtraction needs three things at once: a normalized number format, 8-bit channels and
    // the profile flag. The last three rows each break just one of them: 16-bit channels, a float
    // format, and the flag turned off.
    const std::vector<Case> cases = {
        {NumberFormat::Unorm, DataFormat::Format8_8_8_8, true, fixed},
        {NumberFormat::Srgb, DataFormat::Format8, true, fixed},
        {NumberFormat::Snorm, DataFormat::Format8_8, true, fixed},
        {NumberFormat::Unorm, DataFormat::Format16_16_16_16, true, plain},
        {NumberFormat::Float, DataFormat::Format8_8_8_8, true, plain},
        {NumberFormat::Unorm, DataFormat::Format8_8_8_8, false, plain},
    };
    for (const Case& c : cases) {
        profile.needs_unorm_fixup = c.needs;
        runtime_info.hw.fs.color_buffers[0] =
            Buffer(ShaderExportFormat::R_32, kIdentity, NumberConversion::None, c.num_format, c.data_format);
        EXPECT_EQ(Translate("mrt0"), c.expected) << static_cast<int>(c.data_format);
    }
}

TEST_F(ExportTest, Depth) {
    auto& fs = runtime_info.hw.fs;
    fs.z_export_format = ShaderExportFormat::ABGR_32;
    // All four components are let through. They go to four different attributes, so each is
    // written as component 0 of its own attribute, not as components 0..3 of one.
    fs.mrtz_mask = 0xF;
    EXPECT_EQ(Translate("mrtz"), kReads + "SetAttribute Depth, %1, 0u\nSetAttribute StencilRef, %3, 0u\n"
                                          "SetAttribute SampleMask, %5, 0u\nSetAttribute Null, %7, 0u\n");
    // The mask limits what is written; the valid mask discards first.
    fs.mrtz_mask = 0x1;
    // With only bit 0 left in the mask, v1..v3 are neither read nor written. The discard still
    // comes ahead of the first register read.
    EXPECT_EQ(Translate("mrtz_vm"), "%0 = GetExec\n%1 = LogicalNot %0\nDiscardCond %1\n"
                                    "%3 = GetVectorRegister VGPR0\n%4 = BitCastF32U32 %3\nSetAttribute Depth, %4, 0u\n");
    // Depth exports leave the colour target mask alone; Translate cleared it, so it is still 0.
    EXPECT_EQ(info.mrt_mask, 0);
    // Compressed: v1 gives only its first half, to the sample mask.
    fs.z_export_format = ShaderExportFormat::ABGR_UNORM16;
    // Both registers are unpacked before the first write. The second half of v1 is never
    // extracted, so %6 is the last value used.
    EXPECT_EQ(Translate("mrtz_compr"), "%0 = GetVectorRegister VGPR0\n%1 = UnpackUnorm2x16 %0\n"
                                       "%2 = CompositeExtractF32x2 %1, 0u\n%3 = CompositeExtractF32x2 %1, 1u\n"
                                       "%4 = GetVectorRegister VGPR1\n%5 = UnpackUnorm2x16 %4\n"
                                       "%6 = CompositeExtractF32x2 %5, 0u\nSetAttribute Depth, %2, 0u\n"
                                       "SetAttribute StencilRef, %3, 0u\nSetAttribute SampleMask, %6, 0u\n");
}

// The write conversions, the inverses of the read ones, on v0.
TEST_F(ExportTest, WriteConversions) {
    const std::string read = "%0 = GetVectorRegister VGPR0\n%1 = BitCastF32U32 %0\n";
    // Every conversion ends in an F32, so integer results are cast back by their bits.
    // UnormToUbnorm is (v + 1) / 2, which takes -1 to 0 and 1 to 1. The Sint8 form is (v * 255 -
    // 1) / 2: 1 gives 127 and -1 gives -128; with 65535 the ends are 32767 and -32768. For
    // Uint32ToUnorm the nearest float to the largest unsigned value is 2^32, printed as
    // 4294967300. An input of 1 reaches it and would not fit in 32 bits, so the select supplies
    // 0xffffffff instead.
    const std::vector<std::pair<NumberConversion, std::string>> cases = {
        {NumberConversion::None, ""},
        {NumberConversion::UintToUscaled, "%2 = ConvertU32F32 %1\n%3 = BitCastF32U32 %2\n"},
        {NumberConversion::SintToSscaled, "%2 = ConvertS32F32 %1\n%3 = BitCastF32U32 %2\n"},
        {NumberConversion::UnormToUbnorm, "%2 = FPAdd32 %1, 1f\n%3 = FPDiv32 %2, 2f\n"},
        {NumberConversion::Sint8ToSnormNz, "%2 = FPClamp32 %1, -1f, 1f\n%3 = FPMul32 %2, 255f\n%4 = FPSub32 %3, 1f\n"
                                           "%5 = FPDiv32 %4, 2f\n%6 = ConvertS32F32 %5\n%7 = BitCastF32U32 %6\n"},
        {NumberConversion::Sint16ToSnormNz, "%2 = FPClamp32 %1, -1f, 1f\n%3 = FPMul32 %2, 65535f\n%4 = FPSub32 %3, 1f\n"
                                            "%5 = FPDiv32 %4, 2f\n%6 = ConvertS32F32 %5\n%7 = BitCastF32U32 %6\n"},
        {NumberConversion::Uint32ToUnorm, "%2 = FPClamp32 %1, 0f, 1f\n%3 = FPMul32 %2, 4294967300f\n"
                                          "%4 = ConvertU32F32 %3\n%5 = FPOrdGreaterThanEqual32 %3, 4294967300f\n"
                                          "%6 = SelectU32 %5, 0xffffffffu, %4\n%7 = BitCastF32U32 %6\n"},
    };
    for (const auto& [conversion, expected] : cases) {
        // The conversion is called directly, without a translator. A new block for each one starts
        // the numbering at %0 again, which the shared read prefix relies on.
        IR::Block* const block = NewBlock();
        IR::IREmitter ir{*block};
        // This read makes %0 and %1, so the first instruction of a conversion is %2.
        const IR::F32 value = ir.GetVectorReg<IR::F32>(IR::VectorReg::V0);
        (void)IR::ApplyWriteNumberConversion(ir, value, conversion);
        EXPECT_EQ(DumpBlock(*block), read + expected) << static_cast<int>(conversion);
    }
    IR::Block* const block = NewBlock();
    // SrgbToNorm has no write conversion, and asking for one ends the process instead of passing
    // the value through unchanged.
    EXPECT_DEATH(
        {
            IR::IREmitter ir{*block};
            (void)IR::ApplyWriteNumberConversion(ir, ir.Imm32(0.5f), NumberConversion::SrgbToNorm);
        },
        "Unreachable code!");
}

TEST_F(ExportTest, UnsupportedShapesStop) {
    // A 16-bit format on an uncompressed export.
    runtime_info.hw.fs.color_buffers[0] = Buffer(ShaderExportFormat::ABGR_FP16);
    // Decoded ahead of the checked statement, so that only the translation can cause the stop. The
    // number in each message is the value of the export format: 4 for ABGR_FP16 here and 9 for
    // ABGR_32 below.
    const std::vector<GcnInst> mrt0 = Decode(cases.Words("mrt0"));
    EXPECT_TRANSLATION_STOPS(
        {
            auto t = MakeTranslator();
            TranslateBlock(*t, mrt0);
        },
        "Unimplemented uncompressed export format 4");
    // A 32-bit format on a compressed one.
    runtime_info.hw.fs.color_buffers[0] = Buffer(ShaderExportFormat::ABGR_32);
    const std::vector<GcnInst> compr = Decode(cases.Words("mrt0_compr"));
    EXPECT_TRANSLATION_STOPS(
        {
            auto t = MakeTranslator();
            TranslateBlock(*t, compr);
        },
        "Unimplemented compressed export format 9");
}

// Reuses Translate and the assembled programs of ExportTest for vertex exports, where values go to
// position and parameter attributes and no colour buffer is involved.
class VertexExportTest : public ExportTest {
protected:
    // The base constructor has already set up the fragment stage, so both info and runtime_info
    // have to be switched here, before a test makes its first translator.
    VertexExportTest() {
        info.hw_stage = HwStage::Vertex;
        info.sw_stage = SwStage::Vertex;
        runtime_info.Initialize(SwStage::Vertex, HwStage::Vertex);
    }
};

// Read and written component by component: v`reg` read at %n, %n+1, the write at %n+2.
std::string ReadWrite(int n, int reg, std::string_view write) {
    // ReadWrite(3, 1, "Position0, %{}, 1u") reads v1 as %3 and %4 and writes %4; the write uses up
    // %5, so the next component starts at 6. With an empty write only two numbers are used and the
    // next starts at n + 2. The inner format string is known only at run time, which is why it
    // goes through fmt::runtime.
    return fmt::format("%{0} = GetVectorRegister VGPR{2}\n%{1} = BitCastF32U32 %{0}\n", n, n + 1, reg) +
           (write.empty() ? std::string{} : fmt::format("SetAttribute {}\n", fmt::format(fmt::runtime(write), n + 1)));
}

TEST_F(VertexExportTest, PositionsAndParameters) {
    // Each component is read and written before the next is read, unlike the colour exports, which
    // read all their components first.
    EXPECT_EQ(Translate("pos0"), ReadWrite(0, 0, "Position0, %{}, 0u") + ReadWrite(3, 1, "Position0, %{}, 1u") +
                                     ReadWrite(6, 2, "Position0, %{}, 2u") + ReadWrite(9, 3, "Position0, %{}, 3u"));
    // Only components 0 and 3 are enabled. The source register follows the component, so the
    // second read is v3, while the value numbers run on without a gap.
    EXPECT_EQ(Translate("param5"), ReadWrite(0, 0, "Param5, %{}, 0u") + ReadWrite(3, 3, "Param5, %{}, 3u"));
    EXPECT_EQ(Translate("null"), ReadWrite(0, 0, "Null, %{}, 0u"));
    // The valid mask means nothing outside a fragment program.
    EXPECT_EQ(info.mrt_mask, 0);

    // The extra position vector's components go where the runtime info maps them.
    runtime_info.hw.vs.outputs[0] = {Output::PointSize, Output::None, Output::CullDist3, Output::ClipDist7};
    // The number in a clip or cull output becomes the component written: CullDist3 is component 3
    // of CullDistance. The unmapped y is still read, so it takes %3 and %4, and z starts at 5.
    EXPECT_EQ(Translate("pos1"), ReadWrite(0, 0, "PointSize, %{}, 0u") + ReadWrite(3, 1, "") +
                                     ReadWrite(5, 2, "CullDistance, %{}, 3u") + ReadWrite(8, 3, "ClipDistance, %{}, 7u"));
    EXPECT_NE(last_log.find("The y component of Position1 isn't mapped, skipping"), std::string::npos) << last_log;
    runtime_info.hw.vs.outputs[0] = {Output::RenderTargetIndex, Output::ViewportIndex, Output::ClipDist0,
                                     Output::CullDist0};
    // Layer, viewport and point size are single values, written as component 0 wherever they sit
    // in the exported vector.
    EXPECT_EQ(Translate("pos1"), ReadWrite(0, 0, "RenderTargetIndex, %{}, 0u") + ReadWrite(3, 1, "ViewportIndex, %{}, 0u") +
                                     ReadWrite(6, 2, "ClipDistance, %{}, 0u") + ReadWrite(9, 3, "CullDistance, %{}, 0u"));

    // With tessellation-based primitive emulation the layer, viewport and point size are dropped.
    runtime_info.sw.vs.tess_emulated_primitive = true;
    runtime_info.hw.vs.outputs[0] = {Output::PointSize, Output::ViewportIndex, Output::ClipDist1, Output::None};
    // Dropped outputs are still read and only their write is left out, so they take two numbers
    // each and the components start at 0, 2, 4 and 7. The clip distance is not affected by the
    // emulation.
    EXPECT_EQ(Translate("pos1"), ReadWrite(0, 0, "") + ReadWrite(2, 1, "") + ReadWrite(4, 2, "ClipDistance, %{}, 1u") +
                                     ReadWrite(7, 3, ""));
    EXPECT_NE(last_log.find("PointSize is exported in vertex shader but tessellation-based primitive emulation is "
                            "active. Not implemented yet."),
              std::string::npos)
        << last_log;
    // The log has to name each dropped output, so the viewport index is looked for as well as the
    // point size.
    EXPECT_NE(last_log.find("ViewportIndex is exported"), std::string::npos) << last_log;
}

TEST_F(VertexExportTest, UnknownTargetsAndShapes) {
    // Targets no attribute has: reported, nothing written.
    for (const char* label : {"target10", "target20"}) {
        // Cleared for each label, so that the second target has to set the flag itself.
        info.translation_failed = false;
        EXPECT_EQ(Translate(label), "") << label;
        EXPECT_NE(last_log.find("Unknown opcode EXP"), std::string::npos) << last_log;
        EXPECT_TRUE(info.translation_failed) << label;
    }
    // The compressed form is rejected for a position even though the same form is accepted for
    // colour and depth targets.
    const std::vector<GcnInst> compr = Decode(cases.Words("pos0_compr"));
    EXPECT_TRANSLATION_STOPS(
        {
            auto t = MakeTranslator();
            TranslateBlock(*t, compr);
        },
        "Compressed exports only supported for render targets");
    // EdgeFlag stands for an output that has no handling. Unlike None, which is logged and
    // skipped, it stops the translation.
    runtime_info.hw.vs.outputs[0] = {Output::EdgeFlag, Output::None, Output::None, Output::None};
    const std::vector<GcnInst> pos1 = Decode(cases.Words("pos1"));
    EXPECT_TRANSLATION_STOPS(
        {
            auto t = MakeTranslator();
            TranslateBlock(*t, pos1);
        },
        "Unhandled output EdgeFlag on attribute Position1");
}

} // namespace
} // namespace export_test
} // namespace GcnTest
