// Interface and resource declarations, read back from the module words; every module passes the
// validator, and stage chains build pipelines on the software device with validation on.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_support/device_profile.h"
#include "gpu_support/spirv_validate.h"
#include "gpu_support/vulkan_harness.h"
#include "test_util.h"

namespace Shader::Backend::SPIRV {
namespace declarations_test {
namespace {

using namespace Test;
using IR::Attribute;
using D = spv::Decoration;

// Adds p to the value of Param0, so the Param attributes must have consecutive enum values. The
// range of p is not checked; the tests pass 0 and 2.
Attribute Param(u32 p) {
    return static_cast<Attribute>(static_cast<u32>(Attribute::Param0) + p);
}

std::array<u32, 8> ImageDwords(u32 dw1, u32 dw3, u32 dw4 = 0) {
    return {0, dw1, 0, dw3, dw4, 0, 0, 0};
}

constexpr u32 Format8888Unorm = 0x00a00000;
// Only the top four bits are set. The fields from bits 12 and 16 upwards stay zero; other tests OR
// the base and last mip level into them.
constexpr u32 Color2DArray = 0xD0000000;

// The format is fixed to Format8888Unorm. A test that needs another one overwrites immediates[1]
// afterwards, as the atomic image in ImagesAndSamplers does.
ImageResource Image(u32 dw3, bool written = false) {
    ImageResource image{};
    image.sharp_fetch.immediates = ImageDwords(Format8888Unorm, dw3);
    image.is_written = written;
    return image;
}

// The types are a bit set, and the emitter declares one view per set bit: U32 | F32 gives two
// variables on the same binding.
BufferResource Buffer(IR::Type types, bool written = false, BufferType type = BufferType::Guest) {
    BufferResource buffer{};
    // Bits 27 and 28 of the last dword are clear, so the coherent buffer can OR in its mtype
    // without clearing anything first.
    buffer.sharp_fetch.immediates = {0x1000, 0, 64, 0x00027FAC};
    buffer.used_types = types;
    buffer.is_written = written;
    buffer.buffer_type = type;
    return buffer;
}

// A variable's name carries the index of its record, its location the param. Record 2 with param 1
// is fs_in_attr2 at location 1, or at location 2 when clip distances are emulated.
TEST(Declarations, FragmentInputsFollowTheirRecordsAndQualifiers) {
    struct Input {
        u8 param;
        bool is_default;
        bool is_flat;
        Interpolation interpolation;
    };
    // In records 1 to 3 the param differs from the position, so a location taken from the position
    // would fail: record 3 holds param 2.
    const std::vector<Input> inputs = {
        {0, false, false, {Qualifier::Smooth, Qualifier::None}},
        {3, true, false, {Qualifier::Smooth, Qualifier::None}}, // a default constant: no variable
        {1, true, true, {Qualifier::Flat, Qualifier::None}},    // default but flat: declared
        {2, false, false, {Qualifier::NoPerspective, Qualifier::Centroid}},
        {4, false, false, {Qualifier::PerVertex, Qualifier::Sample}},
        {5, false, false, {Qualifier::None, Qualifier::None}},
    };
    for (const bool emulated : {false, true}) {
        Stage stage{SwStage::Fragment, HwStage::Fragment};
        HwFragmentRuntimeInfo& fs = stage.runtime.hw.fs;
        // The emulated clip distance counts as an input of its own, so six records make num_inputs
        // 7, while the loop below still fills inputs[0] to inputs[5].
        fs.num_inputs = static_cast<u32>(inputs.size()) + (emulated ? 1 : 0);
        fs.clip_distance_emulation = emulated;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            fs.inputs[i] = {inputs[i].param, inputs[i].is_default, inputs[i].is_flat, 0};
            stage.info.fs_interpolation[i] = inputs[i].interpolation;
        }
        stage.info.stores.Set(Attribute::RenderTarget0, 0);
        stage.Minimal();
        const std::vector<u32> words = stage.Emit(BareProfile());
        ASSERT_TRUE(GpuTest::IsValidSpirv(words)) << "emulated " << emulated;
        const u32 shift = emulated ? 1 : 0;
        const auto loc = [&](u32 param) { return Decoration(D::Location, {param + shift}); };
        using Decorations = std::vector<std::vector<u32>>;
        // SPIR-V sets no order for the decorations of one id, so the expected and the read lists
        // are both sorted before they are compared.
        const auto sorted = [](Decorations d) {
            std::sort(d.begin(), d.end());
            return d;
        };
        EXPECT_EQ(SortedDecorations(words, "fs_in_attr0"), sorted({loc(0)}));
        // IdOf gives 0 for a name the module lacks. Zero is never a valid SPIR-V id, so it cannot
        // be mistaken for a variable.
        EXPECT_EQ(IdOf(words, "fs_in_attr1"), 0U) << "a default constant gets no variable";
        // is_default alone drops the variable, but this record is flat as well, which keeps it
        // declared.
        EXPECT_EQ(SortedDecorations(words, "fs_in_attr2"), sorted({loc(1), Decoration(D::Flat)}));
        EXPECT_EQ(SortedDecorations(words, "fs_in_attr3"),
                  sorted({loc(2), Decoration(D::NoPerspective), Decoration(D::Centroid)}));
        // Without barycentrics a per-vertex input reads the provoking vertex.
        EXPECT_EQ(SortedDecorations(words, "fs_in_attr4"),
                  sorted({loc(4), Decoration(D::Flat), Decoration(D::Sample)}));
        // A qualifier of None is expected as NoPerspective. An undecorated input would mean
        // perspective-correct interpolation in Vulkan.
        EXPECT_EQ(SortedDecorations(words, "fs_in_attr5"), sorted({loc(5), Decoration(D::NoPerspective)}));
        EXPECT_EQ(SortedDecorations(words, "cldist_attr0"),
                  emulated ? Decorations{Decoration(D::Location, {0})} : Decorations{});
    }
}

TEST(Declarations, ColourOutputs) {
    Stage stage{SwStage::Fragment, HwStage::Fragment};
    // With dual source blending both colours go to location 0, and the Index decoration tells the
    // first source from the second.
    stage.runtime.hw.fs.dual_source_blending = true;
    // The number format picks the component type of the output: Uint on buffer 1 has to yield the
    // u32vec4 output pointer looked up in the disassembly below.
    stage.runtime.hw.fs.color_buffers[1].num_format = AmdGpu::NumberFormat::Uint;
    stage.info.stores.Set(Attribute::RenderTarget0, 0);
    stage.info.stores.Set(Attribute::RenderTarget1, 3);
    stage.info.stores.Set(Attribute::Depth, 0);
    stage.Minimal();
    const std::vector<u32> words = stage.Emit(BareProfile());
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    EXPECT_EQ(SortedDecorations(words, "frag_color0"),
              Sorted({Decoration(D::Location, {0}), Decoration(D::Index, {0})}));
    EXPECT_EQ(SortedDecorations(words, "frag_color1"),
              Sorted({Decoration(D::Location, {0}), Decoration(D::Index, {1})}));
    const std::string text = GpuTest::DisassembleSpirv(words);
    EXPECT_NE(text.find("%_ptr_Output_u32vec4_id = OpTypePointer Output %u32vec4_id"), std::string::npos) << text;
    EXPECT_NE(text.find("OpDecorate %frag_depth BuiltIn FragDepth"), std::string::npos);
}

// Strides are in bytes and a vec4 attribute takes 16, so a stride of 48 gives an inner array of 3.
// Inputs are arrayed over 32 points, outputs over as many vertices as num_threads says.
TEST(Declarations, TessellationArraysAndPatches) {
    struct Case {
        const char* what;
        u32 ls_stride;
        u32 hs_output_cp_stride;
        u32 num_threads;
        u32 hs_output_base;
        const char* in_attrs;  // expected declaration text, or "" for none
        const char* out_attrs;
    };
    const Case cases[] = {
        {"no local data", 0, 16, 3, 0, "", "OpTypeArray %_arr_f32vec4_id_u32_id_1 %u32_id_3"},
        {"pass-through", 32, 32, 3, 0, "OpTypeArray %_arr_f32vec4_id_u32_id_2 %u32_id_32",
         "OpTypeArray %_arr_f32vec4_id_u32_id_2 %u32_id_3"},
        {"own output points", 48, 16, 4, 64, "OpTypeArray %_arr_f32vec4_id_u32_id_3 %u32_id_32",
         "OpTypeArray %_arr_f32vec4_id_u32_id_1 %u32_id_4"},
    };
    for (const Case& c : cases) {
        Stage stage{SwStage::TessellationControl, HwStage::Hull};
        stage.runtime.sw.tcs = {c.hs_output_cp_stride, 3, c.num_threads, AmdGpu::TessellationType::Triangle,
                                false, c.ls_stride, c.hs_output_base};
        // Patches 0 and 2 are used, patch 1 is not. The gap shows that the location of patch_out2
        // follows its patch number, not the count of patches in use.
        stage.info.uses_patches = 0b101;
        stage.info.stores_tess_level_outer = stage.info.stores_tess_level_inner = true;
        stage.Minimal();
        const std::vector<u32> words = stage.Emit(BareProfile());
        ASSERT_TRUE(GpuTest::IsValidSpirv(words)) << c.what;
        const std::string text = GpuTest::DisassembleSpirv(words);
        // An ls_stride of 0 leaves no attributes, and SPIR-V has no array of length zero, so the
        // input variable must be absent rather than empty.
        if (*c.in_attrs == 0) {
            EXPECT_EQ(IdOf(words, "in_attrs"), 0U) << c.what;
        } else {
            EXPECT_NE(text.find(c.in_attrs), std::string::npos) << c.what << "\n" << text;
        }
        EXPECT_NE(text.find(c.out_attrs), std::string::npos) << c.what << "\n" << text;
        // Rounds the stride up to whole vec4 locations. Patch outputs start behind them: a stride
        // of 16 gives 1 and puts patch 2 at location 3, a stride of 32 gives location 4.
        const u32 attrs = (c.hs_output_cp_stride + 15) / 16;
        EXPECT_EQ(SortedDecorations(words, "patch_out2"),
                  Sorted({Decoration(D::Location, {attrs + 2}), Decoration(D::Patch)}))
            << c.what;
        EXPECT_NE(IdOf(words, "tess_level_outer"), 0U);
    }
}

TEST(Declarations, GeometryInputsFollowTheVertexDataSize) {
    // The size is in bytes and the expected count is size / 4 - 1: 12 gives 2, and 132 gives 32,
    // the most that is accepted. A size of 0 must give 0 and not wrap below zero.
    for (const auto& [size, count] : {std::pair{4U, 0U}, {0U, 0U}, {12U, 2U}, {132U, 32U}}) {
        Stage stage{SwStage::Geometry, HwStage::Geometry};
        stage.runtime.hw.gs.in_primitive = AmdGpu::PrimitiveType::TriangleList;
        stage.runtime.hw.gs.in_vertex_data_size = size;
        stage.info.gs_copy_data.num_attrs = 2;
        stage.Minimal();
        const std::vector<u32> words = stage.Emit(BareProfile());
        ASSERT_TRUE(GpuTest::IsValidSpirv(words)) << size;
        for (u32 j = 0; j < 33; ++j) {
            EXPECT_EQ(IdOf(words, fmt::format("gs_in_attr{}", j)) != 0, j < count) << size << " " << j;
        }
        EXPECT_NE(IdOf(words, "gl_in"), 0U);
        EXPECT_NE(IdOf(words, "out_attr1"), 0U);
    }
}

// SPIR-V has no built-in for a linear work-group index, so it has to be worked out from the
// group's id and the group counts. The local id plays no part and must not be declared.
TEST(Declarations, ComputeWorkgroupIndexNeedsBothBuiltIns) {
    Stage stage;
    stage.info.loads.Set(Attribute::WorkgroupIndex, 0);
    stage.Minimal();
    const std::vector<u32> words = stage.Emit(BareProfile());
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    EXPECT_NE(IdOf(words, "workgroup_id"), 0U);
    EXPECT_NE(IdOf(words, "num_workgroups"), 0U);
    EXPECT_EQ(IdOf(words, "local_invocation_id"), 0U);
}

TEST(Declarations, WorkgroupMemory) {
    Stage one;
    one.info.shared_types = IR::Type::U64;
    // Not a multiple of 8: rounding down would give 125 elements and the spare, 126 instead of the
    // expected 127.
    one.runtime.hw.cs.shared_memory_size = 1001;
    one.Minimal();
    std::vector<u32> words = one.Emit(BareProfile());
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    std::string text = GpuTest::DisassembleSpirv(words);
    // ceil(1001 / 8) = 126 elements and the spare one that takes addresses past them.
    EXPECT_NE(text.find("OpTypeArray %u64_id %u32_id_127"), std::string::npos) << text;
    EXPECT_EQ(SortedDecorations(words, "shared_mem_u64"), (std::vector<std::vector<u32>>{}));
    // The first and last match coincide only while the text holds "Block" at most once, so a Block
    // decoration on the workgroup variable would make them differ.
    EXPECT_EQ(text.find("Block"), text.rfind("Block")) << "only AuxData is a block";

    Stage several;
    several.info.shared_types = IR::Type::U32 | IR::Type::U16;
    several.runtime.hw.cs.shared_memory_size = 64;
    several.Minimal();
    // Two types over one workgroup memory need the explicit layout. Under BareProfile the emitter
    // stops instead, which LimitsOfTheInterfaces checks with U32 and U64.
    Profile explicit_layout = BareProfile();
    explicit_layout.supports_workgroup_explicit_memory_layout = true;
    words = several.Emit(explicit_layout);
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    // Both variables cover the same memory. Without Aliased a driver may assume that a store
    // through one is not seen by a load through the other.
    EXPECT_EQ(SortedDecorations(words, "shared_mem_u16"), (std::vector<std::vector<u32>>{Decoration(D::Aliased)}));
    EXPECT_EQ(SortedDecorations(words, "shared_mem_u32"), (std::vector<std::vector<u32>>{Decoration(D::Aliased)}));
    text = GpuTest::DisassembleSpirv(words);
    // 64 bytes hold 32 elements of u16 or 16 of u32, and the spare element makes that 33 and 17.
    EXPECT_NE(text.find("OpTypeArray %u16_id %u32_id_33"), std::string::npos) << text;
    EXPECT_NE(text.find("OpTypeArray %u32_id %u32_id_17"), std::string::npos);
}

TEST(Declarations, BuffersAndTheirViews) {
    Stage stage;
    stage.info.buffers.push_back(Buffer(IR::Type::U32 | IR::Type::F32));
    stage.info.buffers.push_back(Buffer(IR::Type::U32 | IR::Type::U8 | IR::Type::U16 | IR::Type::U64, true));
    stage.info.buffers.push_back(Buffer(IR::Type::U32, false, BufferType::Flatbuf));
    BufferResource coherent = Buffer(IR::Type::U32, true);
    coherent.sharp_fetch.immediates[3] |= 3U << 27; // mtype 3
    stage.info.buffers.push_back(coherent);
    // Counters that start above zero show that emission builds on them: the first buffer takes
    // binding 5 and the name ssbo_3, the fourth binding 8 and the name ssbo_6.
    stage.bindings = {5, 2, 0};
    stage.Minimal();
    const std::vector<u32> words = stage.Emit(BareProfile());
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    // The views of a buffer share one debug name, so this gathers every id that carries it.
    // Operand 0 of OpName is the target id, and the zero-terminated text starts at operand 1.
    const auto variables_named = [&](std::string_view name) {
        std::vector<u32> ids;
        for (const Instruction& i : Only(Decode(words), {spv::Op::OpName})) {
            if (reinterpret_cast<const char*>(&i.operands[1]) == name) {
                ids.push_back(i.operands[0]);
            }
        }
        return ids;
    };
    const auto binding_of = [&](u32 id) {
        for (const auto& d : DecorationsOf(words, id)) {
            if (d[0] == static_cast<u32>(D::Binding)) {
                return d[1];
            }
        }
        return ~0U;
    };
    // Buffer numbers 2..5, bindings 5..8; every view of a buffer shares its binding.
    const std::vector<u32> first = variables_named("ssbo_3");
    ASSERT_EQ(first.size(), 2U) << "u32 and f32 views";
    EXPECT_EQ(binding_of(first[0]), 5U);
    EXPECT_EQ(binding_of(first[1]), 5U);
    EXPECT_TRUE(std::find(DecorationsOf(words, first[0]).begin(), DecorationsOf(words, first[0]).end(),
                          Decoration(D::NonWritable)) != DecorationsOf(words, first[0]).end());
    const std::vector<u32> second = variables_named("ssbo_4");
    ASSERT_EQ(second.size(), 4U);
    for (const u32 id : second) {
        EXPECT_EQ(binding_of(id), 6U);
        EXPECT_EQ(DecorationsOf(words, id).size(), 2U) << "written, not coherent";
    }
    ASSERT_EQ(variables_named("srt_flatbuf").size(), 1U);
    EXPECT_EQ(binding_of(variables_named("srt_flatbuf")[0]), 7U);
    const std::vector<u32> fourth = variables_named("ssbo_6");
    ASSERT_EQ(fourth.size(), 1U);
    EXPECT_EQ(SortedDecorations(words, "ssbo_6"),
              Sorted({Decoration(D::Binding, {8}), Decoration(D::DescriptorSet, {0}),
                      Decoration(D::Coherent)}));
    // The counters grow per buffer, not per view: four buffers with eight variables move them from
    // 5 and 2 to 9 and 6.
    EXPECT_EQ(stage.bindings, (Bindings{9, 6, 0}));
    // One runtime array per element type, decorated once.
    const std::string text = GpuTest::DisassembleSpirv(words);
    // The eight views use five element types: u32, f32, u8, u16 and u64. A second array type for
    // u32 would raise the count to six.
    std::size_t arrays = 0;
    for (std::size_t at = text.find("OpTypeRuntimeArray"); at != std::string::npos;
         at = text.find("OpTypeRuntimeArray", at + 1)) {
        ++arrays;
    }
    EXPECT_EQ(arrays, 5U) << text;
}

TEST(Declarations, ImagesAndSamplers) {
    Stage stage{SwStage::Fragment, HwStage::Fragment};
    stage.info.buffers.push_back(Buffer(IR::Type::U32));
    stage.info.images.push_back(Image(Color2DArray)); // read-only, one layer: plain 2D
    // Dword 3 holds the base level from bit 12 and the last level from bit 16. Levels 2 to 5 take
    // 5 - 2 + 1 = 4 bindings, 2 to 5, so the next image starts at 6.
    ImageResource mips = Image(Color2D | (2U << 12) | (5U << 16), true);
    mips.mip_fallback_mode = MipStorageFallbackMode::DynamicIndex;
    stage.info.images.push_back(mips); // levels 2 to 5: four bindings
    ImageResource atomic = Image(Color2D, true);
    atomic.is_atomic = true;
    // Replaces the format that Image() filled in. The atomic image is then expected with the
    // explicit format R32ui, while the other storage image stays Unknown.
    atomic.sharp_fetch.immediates[1] = 0x10400000; // Format32, Uint
    stage.info.images.push_back(atomic);
    stage.info.samplers.push_back({});
    stage.info.samplers.push_back({});
    stage.info.has_storage_images = true;
    stage.Minimal();
    Profile profile = BareProfile();
    profile.supports_image_read_without_format = true;
    const std::vector<u32> words = stage.Emit(profile);
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    EXPECT_EQ(SortedDecorations(words, "fs_img0"),
              Sorted({Decoration(D::Binding, {1}), Decoration(D::DescriptorSet, {0})}));
    EXPECT_EQ(SortedDecorations(words, "fs_img1")[0], Decoration(D::Binding, {2}));
    EXPECT_EQ(SortedDecorations(words, "fs_img2")[0], Decoration(D::Binding, {6}));
    EXPECT_EQ(SortedDecorations(words, "fs_samp0")[0], Decoration(D::Binding, {7}));
    EXPECT_EQ(SortedDecorations(words, "fs_samp1")[0], Decoration(D::Binding, {8}));
    const std::string text = GpuTest::DisassembleSpirv(words);
    // The numbers after the dimension are depth, arrayed, multisampled and sampled. Arrayed is 0
    // although the resource is a 2D array; the last one is 1 for a sampled and 2 for a storage
    // image.
    EXPECT_NE(text.find("OpTypeImage %f32_id 2D 0 0 0 1 Unknown"), std::string::npos) << text;
    EXPECT_NE(text.find("OpTypeImage %f32_id 2D 0 0 0 2 Unknown"), std::string::npos);
    EXPECT_NE(text.find("OpTypeImage %u32_id 2D 0 0 0 2 R32ui"), std::string::npos);
    EXPECT_NE(text.find("_u32_id_4 = OpTypeArray"), std::string::npos) << "four mip bindings";
    // One buffer, one plain image, four mip levels, one atomic image and two samplers: 1 + 1 + 4 +
    // 1 + 2 = 9.
    EXPECT_EQ(stage.bindings.unified, 9U);
}

// Emission advances the counters exactly as AddBindings does.
TEST(Declarations, CountersAfterEmissionEqualAddBindings) {
    const std::vector<std::function<void(Info&)>> mixes = {
        [](Info&) {},
        [](Info& info) {
            info.buffers.push_back(Buffer(IR::Type::U32));
            info.buffers.push_back(Buffer(IR::Type::F32 | IR::Type::U16, true));
            // Three bits are set, so this mix moves the counters from {2, 1, 3} to {4, 3, 6}: two
            // buffers and three user-data registers.
            info.ud_mask.mask = 0b1011;
        },
        [](Info& info) {
            ImageResource declared = Image(Color2D);
            declared.declared_binding_count = 3;
            info.images.push_back(declared);
            // Base level 6 with last level 2: a plain last - base + 1 would give -3 bindings, or a
            // huge count in unsigned arithmetic.
            ImageResource inverted = Image(Color2D | (6U << 12) | (2U << 16), true);
            inverted.mip_fallback_mode = MipStorageFallbackMode::DynamicIndex;
            info.images.push_back(inverted); // last level below base: one binding
            info.samplers.push_back({});
        },
        [](Info& info) {
            info.buffers.push_back(Buffer(IR::Type::U64, true));
            ImageResource mips = Image(Color2D | (0U << 12) | (7U << 16), true);
            mips.mip_fallback_mode = MipStorageFallbackMode::DynamicIndex;
            info.images.push_back(mips);
            info.samplers.push_back({});
            info.ud_mask.mask = 0x8001;
        },
    };
    for (std::size_t i = 0; i < mixes.size(); ++i) {
        Stage stage;
        mixes[i](stage.info);
        stage.info.has_storage_images = true;
        // The start values differ from zero and from each other, so a counter that is reset or
        // swapped with another fails the comparison.
        stage.bindings = {2, 1, 3};
        Bindings expected = stage.bindings;
        stage.info.AddBindings(expected);
        stage.Minimal();
        const std::vector<u32> words = stage.Emit(BareProfile());
        EXPECT_EQ(stage.bindings, expected) << "mix " << i;
        EXPECT_TRUE(GpuTest::IsValidSpirv(words)) << "mix " << i;
    }
}

TEST(DeclarationsDeathTest, LimitsOfTheInterfaces) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        SwStage sw;
        HwStage hw;
        std::function<void(Stage&)> setup;
        const char* message;
    };
    const Case cases[] = {
        {SwStage::Fragment, HwStage::Fragment,
         [](Stage& s) { s.runtime.hw.fs.num_inputs = 40; },
         "40 fragment inputs; the recompiler handles at most 32"},
        {SwStage::Geometry, HwStage::Geometry,
         [](Stage& s) {
             s.runtime.hw.gs.in_primitive = AmdGpu::PrimitiveType::PointList;
             // 34 dwords count as 33 inputs, one above the 32 that
             // GeometryInputsFollowTheVertexDataSize still accepts with 132 bytes.
             s.runtime.hw.gs.in_vertex_data_size = 4 * 34;
         },
         "reads 33 geometry inputs"},
        {SwStage::Fragment, HwStage::Fragment,
         [](Stage& s) {
             // The cast takes the values 0 to 2 as the first three render targets, so it depends
             // on RenderTarget0 coming first in Attribute.
             for (u32 r = 0; r < 3; ++r) {
                 s.info.stores.Set(static_cast<Attribute>(r), 0);
             }
             s.runtime.hw.fs.dual_source_blending = true;
         },
         "Dual source blending enabled, there must be at most two MRT exports"},
        {SwStage::Compute, HwStage::Compute,
         [](Stage& s) { s.info.shared_types = IR::Type::U32 | IR::Type::U64; },
         "uses workgroup memory as 2 types on a host without explicit"},
    };
    for (const Case& c : cases) {
        const auto emit = [&c] {
            Stage stage{c.sw, c.hw};
            c.setup(stage);
            stage.Minimal();
            (void)stage.Emit(BareProfile());
        };
        // A fatal stop ends this program with code 23, and the message is matched as a regular
        // expression against standard error. An emission that returns normally fails the check.
        EXPECT_EXIT(emit(), testing::ExitedWithCode(23), c.message);
    }
}

