// Pipeline keys, runtime infos and synchronous stage compilation: keys compared with byte images
// written here from the stored key layout, stage programs from the end-to-end corpora placed in
// guest memory with their headers, registers written into an idle command processor.
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline_cache_fixture.h"
#include "video_core/renderer_vulkan/vk_depth_stencil_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_binary_info.h"
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"

namespace Vulkan::Testing {
namespace pipeline_keys_test {
namespace {

using Shader::HwStage;
using Shader::SwStage;

// BytesOf copies this many bytes straight out of a key, so the key type must be at least this
// large. The last word the tests fill in lies at offset 344.
constexpr std::size_t KeySize = 352;
using KeyBytes = std::array<u8, KeySize>;

// Stores the value's own bytes in host order and checks no bounds, so offset plus sizeof(T) must
// stay within KeySize. Callers spell T out because it decides the field's width: a bare literal
// such as 1 would otherwise be deduced as an int, and a hash must fill eight bytes.
template <typename T>
void Put(KeyBytes& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// The copy is of raw memory, padding included. A padding byte that was left unset in the key
// therefore shows up as a difference in SameKey instead of being passed over.
KeyBytes BytesOf(const GraphicsPipelineKey& key) {
    KeyBytes bytes;
    std::memcpy(bytes.data(), &key, KeySize);
    return bytes;
}

// Names the first differing byte, so a failure says which field is wrong.
testing::AssertionResult SameKey(const KeyBytes& actual, const KeyBytes& expected) {
    // Stops at the first mismatch. The braces convert each u8 to int, since a u8 streamed directly
    // would print as a character instead of a number.
    for (std::size_t i = 0; i < KeySize; ++i) {
        if (actual[i] != expected[i]) {
            return testing::AssertionFailure()
                   << "byte " << i << " is " << int{actual[i]} << ", expected "
                   << int{expected[i]};
        }
    }
    return testing::AssertionSuccess();
}

// The counter is shared by the whole process and is not reset here. Tests read it before the work
// and compare the difference, so compiles made by earlier tests don't count.
u64 Compiles() {
    return g_ps4_compiles.load();
}

// The 32-bit RGBA float target of slot `slot` as the key stores it: data format 14, number
// format 7 (Float), no conversion, export format 9 (ABGR_32); swizzle R, G, B, A.
void PutFloatTarget(KeyBytes& bytes, u32 slot) {
    // Each slot takes eight bytes from offset 184 on: a format word, then four swizzle bytes. Slot
    // 1 thus starts at 192. The format word is 14 + 448 + 73728 = 74190.
    Put<u32>(bytes, 184 + slot * 8, 14U | (7U << 6) | (9U << 13));
    // Written as a little-endian word, the constant leaves the bytes 04 05 06 07 in memory, so red
    // comes first.
    Put<u32>(bytes, 188 + slot * 8, 0x07060504U);
}

// Works on a bare key without a cache. Fields are set by name and compared with words put together
// by hand, so a moved or resized bit field fails here. Whatever is not set must be zero in both
// images, which also checks that Clear leaves no stray bytes, padding included.
TEST(PipelineKeyLayout, BitFieldsLandWhereTheStoredFormatPutsThem) {
    GraphicsPipelineKey key;
    key.Clear();
    auto& cb = key.color_buffers[1];
    cb.data_format = AmdGpu::DataFormat::Format8_8_8_8;           // 10, bits 0-5
    cb.num_format = AmdGpu::NumberFormat::Srgb;                   // 9, bits 6-9
    cb.num_conversion = AmdGpu::NumberConversion::Sint8ToSnormNz; // 4, bits 10-12
    cb.export_format = AmdGpu::ShaderExportFormat::ABGR_SINT16;   // 8, bits 13-16
    cb.swizzle = {AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Green,
                  AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Alpha};
    key.depth.z_format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
    key.depth.stencil_format = AmdGpu::DepthBuffer::StencilFormat::Stencil8;
    key.depth.depth_clamp_enable = 1;
    key.raster.prim_type = AmdGpu::PrimitiveType::RectList;
    key.raster.polygon_mode = AmdGpu::PolygonMode::Fill;
    key.raster.clip_space = AmdGpu::ClipSpace::ZeroToW;
    key.raster.provoking_vtx_last = 1;
    key.raster.depth_clip_enable = 1;

    KeyBytes expected{};
    // Slot 1 lies at 184 + 8 = 192. The four fields add up to 10 + 576 + 4096 + 65536 = 70218.
    Put<u32>(expected, 192, 10U | (9U << 6) | (4U << 10) | (8U << 13));
    // In memory the bytes read 06 05 04 07, which is the blue, green, red, alpha order set above.
    Put<u32>(expected, 196, 0x07040506U);
    // The depth format takes bits 0-1 (3), the stencil format bit 2 and the clamp flag bit 3,
    // giving 15.
    Put<u32>(expected, 340, 3U | 4U | 8U);
    // The primitive type takes the low five bits (17 for the rectangle list), the polygon mode
    // starts at bit 5, and clip space, provoking vertex and depth clip are bits 7, 8 and 9: 17 +
    // 64 + 128 + 256 + 512 = 977.
    Put<u32>(expected, 344, 17U | (2U << 5) | (1U << 7) | (1U << 8) | (1U << 9));
    EXPECT_TRUE(SameKey(BytesOf(key), expected));

    GraphicsPipelineKey copy = key;
    EXPECT_EQ(copy, key);
    EXPECT_EQ(copy.Hash(), key.Hash());
    // The eight colour sample counts end at byte 329 and the mrt mask starts at 332, so 331
    // belongs to no field. Changing it alone must still make the keys differ, which means that
    // keys have to be cleared before they are filled, or equal states would miss each other.
    reinterpret_cast<u8*>(&copy)[331] = 1; // padding is part of the key
    EXPECT_NE(copy, key);
    EXPECT_NE(copy.Hash(), key.Hash());
}

// Takes one draw through RefreshGraphicsKey and checks the whole key image, the selection's infos
// and modules, and the programs kept in the cache. A second refresh with unchanged registers has
// to find all of that again without compiling.
TEST_F(PipelineCacheTest, VertexAndFragmentDrawGivesItsKeyAndCompilesOnce) {
    const GuestProgram vs = GuestProgram::Load("fullscreen_vs");
    const GuestProgram fs = GuestProgram::Load("interp_fs");
    SetUpDraw(vs, &fs);
    BindColorTarget(0);

    const u64 before = Compiles();
    ASSERT_TRUE(cache->RefreshGraphicsKey(Sel()));
    // One compile for the vertex program and one for the fragment program.
    EXPECT_EQ(Compiles() - before, 2U);

    KeyBytes expected{};
    // Stage hashes are eight bytes each from offset 0, indexed by stage: fragment is 0 and vertex
    // is 3. The second argument is the permutation index, 0 for the first module compiled from a
    // program.
    Put<u64>(expected, 0, ExpectedPermutationHash(fs.hash, 0));     // fragment
    Put<u64>(expected, 3 * 8, ExpectedPermutationHash(vs.hash, 0)); // vertex
    Put<u32>(expected, 180, 1);                                     // one attachment
    PutFloatTarget(expected, 0);
    // Write masks are four bytes per slot from offset 280, so slot 1 is at 284 and the eighth ends
    // at 312, where the shader mask begins.
    Put<u32>(expected, 280, 0xF);  // write mask RGBA
    Put<u32>(expected, 312, 0xF);  // shader mask
    Put<u32>(expected, 316, 0xCC); // Copy
    // Bytes 320 and 321 hold the two draw-wide sample counts, and the per-slot colour counts start
    // at 322. One single-sampled target in slot 0 sets all three to 1.
    expected[320] = 1;
    expected[321] = 1;
    expected[322] = 1;
    Put<u32>(expected, 332, 1);                            // mrt mask
    // With no depth target both format fields stay zero, so the clamp bit is the whole word.
    Put<u32>(expected, 340, 1U << 3);                      // depth clamp on
    Put<u32>(expected, 344, 4U | (2U << 5) | (1U << 9)); // triangles, fill, depth clip
    EXPECT_TRUE(SameKey(BytesOf(Sel().graphics_key), expected));

    const PipelineSelection& sel = Sel();
    EXPECT_NE(sel.infos[static_cast<u32>(SwStage::Fragment)], nullptr);
    EXPECT_NE(sel.infos[static_cast<u32>(SwStage::Vertex)], nullptr);
    EXPECT_TRUE(sel.modules[static_cast<u32>(SwStage::Fragment)]);
    EXPECT_TRUE(sel.modules[static_cast<u32>(SwStage::Vertex)]);
    EXPECT_FALSE(sel.fetch_shader.has_value());
    EXPECT_FALSE(sel.compilation_pending);

    // An equal refresh compiles nothing and gives the same bytes.
    ASSERT_TRUE(cache->RefreshGraphicsKey(Sel()));
    // The difference is still taken from the count before the first refresh, so 2 means that the
    // second one added nothing.
    EXPECT_EQ(Compiles() - before, 2U);
    EXPECT_TRUE(SameKey(BytesOf(Sel().graphics_key), expected));
    EXPECT_EQ(PipelineCacheTestAccess::NumPrograms(*cache), 2U);
    // The lookup uses the program's own hash, not the permutation hash stored in the key. One
    // entry in modules means one permutation.
    const Program* program = PipelineCacheTestAccess::Find(*cache, fs.hash);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->modules.size(), 1U);
    ASSERT_NE(program->info_template, nullptr);
}

// Refreshes the same selection through several register states. Each refresh has to replace what
// the previous one left, so the order of the steps is part of the test: stale masks, sample counts
// or formats would show up in the next block.
TEST_F(PipelineCacheTest, ColourSlotsFollowTheFragmentOutputs) {
    const GuestProgram vs = GuestProgram::Load("fullscreen_vs");
    const GuestProgram mrt1 = GuestProgram::Load("mrt1_fs");
    const GuestProgram mrt4 = GuestProgram::Load("mrt4_fs");
    const GuestProgram interp = GuestProgram::Load("interp_fs");

    // A target below the attachment count that the shader does not write: all zero.
    SetUpDraw(vs, &mrt1);
    // Both slots are bound, but the shader exports to slot 1 alone. The key must then count two
    // attachments, with slot 0 as a hole that has no format, no write mask and no samples.
    BindColorTarget(0);
    BindColorTarget(1);
    ASSERT_TRUE(cache->RefreshGraphicsKey(Sel()));
    {
        const GraphicsPipelineKey& key = Sel().graphics_key;
        KeyBytes expected{};
        Put<u64>(expected, 0, ExpectedPermutationHash(mrt1.hash, 0));
        Put<u64>(expected, 24, ExpectedPermutationHash(vs.hash, 0));
        Put<u32>(expected, 180, 2);
        PutFloatTarget(expected, 1);
        Put<u32>(expected, 284, 0xF);
        // Four bits per target: both bound slots are covered, although the write masks and the mrt
        // mask leave slot 0 out.
        Put<u32>(expected, 312, 0xFF);
        Put<u32>(expected, 316, 0xCC);
        expected[320] = 1;
        expected[321] = 1;
        // Colour sample counts start at byte 322, so 323 is slot 1 and 322 stays zero for the
        // unwritten slot 0.
        expected[323] = 1;
        Put<u32>(expected, 332, 2);
        Put<u32>(expected, 340, 1U << 3);
        Put<u32>(expected, 344, 4U | (2U << 5) | (1U << 9));
        EXPECT_TRUE(SameKey(BytesOf(key), expected));
    }

    // Four 4x targets and a 2x depth target, on a device without mixed-sample extensions: every
    // colour count falls to the depth count.
    ASSERT_FALSE(instance->IsMixedDepthSamplesSupported());
    SetUpDraw(vs, &mrt4);
    for (u32 slot = 0; slot < 4; ++slot) {
        // The second argument is a power of two: 2 stands for four samples, as the check after the
        // depth target is removed confirms. The depth register below counts the same way, so its 1
        // means two samples.
        BindColorTarget(slot, 2);
    }
    auto& regs = Regs();
    regs.depth_buffer.z_info.format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
    regs.depth_buffer.z_info.num_samples = 1;
    // The base is held in units of 256 bytes, hence the shift. 0x800 units put the depth target
    // 0x80000 bytes after DataAt.
    regs.depth_buffer.z_read_base = static_cast<u32>(DataAt >> 8) + 0x800;
    regs.depth_control.depth_enable = 1;
    regs.depth_control.depth_write_enable = 1;
    regs.depth_control.depth_func = AmdGpu::CompareFunc::Less;
    ASSERT_TRUE(cache->RefreshGraphicsKey(Sel()));
    {
        const GraphicsPipelineKey& key = Sel().graphics_key;
        EXPECT_EQ(key.mrt_mask, 0xFU);
        EXPECT_EQ(key.num_color_attachments, 4U);
        EXPECT_EQ(key.num_samples, 2U);
        EXPECT_EQ(key.depth_samples, 2U);
        // When the counts are lowered, all eight entries receive the depth count, including the
        // four slots without a target. In the next block, where nothing is lowered, those four are
        // 0.
        EXPECT_EQ(key.color_samples, (std::array<u8, 8>{2, 2, 2, 2, 2, 2, 2, 2}));
        EXPECT_EQ(key.depth.z_format.Value(), AmdGpu::DepthBuffer::ZFormat::Z32Float);
        EXPECT_EQ(key.depth.stencil_format.Value(), AmdGpu::DepthBuffer::StencilFormat::Invalid);
    }

    // The same targets without the depth target keep their own count.
    regs.depth_control.raw = 0;
    ASSERT_TRUE(cache->RefreshGraphicsKey(Sel()));
    {
        const GraphicsPipelineKey& key = Sel().graphics_key;
        EXPECT_EQ(key.num_samples, 4U);
        EXPECT_EQ(key.depth_samples, 1U);
        EXPECT_EQ(key.color_samples, (std::array<u8, 8>{4, 4, 4, 4, 0, 0, 0, 0}));
        // The low three bits hold the depth and stencil formats. The clamp bit above them is left
        // out of the check.
        EXPECT_EQ(key.depth.raw & 7U, 0U);
    }

    // Without a pixel program nothing is written: the bound target keeps its format, with no
    // write mask and no samples; the fragment runtime info is still this draw's.
    SetUpDraw(vs, &interp);
    ASSERT_TRUE(cache->RefreshGraphicsKey(Sel()));
    // Sets the starting point: the program's own draw has one input. The register is then changed
    // to 3 together with the removal of the program, so a runtime info left over from this refresh
    // would still say 1 and fail below.
    EXPECT_EQ(Sel().runtime_infos[0].hw.fs.num_inputs, 1U);
    regs.ps_program.address = 0;
    regs.num_interp = 3;
    ASSERT_TRUE(cache->RefreshGraphicsKey(Sel()));
    {
        const GraphicsPipelineKey& key = Sel().graphics_key;
        EXPECT_EQ(key.stage_hashes[0], 0U);
        EXPECT_EQ(key.mrt_mask, 0U);
        EXPECT_EQ(key.num_color_attachments, 0U);
        KeyBytes slot0{};
        PutFloatTarget(slot0, 0);
        // PutFloatTarget writes at key offsets, so slot 0's eight bytes are taken from 184 to
        // compare them with the single entry.
        EXPECT_EQ(std::memcmp(&key.color_buffers[0], slot0.data() + 184, 8), 0);
        EXPECT_EQ(key.write_masks[0], vk::ColorComponentFlags{});
        EXPECT_EQ(key.color_samples[0], 0U);
        EXPECT_EQ(key.num_samples, 1U);
        const auto& fs = Sel().runtime_infos[0];
        EXPECT_EQ(fs.sw_stage, SwStage::Fragment);
        EXPECT_EQ(fs.hw.fs.num_inputs, 3U);
        // The fragment runtime info carries its own copy of the colour buffer entries, and it has
        // to agree with the key even when no fragment program runs.
        EXPECT_EQ(fs.hw.fs.color_buffers, key.color_buffers);
    }
}

// Separates a missing program, which is allowed and leaves a zero hash and a null info, from stage
// set-ups that can't be drawn. The latter make RefreshGraphicsKey return false.
// compilation_pending has to stay false with them, because a caller could otherwise take the
// failure for one that goes away by waiting.
TEST_F(PipelineCacheTest, StageCombinations) {
    const GuestProgram vs = GuestProgram::Load("fullscreen_vs");
    const GuestProgram fs = GuestProgram::Load("interp_fs");
    SetUpDraw(vs, &fs);
    BindColorTarget(0);

    // A vertex-only set-up without a vertex program still gets a key.
    Regs().vs_program.address = 0;
    ASSERT_TRUE(cache->RefreshGraphicsKey(Sel()));
    EXPECT_EQ(Sel().graphics_key.stage_hashes[3], 0U);
    EXPECT_EQ(Sel().infos[3], nullptr);

    // Unknown combinations and on-chip geometry fail without a pending compilation.
    Regs().stage_enable.raw = 0x3;
    EXPECT_FALSE(cache->RefreshGraphicsKey(Sel()));
    EXPECT_FALSE(Sel().compilation_pending);
    Regs().stage_enable.raw = static_cast<u32>(AmdGpu::ShaderStageEnable::VgtStages::EsGs);
    Regs().vgt_gs_mode.onchip = 1;
    EXPECT_FALSE(cache->RefreshGraphicsKey(Sel()));
    EXPECT_FALSE(Sel().compilation_pending);
    // The log is collected once both failing refreshes have run, since both messages are looked
    // for in it.
    const std::string log = watch->Finish();
    EXPECT_NE(log.find("unimplemented shader stage 3"), std::string::npos);
    // The refresh fails on either kind of device, but the reason logged depends on whether the
    // device has geometry shaders at all.
    EXPECT_NE(log.find(instance->IsGeometryStageSupported()
                           ? "Geometry shader features unsupported, skipping"
                           : "Geometry shader stage unsupported, skipping"),
              std::string::npos);
}

// A raw buffer V# over `address` with the given stride.
std::array<u32, 4> Sharp(VAddr address, u32 stride, u32 records) {
    // Three bits per component, selecting R, G, B, A as 4, 5, 6, 7: 4 + 40 + 384 + 3584 = 4012.
    const u32 dst_sel = 4U | (5U << 3) | (6U << 6) | (7U << 9);
    // The address is split into its low 32 bits and the next eight, and the stride shares the
    // second word from bit 16 up. A stride of 8 adds 0x80000 there. The stride is not masked, so
    // callers must pass one that fits its field.
    return {static_cast<u32>(address), static_cast<u32>((address >> 32) & 0xFF) | (stride << 16),
            records, dst_sel | (7U << 12) | (4U << 15)};
}

// Runs one compute program with two different input strides and then with the first again. The
// program hash never changes, so the cache has to tell the permutations apart by the bound
// buffers, and it must keep the earlier one for reuse.
TEST_F(PipelineCacheTest, ChangedBufferStrideCompilesAPermutation) {
    const GuestProgram cs = GuestProgram::Load("exact_math");
    // User data layout for the program: words 0-3 are the input buffer, words 4-7 the output
    // buffer and word 8 the value 64. The rest stays zero.
    std::array<u32, 16> ud{};
    const auto input = Sharp(DataAt, 0, 4096);
    const auto output = Sharp(DataAt + 0x2000, 0, 4096);
    std::copy(input.begin(), input.end(), ud.begin());
    std::copy(output.begin(), output.end(), ud.begin() + 4);
    ud[8] = 64;
    SetUpDispatch(cs, ud);

    const u64 before = Compiles();
    ASSERT_TRUE(cache->RefreshComputeKey());
    EXPECT_EQ(cache->ComputeKey().value, ExpectedPermutationHash(cs.hash, 0));
    EXPECT_NE(Sel().infos[0], nullptr);
    EXPECT_TRUE(Sel().modules[0]);
    ASSERT_TRUE(cache->RefreshComputeKey());
    // Two refreshes with the same registers, one compile.
    EXPECT_EQ(Compiles() - before, 1U);

    // The input's stride changes: a second permutation.
    const auto strided = Sharp(DataAt, 8, 512);
    // Overwrites the first four words of the live user data and leaves the output buffer as it
    // was. The new buffer still spans 512 * 8 = 4096 bytes, the same range as the 4096 records of
    // stride 0, so the stride is what sets the permutations apart.
    std::copy(strided.begin(), strided.end(), liverpool->GetCsRegs().user_data.begin());
    ASSERT_TRUE(cache->RefreshComputeKey());
    EXPECT_EQ(cache->ComputeKey().value, ExpectedPermutationHash(cs.hash, 1));
    EXPECT_EQ(Compiles() - before, 2U);
    const Program* program = PipelineCacheTestAccess::Find(*cache, cs.hash);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->modules.size(), 2U);
    // The selection points at the info owned by the permutation in use. It is borrowed from the
    // program's module list, not a copy.
    EXPECT_EQ(Sel().infos[0], program->modules[1].info.get());

