// Image operations on the software device, validation on, against the texels put in: explicit
// and gradient sampling, constant and run-time offsets, gathers, fetches of integer images, size
// queries and a storage-image read-modify-write. Operations that need AMD extensions are checked
// by the validator only, and their fatal stops without the extensions by death tests.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_support/device_profile.h"
#include "gpu_support/spirv_validate.h"
#include "gpu_support/vulkan_harness.h"
#include "shader_recompiler/ir/inst_info.h"
#include "test_util.h"

namespace Shader::Backend::SPIRV {
namespace images_gpu_test {
namespace {

using namespace Test;
using IR::Opcode;
using IR::Type;

constexpr u32 Rgba32Float = 0x1CE00000; // dword 1: Format32_32_32_32, Float
constexpr u32 R32Uint = 0x10400000;     // dword 1: Format32, Uint
// Both extents are stored less one, width in the low bits and height from bit 14, so 4 by 4
// becomes 0xC003.
constexpr u32 Size4x4 = 3 | (3U << 14);

// The descriptor words go in directly as immediates: word 1 is the format, word 2 the size, word 3
// the image type. The level tests later OR a level range into word 3 of the result. The written
// flag makes the image a storage image; without it the image is sampled or fetched.
ImageResource FormatImage(u32 format_dword, bool written = false) {
    ImageResource image{};
    image.sharp_fetch.immediates = {0, format_dword, Size4x4, Color2D, 0, 0, 0, 0};
    image.is_written = written;
    return image;
}

// A compute program over an output buffer (binding 0), one image (binding 1) and, when asked, a
// sampler (binding 2).
class ImageProgram {
public:
    // Bindings are numbered across the resource lists in the order buffers, images, samplers, so a
    // test that pushes a second buffer moves the image to binding 2 and the sampler to 3. Handles
    // inside instructions count per kind instead, and the image stays handle 0. The Prologue goes
    // in here so that it comes before whatever a test appends.
    ImageProgram(ImageResource image, bool sampler) {
        stage.runtime.hw.cs.workgroup_size = {1, 1, 1};
        BufferResource output{};
        // Both types are declared because tests store floats through StoreTexel and raw words
        // through StoreBufferU32 into this same buffer.
        output.used_types = Type::U32 | Type::F32;
        output.is_written = true;
        stage.info.buffers.push_back(output);
        stage.info.images.push_back(image);
        if (sampler) {
            stage.info.samplers.push_back({});
        }
        block = stage.NewBlock();
        stage.Node(block);
        (*this)(Opcode::Prologue, {});
    }
    // Appends one instruction at the end of the block and returns its result as a value for later
    // operands. Nested calls come out in the right order, because a braced argument list is
    // evaluated, left to right, before the outer instruction is appended.
    IR::Value operator()(Opcode op, std::initializer_list<IR::Value> args, u64 flags = 0) {
        return IR::Value{&*block->PrependNewInst(block->end(), op, args, flags)};
    }
    IR::Value Coords(f32 x, f32 y) {
        return (*this)(Opcode::CompositeConstructF32x2, {IR::Value{x}, IR::Value{y}});
    }
    // A slot is four dwords, or 16 bytes, and the store index counts dwords: slot 2 fills dwords 8
    // to 11. Integer texels can pass through here too, since ImageRead delivers their bits in
    // float components and the store leaves them unchanged.
    void StoreTexel(u32 slot, IR::Value texel) {
        for (u32 c = 0; c < 4; ++c) {
            (*this)(Opcode::StoreBufferF32, {IR::Value{0U}, IR::Value{slot * 4 + c},
                                             (*this)(Opcode::CompositeExtractF32x4, {texel, IR::Value{c}})});
        }
    }
    // Call once, after the last instruction: it closes the block with the Epilogue, adds the
    // Return node and emits the module. Appending is mere recording, so warnings and fatal stops
    // of the image operations are expected from the Emit call here. A module that fails validation
    // marks the test as failed but does not stop it.
    std::vector<u32> Finish(const Profile& profile) {
        (*this)(Opcode::Epilogue, {});
        stage.Node(NodeType::Return);
        words = stage.Emit(profile);
        EXPECT_TRUE(GpuTest::IsValidSpirv(words));
        return words;
    }

