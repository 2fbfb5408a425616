// Module emission: entry points and execution modes per stage, capability rows, float controls,
// structured control flow with phis, the push block, binding counters, fatal stops, and a
// compute module run on the software device.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <spirv/unified1/spirv.hpp11>

#include "gpu_support/device_profile.h"
#include "gpu_support/spirv_validate.h"
#include "gpu_support/vulkan_harness.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "test_util.h"

namespace Shader::Backend::SPIRV {
namespace emit_spirv_test {
namespace {

using namespace Test;

TEST(EmitSpirv, ComputeModuleDeclaresItsWorkgroupSizeAndIsValid) {
    Stage stage;
    stage.Minimal();
    const std::vector<u32> words = stage.Emit();
    EXPECT_TRUE(GpuTest::IsValidSpirv(words));
    // Word 1 of a SPIR-V header is the version, with the major number in bits 16 to 23 and the
    // minor in bits 8 to 15: this is 1.6.
    EXPECT_EQ(words[1], 0x10600U);
    // Without device support no float mode is declared: only the work-group size.
    EXPECT_EQ(Modes(words), (std::vector<std::vector<u32>>{
                                {Mode(spv::ExecutionMode::LocalSize), 8, 4, 2}}));
    const auto entry = Only(Decode(words), {spv::Op::OpEntryPoint});
    ASSERT_EQ(entry.size(), 1U);
    EXPECT_EQ(entry[0].operands[0], static_cast<u32>(spv::ExecutionModel::GLCompute));
}

TEST(EmitSpirv, EntryPointsAndModesPerStage) {
    using enum spv::ExecutionMode;
    // The modes are compared as an ordered list, so each case has to name them in the order in
    // which the emitter writes them, operands included.
    struct Case {
        const char* what;
        SwStage sw;
        HwStage hw;
        std::function<void(Stage&)> setup;
        spv::ExecutionModel model;
        std::vector<std::vector<u32>> modes; // without the float modes
    };
    const Case cases[] = {
        {"vertex", SwStage::Vertex, HwStage::Vertex, [](Stage&) {}, spv::ExecutionModel::Vertex, {}},
        {"fragment", SwStage::Fragment, HwStage::Fragment, [](Stage&) {},
         spv::ExecutionModel::Fragment, {{Mode(OriginUpperLeft)}}},
        {"fragment writing depth, lower-left origin", SwStage::Fragment, HwStage::Fragment,
         [](Stage& s) { s.info.stores.Set(IR::Attribute::Depth, 0); },
         spv::ExecutionModel::Fragment, {{Mode(OriginLowerLeft)}, {Mode(DepthReplacing)}}},
        {"pass-through hull", SwStage::TessellationControl, HwStage::Hull,
         [](Stage& s) {
             s.runtime.sw.tcs = {16, 3, 3, AmdGpu::TessellationType::Triangle, false, 16, 0};
         },
         spv::ExecutionModel::TessellationControl, {{Mode(OutputVertices), 3}}},
        {"hull with its own output points", SwStage::TessellationControl, HwStage::Hull,
         [](Stage& s) {
             // The second value, 3, stays as in the pass-through case while the thread count rises
             // to 4, and OutputVertices is expected to follow the thread count.
             s.runtime.sw.tcs = {16, 3, 4, AmdGpu::TessellationType::Quad, false, 32, 64};
         },
         spv::ExecutionModel::TessellationControl, {{Mode(OutputVertices), 4}}},
        {"domain, quads, odd spacing, counter-clockwise", SwStage::TessellationEval, HwStage::Vertex,
         [](Stage& s) {
             s.runtime.sw.tes = {16, AmdGpu::TessellationType::Quad,
                                 AmdGpu::TessellationTopology::TriangleCcw,
                                 AmdGpu::TessellationPartitioning::FracOdd};
         },
         spv::ExecutionModel::TessellationEvaluation,
         {{Mode(Quads)}, {Mode(SpacingFractionalOdd)}, {Mode(VertexOrderCcw)}}},
        {"domain, isolines, even spacing, point topology", SwStage::TessellationEval,
         HwStage::Vertex,
         [](Stage& s) {
             // Points have no winding, but the expected list still holds a vertex order:
             // VertexOrderCw, the same as for the Line topology in the Pow2 test.
             s.runtime.sw.tes = {16, AmdGpu::TessellationType::Isoline,
                                 AmdGpu::TessellationTopology::Point,
                                 AmdGpu::TessellationPartitioning::FracEven};
         },
         spv::ExecutionModel::TessellationEvaluation,
         {{Mode(Isolines)}, {Mode(SpacingFractionalEven)}, {Mode(VertexOrderCw)}}},
        {"geometry, points out", SwStage::Geometry, HwStage::Geometry,
         [](Stage& s) {
             // A rectangle is given by three vertices, so the expected input mode is Triangles.
             s.runtime.hw.gs.in_primitive = AmdGpu::PrimitiveType::RectList;
             s.runtime.hw.gs.out_primitive[0] = AmdGpu::GsOutputPrimitiveType::PointList;
             s.runtime.hw.gs.output_vertices = 6;
             s.runtime.hw.gs.num_invocations = 2;
         },
         spv::ExecutionModel::Geometry,
         {{Mode(Triangles)}, {Mode(OutputPoints)}, {Mode(OutputVertices), 6}, {Mode(Invocations), 2}}},
        {"geometry, adjacent lines to strips", SwStage::Geometry, HwStage::Geometry,
         [](Stage& s) {
             s.runtime.hw.gs.in_primitive = AmdGpu::PrimitiveType::AdjLineList;
             s.runtime.hw.gs.out_primitive[0] = AmdGpu::GsOutputPrimitiveType::TriangleStrip;
             s.runtime.hw.gs.output_vertices = 4;
             s.runtime.hw.gs.num_invocations = 1;
         },
         spv::ExecutionModel::Geometry,
         {{Mode(InputLinesAdjacency)}, {Mode(OutputTriangleStrip)}, {Mode(OutputVertices), 4},
          {Mode(Invocations), 1}}},
    };
    for (const Case& c : cases) {
        Stage stage{c.sw, c.hw};
        c.setup(stage);
        Profile profile = BareProfile();
        // The profile is chosen by the text of the case name. Renaming the lower-left case would
        // silently drop its origin mode and make its expected modes fail.
        profile.lower_left_origin_mode = std::string_view{c.what}.find("lower-left") != std::string_view::npos;
        stage.Minimal();
        const std::vector<u32> words = stage.Emit(profile);
        const auto entry = Only(Decode(words), {spv::Op::OpEntryPoint});
        ASSERT_EQ(entry.size(), 1U) << c.what;
        EXPECT_EQ(entry[0].operands[0], static_cast<u32>(c.model)) << c.what;
        // The operands of OpEntryPoint are the execution model, the function id and then the name,
        // which starts at operand 2 as zero-terminated text.
        EXPECT_STREQ(reinterpret_cast<const char*>(&entry[0].operands[2]), "main") << c.what;
        std::vector<std::vector<u32>> modes = Modes(words);
        // Float modes depend on the profile and have their own test, so they are removed before
        // the comparison with the modes of the stage.
        std::erase_if(modes, [](const std::vector<u32>& m) {
            return m[0] == Mode(DenormFlushToZero) || m[0] == Mode(SignedZeroInfNanPreserve);
        });
        EXPECT_EQ(modes, c.modes) << c.what;
        // Vulkan forbids the lower-left origin; no Vulkan device profile sets it.
        if (!profile.lower_left_origin_mode) {
            EXPECT_TRUE(GpuTest::IsValidSpirv(words)) << c.what;
        }
    }
}

// Two rounds in one process tell this warning from a once-only one, which would be missing from
// the log of the second round.
TEST(EmitSpirv, Pow2SpacingFallsBackWithAWarningOnEveryEmission) {
    for (int round = 0; round < 2; ++round) {
        Stage stage{SwStage::TessellationEval, HwStage::Vertex};
        stage.runtime.sw.tes.tess_partitioning = AmdGpu::TessellationPartitioning::Pow2;
        stage.runtime.sw.tes.tess_topology = AmdGpu::TessellationTopology::Line;
        stage.Minimal();
        // Capturing starts right before the emission and is ended below before any check runs, so
        // the log holds just what this round wrote.
        testing::internal::CaptureStderr();
        const std::vector<u32> words = stage.Emit(BareProfile());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Tessellation partitioning Pow2 has no Vulkan equivalent, falling back "
                           "to SpacingEqual"),
                  std::string::npos)
            << "round " << round;
        // The list starts with the domain mode, which comes from a tessellation type this test
        // leaves at its default. Spacing follows at index 1 and vertex order at index 2.
        const auto modes = Modes(words);
        EXPECT_EQ(modes[1], std::vector<u32>{Mode(spv::ExecutionMode::SpacingEqual)});
        EXPECT_EQ(modes[2], std::vector<u32>{Mode(spv::ExecutionMode::VertexOrderCw)});
    }
}

TEST(EmitSpirv, CapabilityRows) {
    using C = spv::Capability;
    // The lists are not exhaustive: a capability or extension that a case does not name may be
    // there or not without failing the test.
    struct Case {
        const char* what;
        SwStage sw;
        HwStage hw;
        std::function<void(Stage&, Profile&)> setup;
        std::vector<C> present;
        std::vector<C> absent;
        std::vector<std::string> extensions;
    };
    const Case cases[] = {
        {"always", SwStage::Compute, HwStage::Compute, [](Stage&, Profile&) {},
         {C::Shader, C::Image1D, C::Sampled1D, C::ImageQuery, C::Int8, C::Int16, C::Int64,
          C::StorageBuffer8BitAccess, C::StorageBuffer16BitAccess},
         {C::Float16, C::Float64, C::Geometry, C::GroupNonUniform},
         {"SPV_KHR_float_controls"}},
        {"fp16 and fp64", SwStage::Compute, HwStage::Compute,
         [](Stage& s, Profile&) { s.info.uses_fp16 = s.info.uses_fp64 = true; },
         {C::Float16, C::Float64}, {}, {}},
        {"storage images without read-without-format support", SwStage::Compute, HwStage::Compute,
         [](Stage& s, Profile&) { s.info.has_storage_images = true; },
         {C::StorageImageExtendedFormats, C::StorageImageWriteWithoutFormat},
         {C::StorageImageReadWithoutFormat, C::ImageReadWriteLodAMD}, {}},
        {"storage images with read-without-format and LOD support", SwStage::Compute,
         HwStage::Compute,
         [](Stage& s, Profile& p) {
             // Support alone is not enough to get these capabilities; the shader has to use
             // storage images as well. The case before this one sets the use without the support
             // and expects both to be absent.
             s.info.has_storage_images = true;
             p.supports_image_read_without_format = p.supports_image_load_store_lod = true;
         },
         {C::StorageImageReadWithoutFormat, C::ImageReadWriteLodAMD}, {},
         {"SPV_AMD_shader_image_load_store_lod"}},
        {"float min/max atomics need the device", SwStage::Compute, HwStage::Compute,
         [](Stage& s, Profile&) { s.info.uses_buffer_atomic_float_min_max = true; },
         {}, {C::AtomicFloat32MinMaxEXT}, {}},
        {"float min/max atomics on the device", SwStage::Compute, HwStage::Compute,
         [](Stage& s, Profile& p) {
             s.info.uses_image_atomic_float_min_max = p.supports_image_fp32_atomic_min_max = true;
         },
         {C::AtomicFloat32MinMaxEXT}, {}, {"SPV_EXT_shader_atomic_float_min_max"}},
        {"subgroup uses", SwStage::Compute, HwStage::Compute,
         [](Stage& s, Profile&) {
             // Each use brings its own capability: lane id the basic one, quad and shuffle theirs.
             // Loading a subgroup mask built-in adds GroupNonUniformBallot, which SPIR-V requires
             // for it.
             s.info.uses_lane_id = s.info.uses_group_quad = s.info.uses_group_shuffle = true;
             s.info.loads.Set(IR::Attribute::SubgroupLtMask, 0);
         },
         {C::GroupNonUniform, C::GroupNonUniformQuad, C::GroupNonUniformShuffle,
          C::GroupNonUniformBallot},
         {}, {}},
        {"clock on the device", SwStage::Compute, HwStage::Compute,
         [](Stage& s, Profile& p) { s.info.uses_shader_clock = p.supports_shader_subgroup_clock = true; },
         {C::ShaderClockKHR}, {}, {"SPV_KHR_shader_clock"}},
        {"vertex stage writing layer and viewport", SwStage::Vertex, HwStage::Vertex,
         [](Stage& s, Profile&) {
             s.info.stores.Set(IR::Attribute::RenderTargetIndex, 0);
             s.info.stores.Set(IR::Attribute::ViewportIndex, 0);
         },
         {C::DrawParameters, C::ShaderLayer, C::ShaderViewportIndex}, {C::Geometry},
         {"SPV_KHR_shader_draw_parameters"}},
        {"geometry stage writing the viewport", SwStage::Geometry, HwStage::Geometry,
         [](Stage& s, Profile&) {
             s.runtime.hw.gs.in_primitive = AmdGpu::PrimitiveType::PointList;
             s.info.stores.Set(IR::Attribute::ViewportIndex, 0);
             // In a geometry stage the Geometry capability already covers writing the layer, so
             // ShaderLayer, which the vertex case needs, must be absent here.
             s.info.stores.Set(IR::Attribute::RenderTargetIndex, 0);
         },
         {C::Geometry, C::MultiViewport}, {C::ShaderLayer}, {}},
        {"fragment with barycentrics, sample reads, layer read, stencil export", SwStage::Fragment,
         HwStage::Fragment,
         [](Stage& s, Profile& p) {
             p.supports_fragment_shader_barycentric = p.supports_shader_stencil_export = true;
             s.info.loads.Set(IR::Attribute::BaryCoordSmoothSample, 0);
             // Reading the layer in a fragment stage is what brings in Geometry here, although no
             // geometry stage is involved.
             s.info.loads.Set(IR::Attribute::RenderTargetIndex, 1);
             s.info.stores.Set(IR::Attribute::StencilRef, 0);
             s.info.has_discard = true;
         },
         {C::FragmentBarycentricKHR, C::InterpolationFunction, C::SampleRateShading, C::Geometry,
          C::StencilExportEXT, C::DemoteToHelperInvocation},
         {},
         {"SPV_KHR_fragment_shader_barycentric", "SPV_EXT_shader_stencil_export"}},
        {"fragment sampled per sample by its inputs", SwStage::Fragment, HwStage::Fragment,
         [](Stage& s, Profile& p) {
             p.supports_amd_shader_explicit_vertex_parameter = true;
             // Per-sample input is requested through the address flags alone. No attribute is
             // loaded, yet SampleRateShading has to be declared.
             s.runtime.hw.fs.addr_flags.raw = 1U << 4; // linear_sample_ena
         },
         {C::SampleRateShading}, {C::FragmentBarycentricKHR},
         {"SPV_AMD_shader_explicit_vertex_parameter"}},
        {"tessellation", SwStage::TessellationControl, HwStage::Hull,
         [](Stage& s, Profile&) { s.runtime.sw.tcs.num_threads = 1; },
         {C::Tessellation}, {}, {}},
        {"direct memory", SwStage::Compute, HwStage::Compute,
         [](Stage& s, Profile&) { AddDirectMemoryBuffers(s.info); },
         {C::PhysicalStorageBufferAddresses}, {}, {"SPV_KHR_physical_storage_buffer"}},
        {"mixed workgroup memory types", SwStage::Compute, HwStage::Compute,
         [](Stage& s, Profile& p) {
             // U16 is in the set, so 16-bit access to the explicit layout is expected on top of
             // the layout capability itself.
             s.info.shared_types = IR::Type::U32 | IR::Type::U16;
             p.supports_workgroup_explicit_memory_layout = true;
         },
         {C::WorkgroupMemoryExplicitLayoutKHR, C::WorkgroupMemoryExplicitLayout16BitAccessKHR},
         {}, {"SPV_KHR_workgroup_memory_explicit_layout"}},
        {"64-bit atomics", SwStage::Compute, HwStage::Compute,
         [](Stage& s, Profile& p) {
             s.info.uses_shared_int64_atomics = p.supports_shared_int64_atomics = true;
         },
         {C::Int64Atomics}, {}, {}},
    };
    for (const Case& c : cases) {
        Stage stage{c.sw, c.hw};
        Profile profile = BareProfile();
        // Setup runs on top of BareProfile, so a case states in full which device features it
        // depends on.
        c.setup(stage, profile);
        stage.Minimal();
        const std::vector<u32> words = stage.Emit(profile);
        const std::vector<u32> caps = Capabilities(words);
        for (const C capability : c.present) {
            EXPECT_TRUE(Has(caps, capability)) << c.what << ": capability " << static_cast<u32>(capability);
        }
        for (const C capability : c.absent) {
            EXPECT_FALSE(Has(caps, capability)) << c.what << ": capability " << static_cast<u32>(capability);
        }
        const std::vector<std::string> extensions = Extensions(words);
        for (const std::string& extension : c.extensions) {
            EXPECT_NE(std::find(extensions.begin(), extensions.end(), extension), extensions.end())
                << c.what << ": " << extension;
        }
        // The validator also rejects instructions whose capability is not declared, so a missing
        // one can fail here even if the case does not list it.
        EXPECT_TRUE(GpuTest::IsValidSpirv(words)) << c.what;
    }
}

TEST(EmitSpirv, FloatModesFollowTheProfile) {
    using enum spv::ExecutionMode;
    using AmdGpu::FpDenormMode;
    using AmdGpu::FpRoundMode;
    struct Case {
        const char* what;
        // These say which widths the shader uses, while the 16 and 64-bit modes are set together
        // as one value.
        bool fp16, fp64;
        FpDenormMode denorm32, denorm16_64;
        FpRoundMode round32, round16_64;
        std::function<void(Profile&)> device;
        std::vector<std::vector<u32>> modes;
    };
    // Preserving denorms is switched on for 16 and 64 bits only. That is enough because each case
    // below flushes 32-bit denorms.
    const auto all = [](Profile& p) {
        p.supports_denorm_behavior_independence = p.supports_rounding_mode_independence = true;
        p.support_fp16_denorm_flush = p.support_fp32_denorm_flush = p.support_fp64_denorm_flush = true;
        p.support_fp16_denorm_preserve = p.support_fp64_denorm_preserve = true;
        p.support_fp16_round_to_zero = p.support_fp32_round_to_zero = p.support_fp64_round_to_zero = true;
        p.support_fp16_signed_zero_inf_nan_preserve = p.support_fp32_signed_zero_inf_nan_preserve =
            p.support_fp64_signed_zero_inf_nan_preserve = true;
    };
    // The shared 16/64 denorm mode covers both widths once one of them is used: the fourth case
    // uses fp64 only and still expects DenormPreserve for 16. SignedZeroInfNanPreserve goes by
    // width and appears for 32 and 64 there.
    const Case cases[] = {
        {"32-bit only, nothing supported", false, false, FpDenormMode::InOutFlush,
         FpDenormMode::InOutAllow, FpRoundMode::NearestEven, FpRoundMode::ToZero, [](Profile&) {}, {}},
        {"32-bit only, everything supported: 16/64 modes ignored", false, false,
         FpDenormMode::InOutFlush, FpDenormMode::InOutAllow, FpRoundMode::ToZero,
         FpRoundMode::NearestEven, all,
         {{Mode(DenormFlushToZero), 32}, {Mode(RoundingModeRTZ), 32},
          {Mode(SignedZeroInfNanPreserve), 32}}},
        {"all widths flushed and truncated", true, true, FpDenormMode::InOutFlush,
         FpDenormMode::InOutFlush, FpRoundMode::ToZero, FpRoundMode::ToZero, all,
         {{Mode(DenormFlushToZero), 32}, {Mode(DenormFlushToZero), 16}, {Mode(DenormFlushToZero), 64},
          {Mode(RoundingModeRTZ), 32}, {Mode(RoundingModeRTZ), 16}, {Mode(RoundingModeRTZ), 64},
          {Mode(SignedZeroInfNanPreserve), 32}, {Mode(SignedZeroInfNanPreserve), 16},
          {Mode(SignedZeroInfNanPreserve), 64}}},
        {"16/64 preserve beside 32 flush, independent device", false, true,
         FpDenormMode::InOutFlush, FpDenormMode::InOutAllow, FpRoundMode::NearestEven,
         FpRoundMode::NearestEven, all,
         {{Mode(DenormFlushToZero), 32}, {Mode(DenormPreserve), 16}, {Mode(DenormPreserve), 64},
          {Mode(SignedZeroInfNanPreserve), 32}, {Mode(SignedZeroInfNanPreserve), 64}}},
        {"16/64 preserve beside 32 flush, no independence", true, false,
         FpDenormMode::InOutFlush, FpDenormMode::InOutAllow, FpRoundMode::NearestEven,
         FpRoundMode::NearestEven,
         [&](Profile& p) {
             // all() switches independence on, so it has to run before the next line takes it
             // away. The 32-bit flush then remains and the differing 16/64 mode is dropped.
             all(p);
             p.supports_denorm_behavior_independence = false;
         },
         {{Mode(DenormFlushToZero), 32}, {Mode(SignedZeroInfNanPreserve), 32},
          {Mode(SignedZeroInfNanPreserve), 16}}},
    };
    for (const Case& c : cases) {
        Stage stage;
        stage.info.uses_fp16 = c.fp16;
        stage.info.uses_fp64 = c.fp64;
        stage.runtime.props.fp_denorm_mode32 = c.denorm32;
        stage.runtime.props.fp_denorm_mode16_64 = c.denorm16_64;
        stage.runtime.props.fp_round_mode32 = c.round32;
        stage.runtime.props.fp_round_mode16_64 = c.round16_64;
        Profile profile = BareProfile();
        c.device(profile);
        stage.Minimal();
        const std::vector<u32> words = stage.Emit(profile);
        std::vector<std::vector<u32>> modes = Modes(words);
        // The work-group size is written first in a compute module, so removing one element leaves
        // just the float modes.
        modes.erase(modes.begin()); // LocalSize
        EXPECT_EQ(modes, c.modes) << c.what;
        const std::vector<u32> caps = Capabilities(words);
        // The capability follows the 32-bit support flag even when the shader uses no 16 or 64-bit
        // floats.
        EXPECT_EQ(Has(caps, spv::Capability::SignedZeroInfNanPreserve),
                  profile.support_fp32_signed_zero_inf_nan_preserve)
            << c.what;
        EXPECT_TRUE(GpuTest::IsValidSpirv(words)) << c.what;
    }
}

// Counts a text in what the statement writes to standard error, in a process of its own, and
// returns it as the exit code.
[[noreturn]] void ExitWithCount(const std::function<void()>& statement, const std::string& text) {
    // mkstemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/emit_spirv_log_XXXXXX";
    const int fd = mkstemp(path);
    // Text still buffered from before would otherwise be written after the switch, land in the
    // file and be counted.
    fflush(stderr);
    // Redirecting the descriptor rather than the stream also catches output that does not go
    // through stderr.
    dup2(fd, STDERR_FILENO);
    statement();
    fflush(stderr);
    std::string log;
    if (FILE* file = std::fopen(path, "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
            log.append(buffer, n);
        }
        std::fclose(file);
    }
    std::remove(path);
    int count = 0;
    // Moving on by one character finds every occurrence. If the file could not be opened, the log
    // is empty and the count is 0.
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    // Leaves without running exit handlers or static destructors. An exit status keeps only the
    // low eight bits, so counts must stay below 256; the caller here emits 50 modules.
    _exit(count);
}

TEST(EmitSpirvDeathTest, OnceOnlyWarningIsWrittenOnceForManyEmissionsOnTwoThreads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto emit_many = [] {
        // Both threads read this one profile by reference. It outlives them because they are
        // joined before the lambda returns.
        Profile profile = BareProfile();
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&profile] {
                for (int i = 0; i < 25; ++i) {
                    Stage stage;
                    // The 16/64 mode matters only if such a width is in use. With fp64 on and
                    // InOutAllow beside the default 32-bit mode, all 50 emissions meet the
                    // condition for the warning.
                    stage.info.uses_fp64 = true;
                    stage.runtime.props.fp_denorm_mode16_64 = AmdGpu::FpDenormMode::InOutAllow;
                    stage.Minimal();
                    (void)stage.Emit(profile);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    };
    // Running in a process of its own gives the once-only state a fresh start, whatever other
    // tests emitted before. Code 1 means one occurrence; the pattern is empty because the output
    // went to the file.
    EXPECT_EXIT(ExitWithCount(emit_many, "Float32 and Float16/64 denorm modes are different but "
                                         "the GPU does not support that"),
                testing::ExitedWithCode(1), "");
}

// The loop of the structured control-flow cases:
//   entry -> header [x = phi(entry: 5, continue: y)] loop(body, continue, exit)
//   body: if (true) { then: break (false) to exit, else skip to join } join
//   join -> continue [y = phi(join: 7)] repeat (false) to header, else exit
//   exit: return
TEST(EmitSpirv, StructuredLoopWithBreakAndBackEdgePhi) {
    Stage stage;
    IR::Block* entry = stage.NewBlock();
    IR::Block* header = stage.NewBlock();
    IR::Block* body = stage.NewBlock();
    IR::Block* then = stage.NewBlock();
    IR::Block* join = stage.NewBlock();
    IR::Block* cont = stage.NewBlock();
    IR::Block* exit = stage.NewBlock();
    // Only the entry operand can be given here, because y does not exist yet. The operand for the
    // back edge is added once y has been created.
    IR::Inst* x = Stage::Phi(header, IR::Type::U32, {{entry, IR::Value{5U}}});
    IR::Inst* y = Stage::Phi(cont, IR::Type::U32, {{join, IR::Value{7U}}});
    // Closes the cycle: the header's phi now uses a value defined in a later block, so the emitter
    // has to name y before it reaches the continue block.
    x->AddPhiOperand(cont, IR::Value{y});
    // The exit block is reached from the break and from the loop's end, so the phi needs one
    // operand for each of these two predecessors.
    IR::Inst* flag = Stage::Phi(exit, IR::Type::U1, {{then, IR::Value{true}}, {cont, IR::Value{false}}});

    // One record serves all the nodes: the member that belongs to a node type is filled right
    // before the Node call that passes it.
    AbstractSyntaxNode::Data data{};
    stage.Node(entry);
    stage.Node(header);
    data.loop = {body, cont, exit};
    stage.Node(NodeType::Loop, data);
    stage.Node(body);
    data.if_node = {IR::U1{IR::Value{true}}, then, join};
    stage.Node(NodeType::If, data);
    stage.Node(then);
    // The condition is followed by the block to leave to and the block to go on with, which become
    // the true and false targets of the conditional branch.
    data.break_node = {IR::U1{IR::Value{false}}, exit, join};
    stage.Node(NodeType::Break, data);
    // The break has already ended the then block with a branch, so closing the if must not add
    // another. The expected list goes straight from that branch to the label of join.
    data.end_if = {join};
    stage.Node(NodeType::EndIf, data);
    stage.Node(join);
    stage.Node(cont);
    data.repeat = {IR::U1{IR::Value{false}}, header, exit};
    stage.Node(NodeType::Repeat, data);
    stage.Node(exit);
    stage.Node(NodeType::Return);

    const std::vector<u32> words = stage.Emit();
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    // After emission a block's definition holds the id of its label, which lets the expected list
    // name blocks instead of fixed numbers.
    const auto label = [](IR::Block* b) { return b->definition; };
    const auto flow = Only(Decode(words), {spv::Op::OpLabel, spv::Op::OpBranch,
                                           spv::Op::OpBranchConditional, spv::Op::OpLoopMerge,
                                           spv::Op::OpSelectionMerge, spv::Op::OpReturn, spv::Op::OpPhi});
    std::vector<std::pair<spv::Op, std::vector<u32>>> got;
    for (const Instruction& i : flow) {
        got.emplace_back(i.op, i.operands);
    }
    const Ids ids = FindIds(words);
    const u32 true_id = ids.true_value;
    const u32 false_id = ids.false_value;
    const u32 u32_type = ids.u32_type;
    using enum spv::Op;
    // Merge instructions must stand directly before the branch that ends their block. Phi operands
    // come in pairs of value and predecessor: in the header, 5 from entry and y from the continue
    // block.
    const std::vector<std::pair<spv::Op, std::vector<u32>>> want = {
        {OpLabel, {label(entry)}},
        {OpBranch, {label(header)}},
        {OpLabel, {label(header)}},
        {OpPhi, {u32_type, x->definition, ids.Constant(5), label(entry), y->definition, label(cont)}},
        {OpLoopMerge, {label(exit), label(cont), 0}},
        {OpBranch, {label(body)}},
        {OpLabel, {label(body)}},
        {OpSelectionMerge, {label(join), 0}},
        {OpBranchConditional, {true_id, label(then), label(join)}},
        {OpLabel, {label(then)}},
        {OpBranchConditional, {false_id, label(exit), label(join)}},
        {OpLabel, {label(join)}},
        {OpBranch, {label(cont)}},
        {OpLabel, {label(cont)}},
        {OpPhi, {u32_type, y->definition, ids.Constant(7), label(join)}},
        {OpBranchConditional, {false_id, label(header), label(exit)}},
        {OpLabel, {label(exit)}},
        {OpPhi, {ids.bool_type, flag->definition, true_id, label(then), false_id, label(cont)}},
        {OpReturn, {}},
    };
    EXPECT_EQ(got, want);
}

TEST(EmitSpirv, ConditionReferencesHandOnTheirOperand) {
    Stage stage;
    IR::Block* block = stage.NewBlock();
    IR::Inst* ref = &*block->PrependNewInst(block->end(), IR::Opcode::ConditionRef, {IR::Value{true}});
    // A second instruction that hands on its operand, here the result of the first. Both must end
    // up with the id of the true constant, with no instruction between them.
    IR::Inst* pc = &*block->PrependNewInst(block->end(), IR::Opcode::GetPcLo, {IR::Value{ref}});
    IR::Inst* removed = &*block->PrependNewInst(block->end(), IR::Opcode::ConditionRef, {IR::Value{false}});
    // Invalidating turns the instruction into a Void one that stays in the block, so the emitter
    // meets it and has to pass over it.
    removed->Invalidate();
    stage.Node(block);
    stage.Node(NodeType::Return);
    const std::vector<u32> words = stage.Emit();
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    // Operand 0 is the type and operand 1 the result id. A single constant is expected, so the id
    // compared below is unambiguous.
    const auto trues = Only(Decode(words), {spv::Op::OpConstantTrue});
    ASSERT_EQ(trues.size(), 1U);
    EXPECT_EQ(ref->definition, trues[0].operands[1]);
    EXPECT_EQ(pc->definition, ref->definition);
    EXPECT_EQ(removed->definition, 0U) << "a Void instruction is skipped";
}

TEST(EmitSpirv, PushBlockMatchesThePushDataRecord) {
    Stage stage;
    stage.Minimal();
    const std::vector<u32> words = stage.Emit();
    // Taken from the C++ record, so moving a field there without changing the shader's block fails
    // here. ud_regs is declared as four members 16 bytes apart and buf_offsets as three, which
    // makes 13 members.
    const std::vector<u32> offsets{
        offsetof(PushData, xoffset),       offsetof(PushData, yoffset),
        offsetof(PushData, xscale),        offsetof(PushData, yscale),
        offsetof(PushData, ud_regs),       offsetof(PushData, ud_regs) + 16,
        offsetof(PushData, ud_regs) + 32,  offsetof(PushData, ud_regs) + 48,
        offsetof(PushData, buf_offsets),   offsetof(PushData, buf_offsets) + 16,
        offsetof(PushData, buf_offsets) + 32, offsetof(PushData, motion_param),
        offsetof(PushData, scene_size)};
    std::vector<u32> declared;
    for (const Instruction& i : Only(Decode(words), {spv::Op::OpMemberDecorate})) {
        // The operands of OpMemberDecorate are the structure, the member index, the decoration and
        // its value, so the byte offset is operand 3.
        if (i.operands[2] == static_cast<u32>(spv::Decoration::Offset)) {
            declared.push_back(i.operands[3]);
        }
    }
    EXPECT_EQ(declared, offsets);
    const std::string text = GpuTest::DisassembleSpirv(words);
    EXPECT_NE(text.find("OpName %AuxData \"AuxData\""), std::string::npos) << text;
    EXPECT_NE(text.find("OpName %push_data \"push_data\""), std::string::npos);
    // Member numbers start at 0, so 12 is the last of the 13 members.
    EXPECT_NE(text.find("OpMemberName %AuxData 12 \"scene_size\""), std::string::npos);
    // From SPIR-V 1.4 on, an entry point has to list every global variable it uses, not just
    // inputs and outputs, so the push block belongs in its interface.
    EXPECT_NE(text.find("OpEntryPoint GLCompute %main \"main\" %push_data"), std::string::npos);
}

TEST(EmitSpirv, UserDataCounterGrowsByTheMaskOnly) {
    Stage stage;
    // Four bits are set, so the third counter goes from 5 to 9. The positions of the bits do not
    // matter, and without resources the other two counters stand still.
    stage.info.ud_mask.mask = 0b1000'0110'0000'0001;
    stage.bindings = {3, 2, 5};
    stage.Minimal();
    (void)stage.Emit();
    EXPECT_EQ(stage.bindings, (Bindings{3, 2, 9}));
    // With an empty mask and no resources, emission must leave all counters at zero.
    Stage empty;
    empty.Minimal();
    (void)empty.Emit();
    EXPECT_EQ(empty.bindings, (Bindings{}));
}

TEST(EmitSpirv, TypesFollowTheFloatWidthsInUse) {
    Stage stage;
    stage.Minimal();
    std::string text = GpuTest::DisassembleSpirv(stage.Emit());
    // The names of types and results are searched in the text, so a type declared without being
    // used would be found as well.
    EXPECT_EQ(text.find("f16_id"), std::string::npos);
    EXPECT_EQ(text.find("frexp_result_f64"), std::string::npos);
    EXPECT_EQ(text.find("PhysicalStorageBuffer"), std::string::npos);
    EXPECT_NE(text.find("OpMemoryModel Logical GLSL450"), std::string::npos);
    Stage wide;
    wide.info.uses_fp16 = wide.info.uses_fp64 = true;
    // Direct memory reads go through 64-bit pointers, so the addressing model has to change from
    // Logical to PhysicalStorageBuffer64.
    AddDirectMemoryBuffers(wide.info);
    wide.Minimal();
    text = GpuTest::DisassembleSpirv(wide.Emit());
    EXPECT_NE(text.find("f16vec4_id"), std::string::npos);
    EXPECT_NE(text.find("frexp_result_f64"), std::string::npos);
    EXPECT_NE(text.find("OpMemoryModel PhysicalStorageBuffer64 GLSL450"), std::string::npos);
}

TEST(EmitSpirvDeathTest, BrokenInvariantsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        std::function<void(Stage&)> build;
        const char* message;
    };
    const Case cases[] = {
        {"an F16 phi",
         [](Stage& s) {
             IR::Block* a = s.NewBlock();
             IR::Block* b = s.NewBlock();
             // The type of the phi itself is at fault, not its operand: the stop names F16
             // although the immediate is a U32.
             Stage::Phi(b, IR::Type::F16, {{a, IR::Value{1U}}});
             s.Node(a);
             s.Node(b);
             s.Node(NodeType::Return);
         },
         "Phi node type F16"},
        {"an 8-bit immediate",
         [](Stage& s) {
             IR::Block* a = s.NewBlock();
             // The u8 braces matter: a plain 3 would not be an 8-bit immediate and would miss the
             // case.
             a->PrependNewInst(a->end(), IR::Opcode::ConditionRef, {IR::Value{u8{3}}});
             s.Node(a);
             s.Node(NodeType::Return);
         },
         "Immediate type U8"},
        {"a block placed twice (builder misuse)",
         [](Stage& s) {
             // Placing the block a second time would define its label id twice, which SPIR-V
             // forbids. The stop comes from the module builder, as the prefix of the message
             // shows.
             IR::Block* a = s.NewBlock();
             s.Node(a);
             s.Node(NodeType::Return);
             s.Node(a);
             s.Node(NodeType::Return);
         },
         "SPIR-V module builder:"},
        {"a register read left in the program",
         [](Stage& s) {
             IR::Block* a = s.NewBlock();
             // Register reads have to be replaced by values before emission; one that is left over
             // has no SPIR-V form and stops it.
             a->PrependNewInst(a->end(), IR::Opcode::GetScc, {});
             s.Node(a);
             s.Node(NodeType::Return);
         },
         "Unreachable instruction"},
        {"a geometry input primitive without a vertex count",
         [](Stage& s) {
             // The stage starts as a compute stage, so the software stage has to be switched
             // before the input primitive is looked at.
             s.info.sw_stage = SwStage::Geometry;
             s.runtime.hw.gs.in_primitive = AmdGpu::PrimitiveType::QuadList;
             s.Minimal();
         },
         "Unreachable code!"},
        {"64-bit buffer atomics without the device",
         [](Stage& s) {
             // The flag is set without support in BareProfile, so the emitter must stop rather
             // than write a module the device cannot run.
             s.info.uses_buffer_int64_atomics = true;
             s.Minimal();
         },
         "Shader requires support for atomic Int64 buffer operations"},
    };
    for (const Case& c : cases) {
        // The stage is built inside the statement, so building and emission both happen in the
        // child process, and a stop in one case leaves the next unaffected.
        EXPECT_EXIT(
            {
                Stage stage;
                c.build(stage);
                (void)stage.Emit(BareProfile());
            },
            testing::ExitedWithCode(23), c.message)
            << c.what;
    }
}

class EmitSpirvGpu : public GpuTest::VulkanTest {};

TEST_F(EmitSpirvGpu, ComputeModuleWithTheDeviceProfileDispatches) {
    const Profile profile = GpuTest::DeviceProfile();
    EXPECT_EQ(profile.supported_spirv, 0x10600U);
    EXPECT_GT(profile.subgroup_size, 0U);
    Stage stage;
    IR::Block* entry = stage.NewBlock();
    IR::Block* exit = stage.NewBlock();
    // A phi with a single predecessor is valid SPIR-V; it gives the second block an instruction
    // besides its label and return.
    Stage::Phi(exit, IR::Type::U32, {{entry, IR::Value{9U}}});
    stage.Node(entry);
    stage.Node(exit);
    stage.Node(NodeType::Return);
    const std::vector<u32> words = stage.Emit(profile);
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    GpuTest::ComputeJob job;
    job.module = words;
    // The module has no resources and writes nothing, so the check is that two work groups
    // dispatch without an error, not that they compute a result.
    job.groups = {2, 1, 1};
    EXPECT_NO_THROW(GpuTest::RunCompute(job));
}

} // namespace
} // namespace emit_spirv_test
} // namespace Shader::Backend::SPIRV