class DeclarationsGpu : public GpuTest::VulkanTest {};

// A vertex and a fragment stage, with or without clip distances emulated in the fragment stage.
TEST_F(DeclarationsGpu, VertexFragmentPairsBuildPipelines) {
    for (const bool emulated : {false, true}) {
        Profile profile = GpuTest::DeviceProfile();
        // Must agree with fs.clip_distance_emulation below: the vertex stage writes the clip
        // distances to location 0 exactly when the fragment stage expects its params one location
        // higher.
        profile.needs_clip_distance_emulation = emulated;
        Stage vertex{SwStage::Vertex, HwStage::Vertex};
        vertex.info.stores.Set(Param(0), 0);
        vertex.info.stores.Set(Param(2), 0);
        vertex.info.stores.Set(Attribute::Position0, 0);
        vertex.info.stores.Set(Attribute::ClipDistance, 0);
        vertex.Minimal();
        const std::vector<u32> vs = vertex.Emit(profile);

        Stage fragment{SwStage::Fragment, HwStage::Fragment};
        HwFragmentRuntimeInfo& fs = fragment.runtime.hw.fs;
        fs.num_inputs = emulated ? 3 : 2;
        fs.clip_distance_emulation = emulated;
        // The stages link by param: 0 and 2 match the vertex stores and land on locations 0 and 2,
        // or on 1 and 3 with emulation.
        fs.inputs[0] = {0, false, false, 0};
        fs.inputs[1] = {2, false, true, 0};
        fragment.info.fs_interpolation[0] = {Qualifier::Smooth, Qualifier::None};
        fragment.info.fs_interpolation[1] = {Qualifier::Flat, Qualifier::None};
        fragment.info.stores.Set(Attribute::RenderTarget0, 0);
        fragment.Minimal();
        const std::vector<u32> ps = fragment.Emit(profile);
        EXPECT_EQ(SortedDecorations(vs, "cldist_attr0").empty(), !emulated);
        EXPECT_EQ(SortedDecorations(vs, "out_attr0")[0], Decoration(D::Location, {emulated ? 1U : 0U}));

        GpuTest::RenderJob job;
        job.vertex_module = vs;
        job.fragment_module = ps;
        EXPECT_NO_THROW(GpuTest::Render(job)) << "emulated " << emulated;
    }
}

