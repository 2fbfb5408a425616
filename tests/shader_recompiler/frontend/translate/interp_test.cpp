// Interpolation translation: VINTRP instructions assembled by LLVM, translated for a fragment
// stage under tables of barycentric set-ups, inputs and profiles, their IR compared with the
// reads the translation must produce and the input qualifiers it records.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "translate_fixture.h"

namespace GcnTest {
namespace interp_test {
namespace {

using Shader::Gcn::GcnInst;
using Shader::HwStage;
using Shader::Qualifier;
using Shader::SwStage;
namespace IR = Shader::IR;

class InterpTest : public TranslateTest {
protected:
    InterpTest() : TranslateTest(HwStage::Fragment, SwStage::Fragment) {
        // v0, v1 the sample barycentrics, v2, v3 the centre ones.
        runtime_info.hw.fs.addr_flags.raw = 0x3;
    }

    std::string Translate(std::initializer_list<std::string_view> labels) {
        std::vector<GcnInst> insts;
        for (const std::string_view label : labels) {
            const std::vector<GcnInst> one = Decode(cases.Words(label));
            insts.insert(insts.end(), one.begin(), one.end());
        }
        info.fs_interpolation = {};
        auto t = MakeTranslator();
        testing::internal::CaptureStderr();
        const std::string text = DumpBlock(*TranslateBlock(*t, insts));
        last_log = testing::internal::GetCapturedStderr();
        return text;
    }

    void ExpectStops(std::string_view label, std::string_view message) {
        const std::vector<GcnInst> insts = Decode(cases.Words(label));
        EXPECT_TRANSLATION_STOPS(
            {
                auto t = MakeTranslator();
                TranslateBlock(*t, insts);
            },
            std::string{message});
    }

    Shader::Interpolation Input3() const {
        return info.fs_interpolation[3];
    }