    // Back to the first: found again, nothing compiled.
    std::copy(input.begin(), input.end(), liverpool->GetCsRegs().user_data.begin());
    ASSERT_TRUE(cache->RefreshComputeKey());
    EXPECT_EQ(cache->ComputeKey().value, ExpectedPermutationHash(cs.hash, 0));
    EXPECT_EQ(Compiles() - before, 2U);
    // last_used is an index into modules. It moves back to 0 when the first permutation matches
    // again.
    EXPECT_EQ(program->last_used, 0U);

    const std::string log = watch->Finish();
    // The trailing space and newline matter: without them the search would also match the
    // permutation line, which begins with the same text.
    EXPECT_NE(log.find(fmt::format("Compiling cs shader {:#x} \n", cs.hash)), std::string::npos);
    EXPECT_NE(log.find(fmt::format("Compiling cs shader {:#x} (permutation)", cs.hash)),
              std::string::npos);
}

// Calls BuildRuntimeInfo directly for each stage, with registers and key set by hand. The
// registers are not reset between the blocks: later checks rely on values left by earlier ones,
// such as the user clip plane and the primitive type, so a new step has to go where its leftovers
// do no harm.
TEST_F(PipelineCacheTest, RuntimeInfoFromRegisters) {
    auto& regs = Regs();
    auto& sel = Sel();

    // Fragment: inputs, sample count, exports, dual-source blending, the colour buffers.
    regs.ps_program.settings.num_user_regs = 4;
    regs.ps_program.settings.num_vgprs = 3;
    regs.ps_program.settings.vgpr_comp_cnt = 2;
    regs.num_interp = 0x42; // six bits: 2 inputs
    regs.ps_inputs[1].input_offset = 5;
    regs.ps_inputs[1].use_default = 1;
    regs.ps_inputs[1].flat_shade = 1;
    regs.ps_inputs[1].default_value = 2;
    regs.ps_inputs[2].input_offset = 9; // past num_inputs
    regs.ps_input_ena.sample_coverage_ena = 1;
    // Stored as a power of two, so 2 means four samples. It takes effect once sample coverage is
    // enabled in both ps_input_ena and ps_input_addr; until then the count is 1.
    regs.aa_config.msaa_num_samples = 2;
    regs.depth_shader_control.z_export_enable = 1;
    regs.depth_shader_control.mask_export_enable = 1;
    regs.blend_control[0].enable = 1;
    regs.blend_control[0].alpha_src_factor = AmdGpu::BlendControl::BlendFactor::Src1Alpha;
    // BuildRuntimeInfo copies the colour buffers out of the selection's key, so the key has to be
    // filled in before the fragment info is built.
    sel.graphics_key.Clear();
    sel.graphics_key.color_buffers[2].data_format = AmdGpu::DataFormat::Format32;
    {
        const Shader::RuntimeInfo fs = cache->BuildRuntimeInfo(sel, HwStage::Fragment,
                                                               SwStage::Fragment);
        EXPECT_EQ(fs.props.num_user_data, 4U);
        EXPECT_EQ(fs.props.num_input_vgprs, 2U);
        EXPECT_EQ(fs.props.num_allocated_vgprs, 16U);
        EXPECT_EQ(fs.hw.fs.num_inputs, 2U);
        EXPECT_EQ(fs.hw.fs.inputs[1], (Shader::HwFragmentRuntimeInfo::PsInput{5, true, true, 2}));
        EXPECT_EQ(fs.hw.fs.inputs[2].param_index, 0U);
        EXPECT_EQ(fs.hw.fs.num_samples, 1U); // coverage enabled in one register only
        // Bit 0 comes from the depth export and bit 2 from the mask export. Bit 1 stays clear.
        EXPECT_EQ(fs.hw.fs.mrtz_mask, 0b101U);
        EXPECT_FALSE(fs.hw.fs.dual_source_blending); // alpha factor without separate alpha
        EXPECT_EQ(fs.hw.fs.color_buffers, sel.graphics_key.color_buffers);
        EXPECT_FALSE(fs.hw.fs.clip_distance_emulation);
    }
    // Completes the conditions that the first build was missing: the second coverage bit for four
    // samples, and separate alpha blending so that the Src1Alpha factor counts as dual-source.
    regs.ps_input_addr.sample_coverage_ena = 1;
    regs.blend_control[0].separate_alpha_blend = 1;
    regs.clipper_control.user_clip_plane_enable = 1;
    // The emulation flag also depends on the device profile, which is overridden here so that the
    // result does not vary with the machine running the test.
    PipelineCacheTestAccess::Profile(*cache).needs_clip_distance_emulation = true;
    {
        const auto& fs = cache->BuildRuntimeInfo(sel, HwStage::Fragment, SwStage::Fragment).hw.fs;
        EXPECT_EQ(fs.num_samples, 4U);
        EXPECT_TRUE(fs.dual_source_blending);
        EXPECT_TRUE(fs.clip_distance_emulation);
    }
    regs.stage_enable.gs_en = 1; // user planes are the geometry stage's then
    EXPECT_FALSE(cache->BuildRuntimeInfo(sel, HwStage::Fragment, SwStage::Fragment)
                     .hw.fs.clip_distance_emulation);
    // Clears gs_en again, so that the vertex checks below start from a set-up without a geometry
    // stage.
    regs.stage_enable.raw = 0;

    // Vertex: special outputs, clipping, instance step rates, indirect slots.
    regs.vs_program.settings.num_vgprs = 3;
    regs.vs_output_control.vs_out_misc_enable = 1;
    regs.vs_output_control.use_vtx_point_size = 1;
    regs.vs_output_control.vs_out_ccdist1_enable = 1;
    // Bit 4 is clip distance 4, the first component of the second distance row.
    regs.vs_output_control.clip_distance_enable = 0x10;
    regs.clipper_control.clip_space = AmdGpu::ClipSpace::MinusWToW;
    regs.primitive_type = AmdGpu::PrimitiveType::RectList;
    regs.vgt_instance_step_rate_0 = 3;
    regs.vgt_instance_step_rate_1 = 7;
    sel.draw_indirect_params = {.vertex_sgpr_offset = 6, .instance_sgpr_offset = 0x12345};
    {
        const Shader::RuntimeInfo vs = cache->BuildRuntimeInfo(sel, HwStage::Vertex,
                                                               SwStage::Vertex);
        using O = Shader::Output;
        // Rows are packed: with the first distance row disabled, the second follows the
        // miscellaneous row directly and lands in outputs[1].
        EXPECT_EQ(vs.hw.vs.num_outputs, 2U);
        EXPECT_EQ(vs.hw.vs.outputs[0], (Shader::OutputMap{O::PointSize, O::None, O::None, O::None}));
        EXPECT_EQ(vs.hw.vs.outputs[1],
                  (Shader::OutputMap{O::ClipDist4, O::None, O::None, O::None}));
        // Comes from the user clip plane enabled for the fragment checks above, which is still
        // set.
        EXPECT_EQ(vs.hw.vs.user_clip_plane_mask, 1U);
        EXPECT_TRUE(vs.hw.vs.clip_disable); // rectangle lists are never clipped
        // MinusWToW needs emulation in the shader unless the device can take that depth range
        // itself, so the expected value follows the device.
        EXPECT_EQ(vs.hw.vs.emulate_depth_negative_one_to_one,
                  !instance->IsDepthClipControlSupported());
        EXPECT_EQ(vs.sw.vs.step_rate_0, 3U);
        EXPECT_EQ(vs.sw.vs.step_rate_1, 7U);
        EXPECT_EQ(vs.sw.vs.vertex_sgpr_offset, 6U);
        // The register value is cut to 16 bits: 0x12345 becomes 0x2345.
        EXPECT_EQ(vs.sw.vs.instance_sgpr_offset, 0x2345U);
        EXPECT_TRUE(vs.sw.vs.tess_emulated_primitive);
    }
    // Puts the offsets back to their defaults so that they don't reach the infos built below.
    sel.draw_indirect_params = {};

    // Tessellation stages' software parts.
    regs.ls_hs_config.hs_input_control_points = 3;
    regs.ls_hs_config.hs_output_control_points = 4;
    regs.tess_config.type = AmdGpu::TessellationType::Quad;
    regs.tess_config.topology = AmdGpu::TessellationTopology::TriangleCw;
    regs.hs_program.settings.oc_lds_en = 1;
    {
        // Control points and off-chip storage come from the hull registers, and the type from
        // tess_config. The evaluation stage below runs as the hardware vertex stage but reads its
        // topology from that same tess_config.
        const auto tcs =
            cache->BuildRuntimeInfo(sel, HwStage::Hull, SwStage::TessellationControl).sw.tcs;
        EXPECT_EQ(tcs.num_input_control_points, 3U);
        EXPECT_EQ(tcs.num_threads, 4U);
        EXPECT_EQ(tcs.tess_type, AmdGpu::TessellationType::Quad);
        EXPECT_TRUE(tcs.offchip_lds_enable);
        const auto tes =
            cache->BuildRuntimeInfo(sel, HwStage::Vertex, SwStage::TessellationEval).sw.tes;
        EXPECT_EQ(tes.tess_topology, AmdGpu::TessellationTopology::TriangleCw);
    }

    // Geometry: the tessellator's output primitive, invocations, streams, the copy shader.
    const GuestProgram copy = GuestProgram::Load("fullscreen_vs");
    // While geometry is enabled, the vertex program register names the copy shader, so a real
    // program with a header has to be in guest memory for its size and hash to be found.
    regs.vs_program.address = Place(copy, VertexAt);
    regs.stage_enable.raw = static_cast<u32>(AmdGpu::ShaderStageEnable::VgtStages::LsHsEsGs);
    regs.vgt_gs_instance_cnt.enable = 1;
    regs.vgt_gs_instance_cnt.count = 0;
    regs.vgt_gs_out_prim_type.outprim_type = AmdGpu::GsOutputPrimitiveType::LineStrip;
    regs.vgt_gs_out_prim_type.outprim_type2 = AmdGpu::GsOutputPrimitiveType::PointList;
    regs.vgt_gs_max_vert_out = 0x1803; // eleven bits: 3
    {
        const auto& gs = cache->BuildRuntimeInfo(sel, HwStage::Geometry, SwStage::Geometry).hw.gs;
        // With tessellation on, the geometry stage receives what the tessellator emits, triangles
        // for TriangleCw. primitive_type still says RectList from the vertex checks and must not
        // be used.
        EXPECT_EQ(gs.in_primitive, AmdGpu::PrimitiveType::TriangleList);
        EXPECT_EQ(gs.num_invocations, 1U); // enabled with a count of 0
        EXPECT_EQ(gs.output_vertices, 3U);
        // Without unique_type_per_stream all streams share the first type, so stream 2 is a line
        // strip although its own field says points. The next block sets the flag and gets the
        // points.
        EXPECT_EQ(gs.out_primitive[2], AmdGpu::GsOutputPrimitiveType::LineStrip);
        // The span refers to guest memory itself, so the program has to stay placed for as long as
        // the info is used.
        EXPECT_EQ(gs.vs_copy.data(), reinterpret_cast<const u32*>(VertexAt));
        EXPECT_EQ(gs.vs_copy.size(), copy.code_bytes / 4);
        EXPECT_EQ(gs.vs_copy_hash, copy.hash);
    }
    // Leaves out the tessellation stages, so the input primitive now has to come from
    // primitive_type.
    regs.stage_enable.raw = static_cast<u32>(AmdGpu::ShaderStageEnable::VgtStages::EsGs);
    regs.vgt_gs_instance_cnt.count = 4;
    regs.vgt_gs_out_prim_type.unique_type_per_stream = 1;
    regs.primitive_type = AmdGpu::PrimitiveType::AdjTriangleList;
    {
        const auto& gs = cache->BuildRuntimeInfo(sel, HwStage::Geometry, SwStage::Geometry).hw.gs;
        EXPECT_EQ(gs.in_primitive, AmdGpu::PrimitiveType::AdjTriangleList);
        EXPECT_EQ(gs.num_invocations, 4U);
        EXPECT_EQ(gs.out_primitive[2], AmdGpu::GsOutputPrimitiveType::PointList);
    }

    // Compute: vgprs in blocks of four counted from one as in the other stages, shared memory in
    // 512-byte units.
    SetUpDispatch(GuestProgram::Load("exact_math"), {});
    liverpool->GetCsRegs().settings.num_vgprs = 3;
    liverpool->GetCsRegs().settings.lds_dwords = 2;
    liverpool->GetCsRegs().settings.tgid_enable = 0b101;
    {
        const Shader::RuntimeInfo cs =
            cache->BuildRuntimeInfo(sel, HwStage::Compute, SwStage::Compute);
        EXPECT_EQ(cs.props.num_allocated_vgprs, 16U);
        EXPECT_EQ(cs.props.num_user_data, 16U);
        // Two units of 512 bytes make 1024.
        EXPECT_EQ(cs.hw.cs.shared_memory_size, 1024U);
        EXPECT_EQ(cs.hw.cs.workgroup_size, (std::array<u32, 3>{64, 1, 1}));
        // One bit per dimension: 0b101 enables the x and z group ids and leaves y off.
        EXPECT_EQ(cs.hw.cs.tgid_enable, (std::array<bool, 3>{true, false, true}));
    }
}

// Feeds raw register words to MapOutputs and checks both the number of rows and the complete maps,
// so a component written into a row that isn't counted fails too.
TEST(PipelineOutputs, SpecialOutputRows) {
    using O = Shader::Output;
    struct Row {
        u32 control;
        u32 rows;
        Shader::OutputMaps maps;
    };
    // Enable bits for the three special output rows. The low byte of the register selects clip
    // distances and the second byte cull distances. Bits 0-3 of each byte belong to the first
    // distance row and bits 4-7 to the second.
    constexpr u32 Misc = 1U << 21, Cc0 = 1U << 22, Cc1 = 1U << 23;
    constexpr u32 PointSize = 1U << 16, Edge = 1U << 17, RtIndex = 1U << 18,
                  Viewport = 1U << 19, Kill = 1U << 20, GsCut = 1U << 25;
    // A component has room for one output, so the table also fixes the precedence: the edge flag
    // beats the geometry cut flag, and the kill flag beats the render target index, as the case
    // with all uses set and the one without edge and kill show. In the Cc1 case, clip bit 7 lands
    // in the last component and cull bit 4 in the first, and the row still becomes row 0.
    const Row rows[] = {
        {0, 0, {}},
        {PointSize | Edge | 0x0F, 0, {}}, // the row enables decide, not the uses
        {Cc0, 1, {}},                      // an enabled row without distances
        {Misc | PointSize | Edge | GsCut | Kill | RtIndex | Viewport, 1,
         {{{O::PointSize, O::EdgeFlag, O::KillFlag, O::ViewportIndex}}}},
        {Misc | GsCut | RtIndex, 1, {{{O::None, O::GsCutFlag, O::RenderTargetIndex, O::None}}}},
        // Clip distances 0 and 2, cull distances 1 and 2 (clip wins), then the second row alone.
        {Cc0 | 0x05 | (0x06 << 8), 1, {{{O::ClipDist0, O::CullDist1, O::ClipDist2, O::None}}}},
        {Cc1 | 0x80 | (0x10 << 8), 1, {{{O::CullDist4, O::None, O::None, O::ClipDist7}}}},
        {Misc | Cc0 | Cc1 | 0x11, 3,
         {{{O::None, O::None, O::None, O::None},
           {O::ClipDist0, O::None, O::None, O::None},
           {O::ClipDist4, O::None, O::None, O::None}}}},
    };
    for (const Row& row : rows) {
        AmdGpu::VsOutputControl ctl{};
        ctl.raw = row.control;
        // Starts empty for each case, because MapOutputs fills in a map passed by the caller and
        // an earlier case would otherwise remain visible.
        Shader::OutputMaps maps{};
        EXPECT_EQ(MapOutputs(maps, ctl), row.rows) << std::hex << row.control;
        EXPECT_EQ(maps, row.maps) << std::hex << row.control;
    }
}

// Checks which depth and stencil work is left once tests that can't change the result are dropped.
// The expected flags are, in order: anything to do at all, depth test, depth write, depth bounds,
// stencil test. A default state means that no depth target is needed.
TEST(PipelineDepthStencil, EffectiveState) {
    using CF = AmdGpu::CompareFunc;
    using SF = AmdGpu::StencilFunc;
    struct Row {
        const char* name;
        void (*set)(AmdGpu::Regs&);
        EffectiveDepthStencilState expected;
    };
    // Declared static so that the captureless lambdas in the table can call it; a capture would
    // keep them from converting to the plain function pointer in Row.
    static void (*const with_depth)(AmdGpu::Regs&) = [](AmdGpu::Regs& r) {
        // Both a format and a nonzero base are given, which makes the depth buffer count as bound.
        r.depth_buffer.z_info.format = AmdGpu::DepthBuffer::ZFormat::Z16;
        r.depth_buffer.z_read_base = 0x100;
    };
    static void (*const with_stencil)(AmdGpu::Regs&) = [](AmdGpu::Regs& r) {
        r.depth_buffer.stencil_info.format = AmdGpu::DepthBuffer::StencilFormat::Stencil8;
        r.depth_buffer.stencil_read_base = 0x200;
    };
    const Row rows[] = {
        {"nothing bound", [](AmdGpu::Regs&) {}, {}},
        {"depth test without a buffer",
         [](AmdGpu::Regs& r) {
             r.depth_control.depth_enable = 1;
             r.depth_control.depth_write_enable = 1;
             r.depth_control.depth_func = CF::Less;
         },
         {}},
        {"depth writes",
         [](AmdGpu::Regs& r) {
             with_depth(r);
             // The test stays on although Always can't reject anything, since Vulkan performs no
             // depth writes while the depth test is disabled.
             r.depth_control.depth_enable = 1;
             r.depth_control.depth_write_enable = 1;
             r.depth_control.depth_func = CF::Always;
         },
         {true, true, true, false, false}},
        {"always passing, no writes",
         [](AmdGpu::Regs& r) {
             with_depth(r);
             r.depth_control.depth_enable = 1;
             // Always without writes neither rejects a fragment nor changes the buffer, so the
             // whole state is dropped.
             r.depth_control.depth_func = CF::Always;
         },
         {}},
        {"a test that can fail",
         [](AmdGpu::Regs& r) {
             with_depth(r);
             r.depth_control.depth_enable = 1;
             r.depth_control.depth_func = CF::Less;
         },
         {true, true, false, false, false}},
        {"a failing test that still writes colour",
         [](AmdGpu::Regs& r) {
             with_depth(r);
             r.depth_control.depth_enable = 1;
             r.depth_control.depth_func = CF::Less;
             // Fragments that fail still write colour, and no depth is written, so the outcome of
             // the test makes no difference.
             r.depth_control.enable_color_writes_on_depth_fail = 1;
         },
         {}},
        {"colour writes off on pass",
         [](AmdGpu::Regs& r) {
             with_depth(r);
             r.depth_control.depth_enable = 1;
             r.depth_control.depth_func = CF::Always;
             // Here passing has an effect, as it suppresses the colour write. The test must be
             // kept even though Always lets all fragments pass.
             r.depth_control.disable_color_writes_on_depth_pass = 1;
         },
         {true, true, false, false, false}},
        {"depth bounds alone",
         [](AmdGpu::Regs& r) {
             with_depth(r);
             // The bounds check compares the stored depth and works without the depth test, so it
             // needs the buffer by itself.
             r.depth_control.depth_bounds_enable = 1;
         },
         {true, false, false, true, false}},
        {"stencil that rejects",
         [](AmdGpu::Regs& r) {
             with_stencil(r);
             r.depth_control.stencil_enable = 1;
             r.depth_control.stencil_ref_func = CF::Equal;
         },
         {true, false, false, false, true}},
        {"stencil that neither rejects nor writes",
         [](AmdGpu::Regs& r) {
             with_stencil(r);
             r.depth_control.stencil_enable = 1;
             r.depth_control.stencil_ref_func = CF::Always;
             // The replace operation would change the buffer, but a write mask of 0 lets none of
             // its bits through.
             r.stencil_control.stencil_zpass_front = SF::ReplaceTest; // write mask 0
         },
         {}},
        {"stencil writing through the back face",
         [](AmdGpu::Regs& r) {
             with_stencil(r);
             r.depth_control.stencil_enable = 1;
             r.depth_control.stencil_ref_func = CF::Always;
             r.depth_control.stencil_bf_func = CF::Always;
             // The mask and the operation that write are set for the back face alone, and this bit
             // is what makes the back-face registers count.
             r.depth_control.backface_enable = 1;
             r.stencil_ref_back.stencil_write_mask = 0xFF;
             r.stencil_control.stencil_zfail_back = SF::Invert;
         },
         {true, false, false, false, true}},
        {"stencil without a stencil buffer",
         [](AmdGpu::Regs& r) {
             // A bound depth buffer does not stand in for the missing stencil buffer, so even a
             // rejecting stencil function is dropped.
             with_depth(r);
             r.depth_control.stencil_enable = 1;
             r.depth_control.stencil_ref_func = CF::Equal;
         },
         {}},
        {"depth maintenance",
         [](AmdGpu::Regs& r) {
             with_depth(r);
             r.depth_render_override.force_z_valid = 1;
             // Forcing valid depth matters together with a reason to update the surface, here the
             // resummarize. The first flag is then set with no test enabled, so the buffer is
             // still bound.
             r.depth_render_control.resummarize_enable = 1;
         },
         {true, false, false, false, false}},
        {"depth valid forced without a dirty reason",
         [](AmdGpu::Regs& r) {
             with_depth(r);
             r.depth_render_override.force_z_valid = 1;
         },
         {}},
        {"stencil maintenance",
         [](AmdGpu::Regs& r) {
             with_stencil(r);
             r.depth_render_override.force_stencil_valid = 1;
             r.depth_render_override.force_stencil_dirty = 1;
         },
         {true, false, false, false, false}},
    };
    // Allocated on the heap to keep the register block off the stack, and reused for all rows.
    const auto regs = std::make_unique<AmdGpu::Regs>();
    for (const Row& row : rows) {
        // Cleared before each row, since the set functions write no more than the registers they
        // care about and would otherwise build on the previous row. The cast to void* marks the
        // raw clearing of a class object as intended.
        std::memset(static_cast<void*>(regs.get()), 0, sizeof(AmdGpu::Regs));
        row.set(*regs);
        EXPECT_EQ(GetEffectiveDepthStencilState(*regs), row.expected) << row.name;
    }
}

// The binary header of programs in guest memory: both ways of finding it, and programs or
// headers outside mapped memory.
class BinaryHeader : public GuestProgramTest {
protected:
    // The thread-safe style runs each death test in a freshly started copy of the test program
    // instead of a bare fork, which is unreliable once other threads exist. The child repeats the
    // test from its beginning up to the statement that dies, so guest memory is prepared again
    // there.
    static void SetUpTestSuite() {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(BinaryHeader, FoundAtItsIndexOrByTheScan) {
    GuestProgram program = GuestProgram::Load("interp_fs");
    // Preconditions of the indexed lookup: the program begins with the vcc_hi move, and the
    // literal in the next word gives the header's position as 2 * literal + 2 dwords. Without them
    // the first search could succeed through the scan and prove nothing about the index.
    ASSERT_EQ(program.words[0], 0xBEEB03FFU);
    ASSERT_EQ(2 * program.words[1] + 2, program.header_dword);
    const auto* code = reinterpret_cast<const u32*>(GuestBase);

    Place(program, GuestBase);
    const AmdGpu::BinaryInfo* header = AmdGpu::SearchBinaryInfo(code);
    EXPECT_EQ(reinterpret_cast<const u32*>(header), code + program.header_dword);
    EXPECT_EQ(header->shader_hash, program.hash);
    EXPECT_EQ(header->length.Value(), program.code_bytes);
    // The span starts at the code and has the length given in the header, converted from bytes to
    // dwords. It views guest memory and copies nothing.
    const std::span<const u32> words = AmdGpu::GuestShaderCode(code, *header);
    EXPECT_EQ(words.data(), code);
    EXPECT_EQ(words.size(), program.code_bytes / 4);

    // The index points elsewhere (an "OrbShdr" there would be taken): the scan finds the header.
    program.words[1] += 4;
    Place(program, GuestBase);
    EXPECT_EQ(reinterpret_cast<const u32*>(AmdGpu::SearchBinaryInfo(code)),
              code + program.header_dword);
    // Puts a second header where the changed index points. It lies behind the first one, so a scan
    // from the start would return the first; getting the second shows that the index is tried
    // before the scan.
    std::memcpy(reinterpret_cast<void*>(GuestBase + (2 * program.words[1] + 2) * 4),
                program.words.data() + program.header_dword, 32);
    EXPECT_EQ(reinterpret_cast<const u32*>(AmdGpu::SearchBinaryInfo(code)),
              code + 2 * program.words[1] + 2);

    // A program that does not begin with the vcc_hi move is scanned from its start.
    program = GuestProgram::Load("interp_fs");
    program.words[0] = 0xBF800000; // s_nop 0
    program.words[1] = 0xBF800000;
    // Placed away from the first program, so that the headers already written at GuestBase can't
    // be found by this search.
    Place(program, GuestBase + 0x4000);
    const auto* second = reinterpret_cast<const u32*>(GuestBase + 0x4000);
    EXPECT_EQ(reinterpret_cast<const u32*>(AmdGpu::SearchBinaryInfo(second)),
              second + program.header_dword);
}

TEST_F(BinaryHeader, OutsideMappedMemoryStopsNamingTheAddress) {
    const GuestProgram program = GuestProgram::Load("interp_fs");
    // One past the last mapped byte. The first case below is measured back from here so that the
    // code ends exactly at the boundary.
    const VAddr end = GuestBase + GuestSize;
    // The code fits, its header lies past the mapping.
    const VAddr cut = end - program.header_dword * 4;
    // Copies just the words before the header. Place is not used because the header would be
    // written past the end of the mapping.
    std::memcpy(reinterpret_cast<void*>(cut), program.words.data(), program.header_dword * 4);
    // The message has to name the bytes that were searched, which is the distance from the program
    // to the end of the mapping, header_dword * 4.
    EXPECT_DEATH((void)AmdGpu::SearchBinaryInfo(reinterpret_cast<const u32*>(cut)),
                 fmt::format("program at {:#x} not found in its {} mapped bytes", cut,
                             program.header_dword * 4));
    // No mapping at all.
    constexpr VAddr Unmapped = 0x3000000000ULL;
    EXPECT_DEATH((void)AmdGpu::SearchBinaryInfo(reinterpret_cast<const u32*>(Unmapped)),
                 fmt::format("Shader code at {:#x} is not in mapped guest memory", Unmapped));
    // A header whose length reaches past the mapping.
    Place(program, GuestBase);
    // A local copy of the header, so its length can be falsified without changing the program in
    // guest memory.
    AmdGpu::BinaryInfo header;
    std::memcpy(&header, program.words.data() + program.header_dword, sizeof(header));
    // The code starts at the base of the mapping, so GuestSize bytes would just fit and the extra
    // 4 reach one dword past the end.
    header.length = static_cast<u32>(GuestSize + 4);
    // The expected text is a regular expression, hence the escaped parentheses around the byte
    // count.
    EXPECT_DEATH((void)AmdGpu::GuestShaderCode(reinterpret_cast<const u32*>(GuestBase), header),
                 fmt::format("Shader code at {:#x} \\({} bytes\\) lies outside", GuestBase,
                             GuestSize + 4));
    // Mapped zeros for the whole scan: the header is simply not there.
    EXPECT_DEATH((void)AmdGpu::SearchBinaryInfo(reinterpret_cast<const u32*>(GuestBase + 0x8000)),
                 "Shader binary info not found\\.");
}

} // namespace
} // namespace pipeline_keys_test
} // namespace Vulkan::Testing