// Local vertex stage -> hull -> domain -> fragment.
TEST_F(DeclarationsGpu, TessellationChainBuildsAPipeline) {
    const Profile profile = GpuTest::DeviceProfile();
    Stage vertex{SwStage::Vertex, HwStage::Local};
    vertex.runtime.hw.ls.ls_stride = 32;
    vertex.Minimal();
    const std::vector<u32> vs = vertex.Emit(profile);

    Stage hull{SwStage::TessellationControl, HwStage::Hull};
    hull.runtime.sw.tcs = {32, 3, 3, AmdGpu::TessellationType::Triangle, true, 32, 0};
    hull.info.stores_tess_level_outer = hull.info.stores_tess_level_inner = true;
    // The domain stage below must use the same mask. With a stride of 32 the attributes fill
    // locations 0 and 1, and patch 0 follows at 2.
    hull.info.uses_patches = 0b1;
    hull.Minimal();
    const std::vector<u32> tcs = hull.Emit(profile);

    Stage domain{SwStage::TessellationEval, HwStage::Vertex};
    domain.runtime.sw.tes = {32, AmdGpu::TessellationType::Triangle,
                             AmdGpu::TessellationTopology::TriangleCw,
                             AmdGpu::TessellationPartitioning::Integer};
    domain.info.uses_patches = 0b1;
    domain.info.stores.Set(Param(0), 0);
    domain.Minimal();
    const std::vector<u32> tes = domain.Emit(profile);

    Stage fragment{SwStage::Fragment, HwStage::Fragment};
    fragment.runtime.hw.fs.num_inputs = 1;
    fragment.info.fs_interpolation[0] = {Qualifier::Smooth, Qualifier::None};
    fragment.info.stores.Set(Attribute::RenderTarget0, 0);
    fragment.Minimal();
    const std::vector<u32> ps = fragment.Emit(profile);

    GpuTest::RenderJob job;
    job.vertex_module = vs;
    job.tess_control_module = tcs;
    job.tess_eval_module = tes;
    job.fragment_module = ps;
    // Vulkan accepts only patch lists in a pipeline with tessellation stages. The three points per
    // patch match the second value given to the hull.
    job.topology = GpuTest::Topology::PatchList;
    job.patch_control_points = 3;
    EXPECT_NO_THROW(GpuTest::Render(job));
}

} // namespace
} // namespace declarations_test
} // namespace Shader::Backend::SPIRV