    AssembledCases cases{"exp"};
    std::string last_log;
};

constexpr const char* kHostRead = "%0 = GetAttribute Param3, 1u, 0u\n%1 = BitCastU32F32 %0\nSetVectorRegister VGPR4, %1\n";

// The host interpolates: P1 emits nothing, P2 reads the attribute, and the qualifiers follow the
// barycentrics in the J register.
TEST_F(InterpTest, HostInterpolation) {
    struct Case {
        std::uint32_t addr_flags; // which barycentrics occupy v0 up
        Qualifier primary, auxiliary;
    };
    const std::vector<Case> cases = {
        {0x3, Qualifier::Smooth, Qualifier::None},            // sample v0-1, centre v2-3
        {0x5, Qualifier::Smooth, Qualifier::Centroid},        // sample, centroid v2-3
        {0x11, Qualifier::NoPerspective, Qualifier::Sample},  // sample, linear sample v2-3
        {0x21, Qualifier::NoPerspective, Qualifier::None},    // sample, linear centre v2-3
        {0x41, Qualifier::NoPerspective, Qualifier::Centroid},
        {0x9, Qualifier::Smooth, Qualifier::None},            // sample, pull model v2-4
    };
    for (const Case& c : cases) {
        runtime_info.hw.fs.addr_flags.raw = c.addr_flags;
        EXPECT_EQ(Translate({"p1", "p2"}), kHostRead) << c.addr_flags;
        EXPECT_EQ(Input3().primary, c.primary) << c.addr_flags;
        EXPECT_EQ(Input3().auxiliary, c.auxiliary) << c.addr_flags;
    }
    // Only the sample pair, in v0 and v1: J (v3) has no barycentric kind.
    runtime_info.hw.fs.addr_flags.raw = 0x1;
    ExpectStops("p2", "Unhandled barycentric attribute RenderTarget0");
    // A J register past the sixteen recorded ones has none either.
    runtime_info.hw.fs.addr_flags.raw = 0x3;
    ExpectStops("p2_v20", "Unhandled barycentric attribute RenderTarget0");
}

TEST_F(InterpTest, ManualInterpolation) {
    profile.needs_manual_interpolation = true;
    // p0 + (p1 - p0) * i, then + (p2 - p0) * j.
    EXPECT_EQ(Translate({"p1", "p2"}),
              "%0 = GetAttribute Param3, 1u, 0u\n%1 = GetAttribute Param3, 1u, 1u\n%2 = GetVectorRegister VGPR2\n"
              "%3 = BitCastF32U32 %2\n%4 = FPSub32 %1, %0\n%5 = FPFma32 %4, %3, %0\n%6 = BitCastU32F32 %5\n"
              "SetVectorRegister VGPR4, %6\n"
              "%8 = GetAttribute Param3, 1u, 0u\n%9 = GetAttribute Param3, 1u, 2u\n%10 = GetVectorRegister VGPR3\n"
              "%11 = BitCastF32U32 %10\n%12 = GetVectorRegister VGPR4\n%13 = BitCastF32U32 %12\n"
              "%14 = FPSub32 %9, %8\n%15 = FPFma32 %14, %11, %13\n%16 = BitCastU32F32 %15\n"
              "SetVectorRegister VGPR4, %16\n");
    EXPECT_EQ(Input3().primary, Qualifier::PerVertex);
}

// A default input reads its constant vector; P1 emits nothing for it even when interpolating by hand.
TEST_F(InterpTest, DefaultInputs) {
    auto& input = runtime_info.hw.fs.inputs[3];
    input.is_default = true;
    input.default_value = 1;
    EXPECT_EQ(Translate({"p2_w"}), "%0 = BitCastU32F32 1f\nSetVectorRegister VGPR4, %0\n");
    EXPECT_EQ(Translate({"p2_x"}), "%0 = BitCastU32F32 0f\nSetVectorRegister VGPR4, %0\n");
    input.default_value = 2;
    EXPECT_EQ(Translate({"p2_x"}), "%0 = BitCastU32F32 1f\nSetVectorRegister VGPR4, %0\n");
    profile.needs_manual_interpolation = true;
    EXPECT_EQ(Translate({"p1"}), "");
    EXPECT_EQ(Input3().primary, Qualifier::None);

    // A flat input has no second step.
    input.is_default = false;
    input.is_flat = true;
    ExpectStops("p2", "Flat input 3 read by V_INTERP_P2_F32");
}

TEST_F(InterpTest, VertexMoves) {
    profile.supports_fragment_shader_barycentric = true;
    // P10: vertex 1 less vertex 0; P20: vertex 2 less vertex 0; P0: vertex 0.
    const std::string p10 = "%0 = GetAttribute Param3, 3u, 1u\n%1 = GetAttribute Param3, 3u, 0u\n%2 = FPSub32 %0, %1\n"
                            "%3 = BitCastU32F32 %2\nSetVectorRegister VGPR4, %3\n";
    EXPECT_EQ(Translate({"mov_p10"}), p10);
    EXPECT_EQ(Input3().primary, Qualifier::PerVertex);
    EXPECT_EQ(Translate({"mov_p20"}), "%0 = GetAttribute Param3, 3u, 2u\n%1 = GetAttribute Param3, 3u, 0u\n"
                                      "%2 = FPSub32 %0, %1\n%3 = BitCastU32F32 %2\nSetVectorRegister VGPR4, %3\n");
    EXPECT_EQ(Translate({"mov_p0"}), "%0 = GetAttribute Param3, 0u, 0u\n%1 = BitCastU32F32 %0\nSetVectorRegister VGPR4, %1\n");
    EXPECT_EQ(Input3().primary, Qualifier::PerVertex);
    // A default flat input takes no difference.
    auto& input = runtime_info.hw.fs.inputs[3];
    input.is_default = true;
    input.is_flat = true;
    EXPECT_EQ(Translate({"mov_p10"}), "%0 = GetAttribute Param3, 3u, 1u\n%1 = BitCastU32F32 %0\nSetVectorRegister VGPR4, %1\n");
    input = {};
    profile.supports_fragment_shader_barycentric = false;
    profile.supports_amd_shader_explicit_vertex_parameter = true;
    EXPECT_EQ(Translate({"mov_p10"}), p10);

    // Without per-vertex reads: the input becomes flat and is read as usual.
    profile.supports_amd_shader_explicit_vertex_parameter = false;
    EXPECT_EQ(Translate({"mov_p0"}), "%0 = GetAttribute Param3, 0u, 0u\n%1 = BitCastU32F32 %0\nSetVectorRegister VGPR4, %1\n");
    EXPECT_EQ(Input3().primary, Qualifier::Flat);
    input.is_flat = true;
    EXPECT_EQ(Translate({"mov_p10"}), "%0 = GetAttribute Param3, 3u, 0u\n%1 = BitCastU32F32 %0\nSetVectorRegister VGPR4, %1\n");
    // A vertex difference of a smooth input cannot be read on such a host.
    input.is_flat = false;
    ExpectStops("mov_p10", "V_INTERP_MOV_F32 vertex difference needs per-vertex attribute reads");
    ExpectStops("mov_bad", "Invalid V_INTERP_MOV_F32 selector 3");
}

// Attribute numbers reach 63 in the instruction, but there are 32 inputs.
TEST_F(InterpTest, AttributePastTheInputs) {
    EXPECT_EQ(Translate({"p2_attr40"}), "");
    EXPECT_NE(last_log.find("Unknown opcode V_INTERP_P2_F32"), std::string::npos) << last_log;
    EXPECT_TRUE(info.translation_failed);
}

} // namespace
} // namespace interp_test
} // namespace GcnTest