    Stage stage;
    // Came from stage.NewBlock() and receives the appended instructions, so it has to be used
    // together with this object's own stage.
    IR::Block* block;
    // Empty until Finish has run; the jobs and the disassembly checks read the module from here.
    std::vector<u32> words;
};

// Texel (x, y) of the test image holds (x, y, 10x + y, 1).
std::vector<std::byte> TestTexels() {
    // Rows follow one another with x running fastest, four floats per texel: 64 floats, 256 bytes.
    // The third component tells swapped coordinates apart, since texel (1, 2) holds 12 and texel
    // (2, 1) holds 21.
    std::vector<f32> texels;
    for (u32 y = 0; y < 4; ++y) {
        for (u32 x = 0; x < 4; ++x) {
            texels.insert(texels.end(), {f32(x), f32(y), f32(10 * x + y), 1.0f});
        }
    }
    std::vector<std::byte> bytes(texels.size() * 4);
    std::memcpy(bytes.data(), texels.data(), bytes.size());
    return bytes;
}

// Must keep to the same formula as TestTexels. The values are small whole numbers, which floats
// hold exactly, so the tests can compare with equality rather than a tolerance.
std::vector<f32> Texel(u32 x, u32 y) {
    return {f32(x), f32(y), f32(10 * x + y), 1.0f};
}

// Needs a program that has been finished and that has one buffer, one image and a sampler, because
// the bindings 0, 1 and 2 are fixed here. The buffer gets 16 bytes per slot and starts at zero, so
// a store that did not happen shows up as zeros.
std::vector<f32> RunSampled(ImageProgram& program, u32 slots) {
    GpuTest::ComputeJob job;
    job.module = program.words;
    job.resources = {GpuTest::Resource::ZeroBuffer(0, slots * 16),
                     GpuTest::Resource::Image(1, GpuTest::ResourceKind::SampledImage, GpuTest::ImageFormat::Rgba32Float, 4,
                                              4, TestTexels()),
                     GpuTest::Resource::MakeSampler(2)};
    // RunCompute's results are indexed like job.resources, so entry 0 is the output buffer. The
    // storage-image tests use the same rule to read back the image itself.
    return GpuTest::RunCompute(job)[0].As<f32>();
}

// Gives the tests that run on the device their common fixture. The validation and death tests
// further down use plain TEST, as they emit modules without running them.
class ImagesGpu : public GpuTest::VulkanTest {};

TEST_F(ImagesGpu, ExplicitLevelGradientAndConstantOffsets) {
    ImageProgram p{FormatImage(Rgba32Float), true};
    // Normalized coordinate of the middle of a texel on a four-texel axis: 1 gives 0.375, 2 gives
    // 0.625 and 3 gives 0.875. Each is exact in binary, and half a texel of distance to the
    // nearest edge keeps rounding from picking a neighbour.
    const auto centre = [](u32 v) { return (static_cast<f32>(v) + 0.5f) / 4.0f; };
    // The empty last value stands for "no offset"; this slot is the reference for the next one,
    // which samples at the same coordinates.
    p.StoreTexel(0, p(Opcode::ImageSampleExplicitLod, {IR::Value{0U}, p.Coords(centre(1), centre(2)), IR::Value{0.0f}, IR::Value{}}));
    // Offset (1, -1) from immediates: texel (2, 1).
    const IR::Value offset = p(Opcode::CompositeConstructU32x2, {IR::Value{1U}, IR::Value{static_cast<u32>(-1)}});
    // With coordinates equal to those of slot 0, a different texel can come from the offset alone:
    // (1 + 1, 2 - 1) is (2, 1).
    p.StoreTexel(1, p(Opcode::ImageSampleExplicitLod, {IR::Value{0U}, p.Coords(centre(1), centre(2)), IR::Value{0.0f}, offset}));
    // Gradients on a one-level image: level 0, texel (3, 0).
    const IR::Value d = p.Coords(0.1f, 0.1f);
    // The same vector serves as both derivatives. A step of 0.1 across four texels is 0.4 of a
    // texel, below one texel per pixel, so the computed level is not above 0.
    p.StoreTexel(2, p(Opcode::ImageGradient, {IR::Value{0U}, p.Coords(centre(3), centre(0)), d, d, IR::Value{}, IR::Value{0.0f}}));
    p.Finish(GpuTest::DeviceProfile());
    const std::string text = GpuTest::DisassembleSpirv(p.words);
    // The sampled values would be the same if the offset had been added to the coordinates, so the
    // text is searched to prove that it became a constant image operand.
    EXPECT_NE(text.find("ConstOffset"), std::string::npos) << text;
    const std::vector<f32> out = RunSampled(p, 3);
    const std::vector<std::vector<f32>> want = {Texel(1, 2), Texel(2, 1), Texel(3, 0)};
    for (u32 i = 0; i < want.size(); ++i) {
        // Compares the four floats of each slot in the order in which the samples were stored.
        EXPECT_EQ(std::vector<f32>(out.begin() + i * 4, out.begin() + i * 4 + 4), want[i]) << "sample " << i;
    }
}

TEST_F(ImagesGpu, GathersTakeARunTimeOffsetWhichSamplesDrop) {
    ImageProgram p{FormatImage(Rgba32Float), true};
    // Stage info is filled in by hand in these tests, as the constructor does not derive it from
    // the instructions appended later.
    p.stage.info.has_image_gather = true;
    BufferResource input{};
    input.used_types = Type::U32;
    p.stage.info.buffers.push_back(input); // handle 1: the run-time offset's components
    // A run-time offset of (1, 0).
    const IR::Value runtime_offset =
        p(Opcode::CompositeConstructU32x2, {p(Opcode::LoadBufferU32, {IR::Value{1U}, IR::Value{0U}}),
                                            p(Opcode::LoadBufferU32, {IR::Value{1U}, IR::Value{1U}})});
    // Between texels (1, 1), (2, 1), (1, 2), (2, 2): component 2 of each.
    IR::TextureInstInfo info;
    // The component to gather travels in the instruction's flags, through the packed raw value,
    // and not as an operand.
    info.gather_comp.Assign(2);
    // Coordinate 0.5 is position 2.0 on a four-texel axis, the corner shared by texels 1 and 2.
    // The 2 by 2 footprint is therefore x 1 to 2 and y 1 to 2.
    p.StoreTexel(0, p(Opcode::ImageGather, {IR::Value{0U}, p.Coords(0.5f, 0.5f), IR::Value{}}, info.raw));
    // An offset of (1, 0) moves the footprint to x 2 to 3 with y unchanged, which adds 10 to each
    // gathered value.
    p.StoreTexel(1, p(Opcode::ImageGather, {IR::Value{0U}, p.Coords(0.5f, 0.5f), runtime_offset}, info.raw));
    // Capturing has to start before Finish, where the warning about the dropped offset is written,
    // and has to be ended before another capture can begin.
    testing::internal::CaptureStderr();
    // Position 0.375 is the middle of texel 1 on both axes. Were the offset applied, the result
    // would be texel (2, 1) instead of (1, 1).
    p.StoreTexel(2, p(Opcode::ImageSampleExplicitLod,
                      {IR::Value{0U}, p.Coords(0.375f, 0.375f), IR::Value{0.0f}, runtime_offset}));
    p.Finish(GpuTest::DeviceProfile());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Runtime offset provided to unsupported image sample instruction"), std::string::npos) << log;

    GpuTest::ComputeJob job;
    job.module = p.words;
    // Three slots of 16 bytes make 48. The input buffer holds the offset (1, 0), and because it
    // takes binding 1 the image and sampler sit one binding higher than in RunSampled.
    job.resources = {GpuTest::Resource::ZeroBuffer(0, 48),
                     GpuTest::Resource::Buffer(1, std::vector<u32>{1, 0}),
                     GpuTest::Resource::Image(2, GpuTest::ResourceKind::SampledImage, GpuTest::ImageFormat::Rgba32Float, 4,
                                              4, TestTexels()),
                     GpuTest::Resource::MakeSampler(3)};
    const std::vector<f32> out = GpuTest::RunCompute(job)[0].As<f32>();
    // Gather order: (i0, j1), (i1, j1), (i1, j0), (i0, j0), component 2 = 10x + y.
    EXPECT_EQ(std::vector<f32>(out.begin(), out.begin() + 4), (std::vector<f32>{12, 22, 21, 11}));
    EXPECT_EQ(std::vector<f32>(out.begin() + 4, out.begin() + 8), (std::vector<f32>{22, 32, 31, 21}));
    EXPECT_EQ(std::vector<f32>(out.begin() + 8, out.begin() + 12), Texel(1, 1)) << "the offset was dropped";
}

TEST_F(ImagesGpu, FetchesOfIntegerImagesAndSizeQueries) {
    ImageProgram p{FormatImage(R32Uint), false};
    const IR::Value coords = p(Opcode::CompositeConstructU32x2, {IR::Value{2U}, IR::Value{3U}});
    // The image is not marked as written, so this read is a fetch at an explicit level, here 0,
    // and needs no sampler.
    p.StoreTexel(0, p(Opcode::ImageRead, {IR::Value{0U}, coords, IR::Value{0U}, IR::Value{}}));
    // The last operand asks for the level count. With false the fourth component comes back as 0;
    // the level test below passes true and gets the count there.
    const IR::Value size = p(Opcode::ImageQueryDimensions, {IR::Value{0U}, IR::Value{0U}, IR::Value{false}});
    for (u32 c = 0; c < 4; ++c) {
        // Dwords 4 to 7 are the second slot. The size is an integer vector, so it is stored as U32
        // without a bit cast.
        p(Opcode::StoreBufferU32, {IR::Value{0U}, IR::Value{4 + c}, p(Opcode::CompositeExtractU32x4, {size, IR::Value{c}})});
    }
    p.Finish(GpuTest::DeviceProfile());
    std::vector<u32> texels(16);
    for (u32 i = 0; i < 16; ++i) {
        // The pattern uses the full width of 32 bits. A numeric conversion to float keeps about 24
        // of them and would round away the index in the low digits, so the comparison below tells
        // a bit copy from a conversion.
        texels[i] = 0xC0DE0000 + i;
    }
    std::vector<std::byte> bytes(64);
    std::memcpy(bytes.data(), texels.data(), 64);
    GpuTest::ComputeJob job;
    job.module = p.words;
    job.resources = {GpuTest::Resource::ZeroBuffer(0, 32),
                     GpuTest::Resource::Image(1, GpuTest::ResourceKind::SampledImage, GpuTest::ImageFormat::R32Uint, 4, 4,
                                              bytes)};
    const std::vector<u32> out = GpuTest::RunCompute(job)[0].As<u32>();
    EXPECT_EQ(out[0], 0xC0DE0000U + 3 * 4 + 2) << "the texel's bits, not a conversion";
    // Width and height are 4; the third component is 0 for a 2D image, and the fourth is 0 because
    // no level count was requested.
    EXPECT_EQ(std::vector<u32>(out.begin() + 4, out.begin() + 8), (std::vector<u32>{4, 4, 0, 0}));
}

// The device cannot read storage images without a format: a read image gets its guest format.
TEST_F(ImagesGpu, StorageImageReadModifyWrite) {
    const Profile profile = GpuTest::DeviceProfile();
    // The test is about choosing an explicit format, which matters only on a device without
    // format-less reads, so it stops here on any other device.
    ASSERT_FALSE(profile.supports_image_read_without_format);
    ImageProgram p{FormatImage(R32Uint, true), false};
    p.stage.info.has_storage_images = true;
    // These loops run while the program is built, not in the shader. They unroll into 16 read, add
    // and write sequences with constant coordinates, carried out one after another by the single
    // invocation.
    for (u32 y = 0; y < 4; ++y) {
        for (u32 x = 0; x < 4; ++x) {
            const IR::Value coords = p(Opcode::CompositeConstructU32x2, {IR::Value{x}, IR::Value{y}});
            const IR::Value texel = p(Opcode::ImageRead, {IR::Value{0U}, coords, IR::Value{}, IR::Value{}});
            // ImageRead returns the integer's bits dressed as a float. The addition has to be done
            // on the U32 view and the sum cast back, since a float operation would not add the
            // integers.
            const IR::Value bits = p(Opcode::BitCastU32F32, {p(Opcode::CompositeExtractF32x4, {texel, IR::Value{0U}})});
            // The addend counts x and y the other way round from the texel's own index, so a read
            // or write with swapped coordinates is noticed. Texel (1, 2) has index 9 and starts as
            // 9000; adding 1 * 4 + 2 = 6 gives 9006.
            const IR::Value updated = p(Opcode::BitCastF32U32, {p(Opcode::IAdd32, {bits, IR::Value{x * 4 + y}})});
            // ImageWrite takes four components, but a one-channel image keeps just the first; the
            // others are filled with the same value.
            const IR::Value color = p(Opcode::CompositeConstructF32x4, {updated, updated, updated, updated});
            p(Opcode::ImageWrite, {IR::Value{0U}, coords, IR::Value{}, IR::Value{}, color});
        }
    }
    p.Finish(profile);
    EXPECT_NE(GpuTest::DisassembleSpirv(p.words).find("R32ui"), std::string::npos);
    std::vector<u32> texels(16);
    for (u32 i = 0; i < 16; ++i) {
        texels[i] = 1000 * i;
    }
    std::vector<std::byte> bytes(64);
    std::memcpy(bytes.data(), texels.data(), 64);
    GpuTest::ComputeJob job;
    job.module = p.words;
    // The shader stores nothing in the buffer, yet ImageProgram declares one at binding 0, so the
    // job supplies it.
    job.resources = {GpuTest::Resource::ZeroBuffer(0, 16),
                     GpuTest::Resource::Image(1, GpuTest::ResourceKind::StorageImage, GpuTest::ImageFormat::R32Uint, 4, 4,
                                              bytes)};
    // Entry 1 is the storage image, read back after the run.
    const auto out = GpuTest::RunCompute(job)[1].As<u32>();
    for (u32 y = 0; y < 4; ++y) {
        for (u32 x = 0; x < 4; ++x) {
            EXPECT_EQ(out[y * 4 + x], 1000 * (y * 4 + x) + x * 4 + y) << x << "," << y;
        }
    }
}

// A depth compare gives 1 or 0 in component 0 and zeros in the others.
TEST_F(ImagesGpu, DepthComparesAreWidened) {
    constexpr u32 R32Float = 0x1C400000; // dword 1: Format32, Float
    ImageProgram p{FormatImage(R32Float), true};
    const auto centre = [](u32 v) { return (static_cast<f32>(v) + 0.5f) / 4.0f; };
    // The two references lie on either side of the sampled texel's 0.12: 0.1 < 0.12 passes and
    // gives 1, while 0.2 < 0.12 fails and gives 0.
    for (const f32 dref : {0.1f, 0.2f}) {
        // Chooses the output slot from the reference, 0 for 0.1 and 1 for 0.2, with a threshold
        // between them rather than a float equality.
        p.StoreTexel(dref < 0.15f ? 0 : 1,
                     p(Opcode::ImageSampleDrefExplicitLod, {IR::Value{0U}, p.Coords(centre(1), centre(2)), IR::Value{dref},
                                                            IR::Value{0.0f}, IR::Value{}}));
    }
    p.Finish(GpuTest::DeviceProfile());
    std::vector<f32> depths;
    for (u32 y = 0; y < 4; ++y) {
        for (u32 x = 0; x < 4; ++x) {
            depths.push_back(f32(10 * x + y) / 100.0f); // texel (1, 2): 0.12
        }
    }
    std::vector<std::byte> bytes(64);
    std::memcpy(bytes.data(), depths.data(), 64);
    GpuTest::ComputeJob job;
    job.module = p.words;
    auto sampler = GpuTest::Resource::MakeSampler(2);
    sampler.compare = GpuTest::Compare::Less; // reference < texel
    // The guest descriptor says 32-bit float, but the host image is a depth format, the kind that
    // comparison sampling is meant for.
    job.resources = {GpuTest::Resource::ZeroBuffer(0, 32),
                     GpuTest::Resource::Image(1, GpuTest::ResourceKind::SampledImage, GpuTest::ImageFormat::D32Float, 4, 4,
                                              bytes),
                     sampler};
    const std::vector<f32> out = GpuTest::RunCompute(job)[0].As<f32>();
    // The whole buffer is compared, so the zeros in components 1 to 3 of both slots are checked
    // along with the two results.
    EXPECT_EQ(out, (std::vector<f32>{1, 0, 0, 0, 0, 0, 0, 0}));
}

// Implicit levels need derivatives, so a fragment stage: coordinates of one texel of level 0 per
// pixel give level 0, and a bias of 1 moves to level 1 (level l texel (x, y) holds (l, x, y, 1)).
TEST_F(ImagesGpu, ImplicitSamplingWithBiasInAFragmentStage) {
    const Profile profile = GpuTest::DeviceProfile();
    Stage vertex{SwStage::Vertex, HwStage::Vertex};
    FullscreenVertex(vertex, 0.5f, 1.0f);
    // One vertex module serves both bias values; just the fragment module is rebuilt in the loop.
    const std::vector<u32> vs = vertex.Emit(profile);
    std::vector<f32> texels;
    // Levels are laid end to end, largest first, with widths 4, 2 and 1: 16 + 4 + 1 = 21 texels.
    // The first component names the level, so a sample from the wrong level is recognised
    // directly.
    for (u32 level = 0; level < 3; ++level) {
        const u32 w = 4U >> level;
        for (u32 y = 0; y < w; ++y) {
            for (u32 x = 0; x < w; ++x) {
                texels.insert(texels.end(), {f32(level), f32(x), f32(y), 1.0f});
            }
        }
    }
    for (const f32 bias : {0.0f, 1.0f}) {
        Stage fragment{SwStage::Fragment, HwStage::Fragment};
        // The shader reads x and y of the pixel position, so these two components are declared as
        // loaded.
        fragment.info.loads.Set(IR::Attribute::FragCoord, 0);
        fragment.info.loads.Set(IR::Attribute::FragCoord, 1);
        fragment.info.stores.Set(IR::Attribute::RenderTarget0, 0);
        // This stage has no buffers, so the image takes binding 0 and the sampler binding 1.
        fragment.info.images.push_back(FormatImage(Rgba32Float));
        fragment.info.samplers.push_back({});
        Builder b{fragment};
        b(Opcode::Prologue, {});
        const auto coord = [&](u32 c) {
            const IR::Value at = b(Opcode::GetAttribute, {IR::Value{IR::Attribute::FragCoord}, IR::Value{c}, IR::Value{0U}});
            // FragCoord lies at pixel centres, so pixel 3 gives 3.5 * 0.25 = 0.875, the middle of
            // texel 3. Neighbouring pixels differ by 0.25, exactly one texel of level 0, and the
            // base 2 logarithm of 1 is level 0.
            return b(Opcode::FPMul32, {at, IR::Value{0.25f}});
        };
        const IR::Value coords = b(Opcode::CompositeConstructF32x2, {coord(0), coord(1)});
        const IR::Value texel = b(Opcode::ImageSampleImplicitLod, {IR::Value{0U}, coords, IR::Value{bias}, IR::Value{}});
        for (u32 c = 0; c < 4; ++c) {
            b(Opcode::SetAttribute, {IR::Value{IR::Attribute::RenderTarget0},
                                     b(Opcode::CompositeExtractF32x4, {texel, IR::Value{c}}), IR::Value{c}});
        }
        b.Finish();
        const std::vector<u32> fs = fragment.Emit(profile);
        // ASSERT rather than EXPECT, so that an invalid module is never handed to the renderer.
        ASSERT_TRUE(GpuTest::IsValidSpirv(fs));
        GpuTest::RenderJob job;
        job.vertex_module = vs;
        job.fragment_module = fs;
        job.width = 4;
        job.height = 4;
        job.color_formats = {GpuTest::ImageFormat::Rgba32Float};
        std::vector<std::byte> bytes(texels.size() * 4);
        std::memcpy(bytes.data(), texels.data(), bytes.size());
        auto image = GpuTest::Resource::Image(0, GpuTest::ResourceKind::SampledImage, GpuTest::ImageFormat::Rgba32Float,
                                              4, 4, bytes);
        // Tells the harness that the bytes hold three levels; the image is created with its
        // largest extent alone.
        image.levels = 3;
        job.resources = {image, GpuTest::Resource::MakeSampler(1)};
        const auto result = GpuTest::Render(job);
        std::vector<f32> pixels(result.pixels.size() / 4);
        std::memcpy(pixels.data(), result.pixels.data(), result.pixels.size());
        const u32 level = bias == 0.0f ? 0 : 1;
        for (u32 y = 0; y < 4; ++y) {
            for (u32 x = 0; x < 4; ++x) {
                // Halving the extent per level turns a pixel position into x >> level. For pixel 3
                // at level 1, 0.875 * 2 = 1.75 falls in texel 1, which is 3 >> 1.
                const std::vector<f32> want{f32(level), f32(x >> level), f32(y >> level), 1.0f};
                EXPECT_EQ(std::vector<f32>(pixels.begin() + (y * 4 + x) * 4, pixels.begin() + (y * 4 + x) * 4 + 4), want)
                    << "bias " << bias << " pixel " << x << "," << y;
            }
        }
    }
}

// Texels of an R32 image of `levels` levels from `width` × `width` down: level l texel i holds
// base + 100 l + i.
std::vector<std::byte> LevelTexels(u32 width, u32 levels, u32 base) {
    // The levels follow each other, largest first. For a width of 8 the first level has indices 0
    // to 63, so steps of 100 keep the values of different levels apart.
    std::vector<u32> texels;
    for (u32 level = 0; level < levels; ++level) {
        // The shift reaches 0 once there are more levels than the width can be halved, and the
        // clamp keeps such levels one texel wide.
        const u32 w = std::max(1U, width >> level);
        for (u32 i = 0; i < w * w; ++i) {
            texels.push_back(base + 100 * level + i);
        }
    }
    std::vector<std::byte> bytes(texels.size() * 4);
    std::memcpy(bytes.data(), texels.data(), bytes.size());
    return bytes;
}

TEST_F(ImagesGpu, FetchesAtALevelAndTheLevelCount) {
    ImageProgram p{FormatImage(R32Uint), false};
    const auto fetch = [&](u32 x, u32 y, u32 level) {
        const IR::Value coords = p(Opcode::CompositeConstructU32x2, {IR::Value{x}, IR::Value{y}});
        return p(Opcode::ImageRead, {IR::Value{0U}, coords, IR::Value{level}, IR::Value{}});
    };
    // Level 1 of the 8 by 8 image is 4 texels wide, so (1, 1) has index 5 and holds 105. The next
    // fetch takes the first texel of level 2, which holds 200.
    p.StoreTexel(0, fetch(1, 1, 1));
    p.StoreTexel(1, fetch(0, 0, 2));
    // Asks for the size of level 1 together with the level count.
    const IR::Value size = p(Opcode::ImageQueryDimensions, {IR::Value{0U}, IR::Value{1U}, IR::Value{true}});
    for (u32 c = 0; c < 4; ++c) {
        p(Opcode::StoreBufferU32, {IR::Value{0U}, IR::Value{8 + c}, p(Opcode::CompositeExtractU32x4, {size, IR::Value{c}})});
    }
    p.Finish(GpuTest::DeviceProfile());
    GpuTest::ComputeJob job;
    job.module = p.words;
    // The bound image is 8 by 8, although the descriptor from FormatImage says 4 by 4. The 4 by 4
    // expected for level 1 therefore comes from the bound image: 8 >> 1.
    auto image = GpuTest::Resource::Image(1, GpuTest::ResourceKind::SampledImage, GpuTest::ImageFormat::R32Uint, 8, 8,
                                          LevelTexels(8, 3, 0));
    image.levels = 3;
    job.resources = {GpuTest::Resource::ZeroBuffer(0, 48), image};
    const std::vector<u32> out = GpuTest::RunCompute(job)[0].As<u32>();
    EXPECT_EQ(out[0], 100U + 1 * 4 + 1);
    EXPECT_EQ(out[4], 200U);
    EXPECT_EQ(std::vector<u32>(out.begin() + 8, out.end()), (std::vector<u32>{4, 4, 0, 3}));
}

// Guest levels 0 to 3 reach their own bindings through the switch; level 4, past the four
// declared, writes nothing anywhere.
TEST_F(ImagesGpu, LevelWriteFallbackWritesEachDeclaredLevelAndNothingPastThem) {
    const Profile profile = GpuTest::DeviceProfile();
    // The fallback is for devices that cannot write a storage image at a given level, so the test
    // has no subject on others.
    ASSERT_FALSE(profile.supports_image_load_store_lod);
    ImageResource resource = FormatImage(R32Uint, true);
    resource.sharp_fetch.immediates[3] |= (2U << 12) | (5U << 16); // levels 2 to 5: four bindings
    // Set before ImageProgram is built, because the constructor takes the resource and pushes it
    // into the stage info.
    resource.mip_fallback_mode = MipStorageFallbackMode::DynamicIndex;
    ImageProgram p{resource, false};
    p.stage.info.has_storage_images = true;
    BufferResource input{};
    input.used_types = Type::U32;
    p.stage.info.buffers.push_back(input);
    const IR::Value coords = p(Opcode::CompositeConstructU32x2, {IR::Value{0U}, IR::Value{0U}});
    for (u32 i = 0; i < 5; ++i) {
        // Levels come from a buffer so that they are unknown when the module is emitted and the
        // choice of binding has to happen in the shader.
        const IR::Value level = p(Opcode::LoadBufferU32, {IR::Value{1U}, IR::Value{i}});
        // Each write has its own value, 100 to 104, so the level it came from can be read off. The
        // value 104 must not turn up anywhere, since it belongs to the undeclared level 4.
        const IR::Value value = p(Opcode::BitCastF32U32, {IR::Value{100 + i}});
        p(Opcode::ImageWrite, {IR::Value{0U}, coords, level, IR::Value{},
                               p(Opcode::CompositeConstructF32x4, {value, value, value, value})});
    }
    // Keeps the messages of this emission out of the test output; their text is checked in the
    // validation test that follows.
    testing::internal::CaptureStderr();
    p.Finish(profile);
    testing::internal::GetCapturedStderr();
    const std::vector<u32> levels{0, 1, 2, 3, 4};
    // The old texels start at 7000, far from the written 100 to 104, so a stray write cannot pass
    // for an untouched texel.
    auto image = GpuTest::Resource::Image(2, GpuTest::ResourceKind::StorageImage, GpuTest::ImageFormat::R32Uint, 8, 8,
                                          LevelTexels(8, 4, 7000));
    image.levels = 4;
    // Each level is bound through a view of its own, to match the four bindings declared by the
    // level range.
    image.per_level_views = true;
    GpuTest::ComputeJob job;
    job.module = p.words;
    job.resources = {GpuTest::Resource::ZeroBuffer(0, 16), GpuTest::Resource::Buffer(1, levels), image};
    const std::vector<u32> out = GpuTest::RunCompute(job)[2].As<u32>();
    // The temporary Resource serves only to turn the bytes into words through As.
    std::vector<u32> want = GpuTest::Resource{.data = LevelTexels(8, 4, 7000)}.As<u32>();
    // Steps through the start of each level, at = 0, 64, 80 and 84 of 85 texels, and replaces its
    // texel (0, 0). Comparing the complete image then also shows that the write at level 4 changed
    // nothing.
    for (u32 level = 0, at = 0; level < 4; ++level) {
        want[at] = 100 + level;
        at += std::max(1U, 8U >> level) * std::max(1U, 8U >> level);
    }
    EXPECT_EQ(out, want);
}

// Writes at a level through per-level bindings: one case per declared level, nothing past them.
TEST(ImagesValidation, LevelWriteFallbackSwitchesOverTheDeclaredLevels) {
    ImageResource image = FormatImage(R32Uint, true);
    image.sharp_fetch.immediates[3] |= (2U << 12) | (5U << 16); // levels 2 to 5: four bindings
    image.mip_fallback_mode = MipStorageFallbackMode::DynamicIndex;
    ImageProgram p{image, false};
    p.stage.info.has_storage_images = true;
    BufferResource input{};
    input.used_types = Type::U32;
    p.stage.info.buffers.push_back(input);
    // A level loaded at run time, so the emitter cannot settle on one binding and has to produce
    // the switch.
    const IR::Value level = p(Opcode::LoadBufferU32, {IR::Value{1U}, IR::Value{0U}});
    const IR::Value coords = p(Opcode::CompositeConstructU32x2, {IR::Value{0U}, IR::Value{0U}});
    const IR::Value one = p(Opcode::BitCastF32U32, {IR::Value{1U}});
    p(Opcode::ImageWrite, {IR::Value{0U}, coords, level, IR::Value{}, p(Opcode::CompositeConstructF32x4, {one, one, one, one})});
    testing::internal::CaptureStderr();
    p.Finish(BareProfile());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Fallback for ImageWrite with LOD"), std::string::npos);
    // Looks at the module's structure without running it: there must be exactly one switch for the
    // one write.
    const auto switches = Only(Decode(p.words), {spv::Op::OpSwitch});
    ASSERT_EQ(switches.size(), 1U);
    // Selector, default, then (literal, label) for levels 0 to 3.
    EXPECT_EQ(switches[0].operands.size(), 2U + 2 * 4);
    // Each case indexes the image array with a constant.
    const u32 images = IdOf(p.words, "cs_img0");
    const Ids ids = FindIds(p.words);
    std::vector<u32> indexes;
    for (const Instruction& i : Only(Decode(p.words), {spv::Op::OpAccessChain})) {
        // An access chain's operands are result type, result id, base and then the indexes, so 2
        // is the array and 3 the element chosen.
        if (i.operands[2] == images) {
            indexes.push_back(i.operands[3]);
        }
    }
    // Four entries in ascending order, one per case; a further access to the array, for example
    // from the default branch, would make the list longer.
    EXPECT_EQ(indexes, (std::vector<u32>{ids.Constant(0), ids.Constant(1), ids.Constant(2), ids.Constant(3)}));
}

TEST(ImagesValidation, AmdExtensionForms) {
    ImageProgram p{FormatImage(R32Uint, true), false};
    p.stage.info.has_storage_images = true;
    const IR::Value coords = p(Opcode::CompositeConstructU32x2, {IR::Value{0U}, IR::Value{0U}});
    // A storage read at level 1, the form that the death test below shows to be fatal when the
    // profile lacks level support.
    p.StoreTexel(0, p(Opcode::ImageRead, {IR::Value{0U}, coords, IR::Value{1U}, IR::Value{}}));
    const IR::Value face = p(Opcode::CubeFaceIndex,
                             {p(Opcode::CompositeConstructF32x3, {IR::Value{1.0f}, IR::Value{0.0f}, IR::Value{0.0f}})});
    p(Opcode::StoreBufferF32, {IR::Value{0U}, IR::Value{4U}, face});
    Profile profile = BareProfile();
    // Switches on just the two features under test, on top of the bare profile that the death
    // tests use as it is.
    profile.supports_image_load_store_lod = profile.supports_native_cube_calc = true;
    p.Finish(profile);
    const std::string text = GpuTest::DisassembleSpirv(p.words);
    EXPECT_NE(text.find("CubeFaceIndexAMD"), std::string::npos);
    // Checks that the read is a storage read and not a fetch, and that its result is an unsigned
    // vector, as the R32 integer format requires.
    EXPECT_NE(text.find("OpImageRead %u32vec4_id"), std::string::npos);
}

TEST(ImagesDeathTest, FatalStopsWithoutHostSupport) {
    // In this style the child process runs the test binary again from the start instead of
    // continuing from a fork, which matters if earlier tests left threads behind.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The build function appends the offending instructions, what labels a failure, and message is
    // a pattern searched for in the child's stderr.
    struct Case {
        const char* what;
        std::function<void(ImageProgram&)> build;
        const char* message;
    };
    const Case cases[] = {
        {"storage read at a level",
         [](ImageProgram& p) {
             const IR::Value c = p(Opcode::CompositeConstructU32x2, {IR::Value{0U}, IR::Value{0U}});
             p.StoreTexel(0, p(Opcode::ImageRead, {IR::Value{0U}, c, IR::Value{1U}, IR::Value{}}));
         },
         "Unsupported ImageRead with Lod"},
        {"cube-face index",
         [](ImageProgram& p) {
             p(Opcode::CubeFaceIndex, {p(Opcode::CompositeConstructF32x3, {IR::Value{1.0f}, IR::Value{0.0f}, IR::Value{0.0f}})});
         },
         "SPIR-V Instruction"},
        {"level write without per-level bindings",
         [](ImageProgram& p) {
             const IR::Value c = p(Opcode::CompositeConstructU32x2, {IR::Value{0U}, IR::Value{0U}});
             const IR::Value v = p(Opcode::CompositeConstructF32x4, {IR::Value{0.0f}, IR::Value{0.0f}, IR::Value{0.0f}, IR::Value{0.0f}});
             // FormatImage sets no fallback mode for levels and the bare profile has no level
             // support, so a write at level 1 has no way to be emitted.
             p(Opcode::ImageWrite, {IR::Value{0U}, c, IR::Value{1U}, IR::Value{}, v});
         },
         "Assertion Failed!"},
    };
    for (const Case& c : cases) {
        // The program is built inside the lambda, so the whole sequence takes place in the child
        // process. Finish is expected to end that process and not return.
        const auto run = [&c] {
            ImageProgram p{FormatImage(R32Uint, true), false};
            p.stage.info.has_storage_images = true;
            c.build(p);
            (void)p.Finish(BareProfile());
        };
        // Both the exit code and the message have to match, so a crash, or a stop for a different
        // reason, does not count as a pass.
        EXPECT_EXIT(run(), testing::ExitedWithCode(23), c.message) << c.what;
    }
}

} // namespace
} // namespace images_gpu_test
} // namespace Shader::Backend::SPIRV
