// Modules built with the builder, run on lavapipe and compared with CPU references.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_support/spirv_validate.h"
#include "gpu_support/vulkan_harness.h"
#include "spirv_builder/module.h"

namespace module_gpu_test {
namespace {

using GpuTest::Resource;
using Sirit::Id;
using Sirit::Module;

// An empty subclass gives these tests a suite name of their own on the shared Vulkan fixture.
class SpirvModuleGpu : public GpuTest::VulkanTest {};

// Invocations per workgroup along x. Tests that dispatch n / kLocalSize groups need n to be a
// multiple of it.
constexpr std::uint32_t kLocalSize = 8;

// The common frame of a compute module: types, gl_GlobalInvocationID.x and an open main.
struct ComputeModule {
    // Declared first because the members below are initialised from it, in declaration order. The
    // version word means SPIR-V 1.6.
    Module m{0x00010600};
    Id void_type = m.TypeVoid();
    Id boolean = m.TypeBool();
    Id u32 = m.TypeUInt(32);
    Id s32 = m.TypeSInt(32);
    Id f32 = m.TypeFloat(32);
    Id uvec3 = m.TypeVector(u32, 3);
    Id global_id_var;
    Id main;
    Id entry;
    Id gid;
    // From SPIR-V 1.4 on, an entry point must list every global variable it uses, not just inputs
    // and outputs. Buffers, images and push constants are therefore added here too, before Finish
    // reads the list.
    std::vector<Id> interfaces;

    // Leaves main open with its first block started, so a test can emit body instructions at once.
    // Types, variables and decorations can still be added, as the builder keeps them apart from
    // function code.
    ComputeModule() {
        m.AddCapability(spv::Capability::Shader);
        global_id_var = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Input, uvec3), spv::StorageClass::Input);
        m.Decorate(global_id_var, spv::Decoration::BuiltIn, spv::BuiltIn::GlobalInvocationId);
        interfaces.push_back(global_id_var);
        main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
        m.Name(main, "main");
        // Kept because a phi in a loop header has to name this block as a predecessor.
        entry = m.AddLabel();
        gid = m.OpCompositeExtract(u32, m.OpLoad(uvec3, global_id_var), {0});
    }

    // A StorageBuffer block variable at set 0 and the binding.
    Id Buffer(Id block, std::uint32_t binding) {
        // Member offsets and array strides are left to the caller, since they depend on the layout
        // under test.
        m.Decorate(block, spv::Decoration::Block);
        const Id var = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::StorageBuffer, block),
                                           spv::StorageClass::StorageBuffer);
        m.Decorate(var, spv::Decoration::DescriptorSet, {0});
        m.Decorate(var, spv::Decoration::Binding, {binding});
        interfaces.push_back(var);
        return var;
    }

    // Closes main and assembles the module. It must come last and run once, as it ends the open
    // block and function; deferred phis must already be patched by then.
    std::vector<std::uint32_t> Finish() {
        m.OpReturn();
        m.OpFunctionEnd();
        m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", interfaces);
        m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, {kLocalSize, 1, 1});
        return m.Assemble();
    }
};

// Straight-line float and integer arithmetic with GLSL.std.450 calls, reading a storage buffer
// whose array sits at member offset 16, writing an array of {float, uint} structures with a stride
// of 8, with parameters from a push-constant block.
TEST_F(SpirvModuleGpu, ArithmeticOverBufferBlocksAndPushConstantsMatchesTheCpu) {
    // Each invocation reads x = values[gid], computes a float and an integer result and stores
    // them in pairs[gid]. The CPU loop at the end repeats both formulas.
    ComputeModule c;
    Module& m = c.m;

    // layout(std430) buffer In { uint count; float values[]; } at offset 16.
    const Id in_values_type = m.TypeRuntimeArray(c.f32);
    // Decorating the array also ends its sharing, so a later runtime array of floats would get an
    // id of its own.
    m.Decorate(in_values_type, spv::Decoration::ArrayStride, {4});
    const Id in_block = m.Name(m.TypeStruct({c.u32, in_values_type}), "In");
    m.MemberDecorate(in_block, 0, spv::Decoration::Offset, {0});
    // Offset 16 leaves words 1 to 3 as padding, so values[i] is word 4 + i of the buffer.
    m.MemberDecorate(in_block, 1, spv::Decoration::Offset, {16});
    m.MemberName(in_block, 1, "values");
    const Id in_var = c.Buffer(in_block, 0);

    // buffer Out { Pair pairs[]; } with struct Pair { float f; uint u; }, stride 8.
    const Id pair = m.TypeStruct({c.f32, c.u32});
    m.MemberDecorate(pair, 0, spv::Decoration::Offset, {0});
    m.MemberDecorate(pair, 1, spv::Decoration::Offset, {4});
    const Id pairs = m.TypeRuntimeArray(pair);
    // Two 4-byte members give a stride of 8, so pairs[i] occupies output words 2 * i and 2 * i +
    // 1.
    m.Decorate(pairs, spv::Decoration::ArrayStride, {8});
    const Id out_block = m.TypeStruct({pairs});
    m.MemberDecorate(out_block, 0, spv::Decoration::Offset, {0});
    const Id out_var = c.Buffer(out_block, 1);

    // push_constant block { float scale; float bias; uint shift; uint mask; }
    const Id push_block = m.Name(m.TypeStruct({c.f32, c.f32, c.u32, c.u32}), "Push");
    m.Decorate(push_block, spv::Decoration::Block);
    for (std::uint32_t i = 0; i < 4; ++i) {
        // Gives offsets 0, 4, 8 and 12, matching the C++ struct Push below.
        m.MemberDecorate(push_block, i, spv::Decoration::Offset, {4 * i});
    }
    const Id push_var = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::PushConstant, push_block),
                                            spv::StorageClass::PushConstant);
    c.interfaces.push_back(push_var);

    // Loads one push-constant member. A struct index in an access chain must be a constant, and
    // repeated requests for the pointer type or the index return the same ids.
    const auto push_member = [&](Id type, std::uint32_t member) {
        const Id ptr = m.OpAccessChain(m.TypePointer(spv::StorageClass::PushConstant, type), push_var,
                                       {m.Constant(c.s32, static_cast<int>(member))});
        return m.OpLoad(type, ptr);
    };
    const Id scale = push_member(c.f32, 0);
    const Id bias = push_member(c.f32, 1);
    const Id shift = push_member(c.u32, 2);
    const Id mask = push_member(c.u32, 3);

    const Id f32_sb = m.TypePointer(spv::StorageClass::StorageBuffer, c.f32);
    const Id u32_sb = m.TypePointer(spv::StorageClass::StorageBuffer, c.u32);
    const Id x = m.OpLoad(c.f32, m.OpAccessChain(f32_sb, in_var, {m.Constant(c.s32, 1), c.gid}));
    // f = clamp(x * scale + bias, -4, 4) + sqrt(|x|)
    const Id scaled = m.OpFAdd(c.f32, m.OpFMul(c.f32, x, scale), bias);
    const Id clamped = m.OpFClamp(c.f32, scaled, m.Constant(c.f32, -4.0f), m.Constant(c.f32, 4.0f));
    const Id f = m.OpFAdd(c.f32, clamped, m.OpSqrt(c.f32, m.OpFAbs(c.f32, x)));
    // u = ((bits(x) >> shift) & mask) * 3 + gid, and umin with 1000 through GLSL
    const Id bits = m.OpBitcast(c.u32, x);
    // For element 14, x is 0.37f with bits 0x3EBD70A4. Shifted right by 19 that is 0x7D7, masked
    // with 0x3F it is 0x17 = 23, and u = 23 * 3 + 14 = 83.
    const Id field = m.OpBitwiseAnd(c.u32, m.OpShiftRightLogical(c.u32, bits, shift), mask);
    const Id u = m.OpUMin(c.u32, m.OpIAdd(c.u32, m.OpIMul(c.u32, field, m.Constant(c.u32, 3u)), c.gid),
                          m.Constant(c.u32, 1000u));
    m.OpStore(m.OpAccessChain(f32_sb, out_var, {m.Constant(c.s32, 0), c.gid, m.Constant(c.s32, 0)}), f);
    m.OpStore(m.OpAccessChain(u32_sb, out_var, {m.Constant(c.s32, 0), c.gid, m.Constant(c.s32, 1)}), u);
    const std::vector<std::uint32_t> words = c.Finish();
    // Checked before the run, so that a malformed module fails here and does not reach the driver.
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));

    constexpr std::uint32_t n = 4 * kLocalSize;
    std::vector<std::uint32_t> input(4 + n);
    std::vector<float> xs(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        // Runs from about -4.81 to 6.66, with 0 at i = 13. With scale 1.5 and bias -0.25 the ends
        // become about -7.5 and 9.7, so both limits of the clamp are reached.
        xs[i] = (static_cast<float>(i) - 13.0f) * 0.37f;
        std::memcpy(&input[4 + i], &xs[i], 4);
    }
    // Shift 19 and mask 0x3F pick bits 19 to 24 of x: the top four mantissa bits of a float and
    // the lowest two of its exponent.
    struct Push {
        float scale, bias;
        std::uint32_t shift, mask;
    } const push{1.5f, -0.25f, 19, 0x3F};
    GpuTest::ComputeJob job;
    job.module = words;
    job.groups = {n / kLocalSize, 1, 1};
    job.resources = {Resource::Buffer(0, input), Resource::ZeroBuffer(1, n * 8)};
    job.push_constants = GpuTest::Bytes(std::span<const Push>(&push, 1));
    const auto out = GpuTest::RunCompute(job)[1].As<std::uint32_t>();

    for (std::uint32_t i = 0; i < n; ++i) {
        const float x = xs[i];
        const float expected_f = std::clamp(x * push.scale + push.bias, -4.0f, 4.0f) + std::sqrt(std::fabs(x));
        std::uint32_t x_bits;
        std::memcpy(&x_bits, &x, 4);
        const std::uint32_t expected_u = std::min(((x_bits >> push.shift) & push.mask) * 3 + i, 1000u);
        float f;
        std::memcpy(&f, &out[2 * i], 4);
        // The float result may differ slightly, by an absolute amount below 1 and a relative one
        // above, because a device may round sqrt differently from the CPU. The integer result must
        // match exactly.
        EXPECT_NEAR(f, expected_f, 1e-5f * std::max(1.0f, std::fabs(expected_f))) << "element " << i;
        EXPECT_EQ(out[2 * i + 1], expected_u) << "element " << i;
    }
}

// The full 128-byte push-constant block in the layout every recompiled shader declares (floats,
// u32 vectors and scalars at member offsets up to 124) reaches the shader word for word.
TEST_F(SpirvModuleGpu, FullPushConstantBlockReachesTheShader) {
    // Every member is copied to the output word at its own offset, so the output must equal the
    // pushed words. Nothing depends on the invocation id: all invocations store the same values.
    ComputeModule c;
    Module& m = c.m;
    struct Member {
        bool is_float;
        std::uint32_t components;
        std::uint32_t offset;
    };
    // Four floats fill 16 bytes, six uvec4 reach 112, the uvec2 ends at 120 and two scalars end at
    // 128. That makes 32 words without gaps, which lets the output be compared as a whole.
    const Member members[] = {{true, 1, 0},   {true, 1, 4},   {true, 1, 8},   {true, 1, 12}, {false, 4, 16},
                              {false, 4, 32}, {false, 4, 48}, {false, 4, 64}, {false, 4, 80}, {false, 4, 96},
                              {false, 2, 112}, {false, 1, 120}, {false, 1, 124}};
    // Called once to build the struct and again for each load. De-duplication makes both calls
    // return the same id, which is needed for the access chain's pointer type to match the member.
    const auto member_type = [&](const Member& mb) {
        const Id scalar = mb.is_float ? c.f32 : c.u32;
        return mb.components == 1 ? scalar : m.TypeVector(scalar, mb.components);
    };
    std::vector<Id> member_types;
    for (const Member& mb : members) {
        member_types.push_back(member_type(mb));
    }
    const Id block = m.Name(m.TypeStruct(member_types), "AuxData");
    m.Decorate(block, spv::Decoration::Block);
    for (std::uint32_t i = 0; i < std::size(members); ++i) {
        m.MemberDecorate(block, i, spv::Decoration::Offset, {members[i].offset});
    }
    const Id push = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::PushConstant, block),
                                        spv::StorageClass::PushConstant);
    c.interfaces.push_back(push);
    const Id array = m.TypeRuntimeArray(c.u32);
    m.Decorate(array, spv::Decoration::ArrayStride, {4});
    const Id out_block = m.TypeStruct({array});
    m.MemberDecorate(out_block, 0, spv::Decoration::Offset, {0});
    const Id out_var = c.Buffer(out_block, 0);
    const Id u32_sb = m.TypePointer(spv::StorageClass::StorageBuffer, c.u32);

    // out[offset / 4 + component] = bits of the member's component
    for (std::uint32_t i = 0; i < std::size(members); ++i) {
        const Member& mb = members[i];
        const Id type = member_type(mb);
        const Id value = m.OpLoad(type, m.OpAccessChain(m.TypePointer(spv::StorageClass::PushConstant, type), push,
                                                        {m.Constant(c.s32, static_cast<int>(i))}));
        for (std::uint32_t k = 0; k < mb.components; ++k) {
            // Vectors are taken apart because the output array holds single words. A scalar is
            // used as it is, since extraction needs a composite.
            Id word = mb.components == 1 ? value : m.OpCompositeExtract(mb.is_float ? c.f32 : c.u32, value, {k});
            if (mb.is_float) {
                word = m.OpBitcast(c.u32, word);
            }
            // For the uvec2 at byte 112, k = 0 and 1 give words 28 and 29.
            m.OpStore(m.OpAccessChain(u32_sb, out_var, {m.Constant(c.s32, 0), m.Constant(c.u32, mb.offset / 4 + k)}),
                      word);
        }
    }
    const std::vector<std::uint32_t> words = c.Finish();
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));

    std::vector<std::uint32_t> push_words(32);
    for (std::uint32_t i = 0; i < 32; ++i) {
        // Adding 0x10001 changes both halves of the word each time, so a swapped or shifted word
        // is noticed. The first is 1.0f and the last 0x3F9F001F, ordinary floats whose bits
        // survive a load as float.
        push_words[i] = 0x3F800000u + i * 0x10001u;  // distinct words, floats among them
    }
    GpuTest::ComputeJob job;
    job.module = words;
    job.resources = {Resource::ZeroBuffer(0, 128)};
    job.push_constants = GpuTest::Bytes(push_words);
    EXPECT_EQ(GpuTest::RunCompute(job)[0].As<std::uint32_t>(), push_words);
}

// Image types, a separate sampler, explicit-LOD sampling with image operands, and storage-image
// reads and writes: out(p) = in(p) * 2 + round(texture(p).g * 255).
TEST_F(SpirvModuleGpu, SamplesAndWritesImages) {
    ComputeModule c;
    Module& m = c.m;
    m.AddCapability(spv::Capability::StorageImageExtendedFormats);
    const Id vec2 = m.TypeVector(c.f32, 2);
    const Id vec4 = m.TypeVector(c.f32, 4);
    const Id uvec4 = m.TypeVector(c.u32, 4);
    const Id ivec2 = m.TypeVector(c.s32, 2);
    // Images and samplers are opaque handles in UniformConstant storage, so unlike in Buffer there
    // is no Block to decorate.
    const auto uniform = [&](Id type, std::uint32_t binding) {
        const Id var = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::UniformConstant, type),
                                           spv::StorageClass::UniformConstant);
        m.Decorate(var, spv::Decoration::DescriptorSet, {0});
        m.Decorate(var, spv::Decoration::Binding, {binding});
        c.interfaces.push_back(var);
        return var;
    };
    // A sampled operand of 2 means use without a sampler, as OpImageRead and OpImageWrite need; 1,
    // in the next type, means use with one.
    const Id storage_type = m.TypeImage(c.u32, spv::Dim::Dim2D, 0, false, false, 2, spv::ImageFormat::R32ui);
    const Id texture_type = m.TypeImage(c.f32, spv::Dim::Dim2D, 0, false, false, 1, spv::ImageFormat::Unknown);
    const Id storage = uniform(storage_type, 0);
    const Id texture = uniform(texture_type, 1);
    const Id sampler = uniform(m.TypeSampler(), 2);

    constexpr std::uint32_t w = 8;
    constexpr std::uint32_t h = 8;
    const Id global = m.OpLoad(c.uvec3, c.global_id_var);
    const Id xy_u = m.OpVectorShuffle(m.TypeVector(c.u32, 2), global, global, {0, 1});
    const Id xy = m.OpBitcast(ivec2, xy_u);
    const Id half = m.ConstantComposite(vec2, {m.Constant(c.f32, 0.5f), m.Constant(c.f32, 0.5f)});
    const Id inv_size = m.ConstantComposite(vec2, {m.Constant(c.f32, 1.0f / w), m.Constant(c.f32, 1.0f / h)});
    // Adding half a pixel and dividing by the size hits the texel centre: x = 3 gives 3.5 / 8 =
    // 0.4375. At that point nearest and linear filtering return the same texel.
    const Id uv = m.OpFMul(vec2, m.OpFAdd(vec2, m.OpConvertUToF(vec2, xy_u), half), inv_size);
    // Image and sampler are separate variables and are combined only here. TypeSampler returns the
    // id already used to declare the variable.
    const Id sampled = m.OpSampledImage(m.TypeSampledImage(texture_type), m.OpLoad(texture_type, texture),
                                        m.OpLoad(m.TypeSampler(), sampler));
    // A compute shader has no implicit derivatives to choose a mip level from, so level 0 is given
    // explicitly.
    const Id texel = m.OpImageSampleExplicitLod(vec4, sampled, uv, spv::ImageOperandsMask::Lod,
                                                {m.Constant(c.f32, 0.0f)});
    // The 8-bit channel arrives as n / 255. Multiplying back may miss the integer by a little, so
    // it is rounded before the conversion, which truncates.
    const Id green_unorm = m.OpFMul(c.f32, m.OpCompositeExtract(c.f32, texel, {1}), m.Constant(c.f32, 255.0f));
    const Id green = m.OpConvertFToU(c.u32, m.OpRoundEven(c.f32, green_unorm));
    const Id image = m.OpLoad(storage_type, storage);
    const Id old = m.OpCompositeExtract(c.u32, m.OpImageRead(uvec4, image, xy), {0});
    const Id value = m.OpIAdd(c.u32, m.OpIMul(c.u32, old, m.Constant(c.u32, 2u)), green);
    // The image has one channel, so only the first of the four components is stored.
    m.OpImageWrite(image, xy, m.OpCompositeConstruct(uvec4, {value, value, value, value}));
    const std::vector<std::uint32_t> words = c.Finish();
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));

    std::vector<std::uint32_t> start(w * h);
    std::vector<std::uint8_t> texels(w * h * 4);
    for (std::uint32_t i = 0; i < w * h; ++i) {
        // Pixel i holds 3 * i and its green value is 255 - i, so pixel 10 must become 30 * 2 + 245
        // = 305. The other texture channels stay 0, so reading the wrong one shows.
        start[i] = i * 3;
        texels[i * 4 + 1] = static_cast<std::uint8_t>(255 - i);
    }
    GpuTest::ComputeJob job;
    job.module = words;
    // One group of 8 covers a row; the local size along y is 1, so h groups cover all rows.
    job.groups = {w / kLocalSize, h, 1};
    job.resources = {
        Resource::Image(0, GpuTest::ResourceKind::StorageImage, GpuTest::ImageFormat::R32Uint, w, h,
                        GpuTest::Bytes(start)),
        Resource::Image(1, GpuTest::ResourceKind::SampledImage, GpuTest::ImageFormat::Rgba8Unorm, w, h,
                        GpuTest::Bytes(texels)),
        Resource::MakeSampler(2),
    };
    const auto out = GpuTest::RunCompute(job)[0].As<std::uint32_t>();
    ASSERT_EQ(out.size(), w * h);
    for (std::uint32_t i = 0; i < w * h; ++i) {
        EXPECT_EQ(out[i], start[i] * 2 + (255 - i)) << "texel " << i;
    }
}

// PhysicalStorageBuffer64 addressing: a 64-bit address from the push constants becomes pointers to
// u32 (OpConvertUToPtr, Aligned access) that are read and written.
TEST_F(SpirvModuleGpu, ReadsAndWritesThroughDeviceAddresses) {
    ComputeModule c;
    Module& m = c.m;
    // Physical pointers need this addressing model together with the capability below, and the
    // 64-bit address arithmetic needs Int64.
    m.SetMemoryModel(spv::AddressingModel::PhysicalStorageBuffer64, spv::MemoryModel::GLSL450);
    m.AddCapability(spv::Capability::PhysicalStorageBufferAddresses);
    m.AddCapability(spv::Capability::Int64);
    m.AddExtension("SPV_KHR_physical_storage_buffer");
    const Id u64 = m.TypeUInt(64);
    const Id push_block = m.TypeStruct({u64});
    m.Decorate(push_block, spv::Decoration::Block);
    m.MemberDecorate(push_block, 0, spv::Decoration::Offset, {0});
    const Id push = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::PushConstant, push_block),
                                        spv::StorageClass::PushConstant);
    c.interfaces.push_back(push);
    const Id array = m.TypeRuntimeArray(c.u32);
    m.Decorate(array, spv::Decoration::ArrayStride, {4});
    const Id out_block = m.TypeStruct({array});
    m.MemberDecorate(out_block, 0, spv::Decoration::Offset, {0});
    const Id out_var = c.Buffer(out_block, 0);

    const Id base = m.OpLoad(u64, m.OpAccessChain(m.TypePointer(spv::StorageClass::PushConstant, u64), push,
                                                  {m.Constant(c.s32, 0)}));
    const Id physical_u32 = m.TypePointer(spv::StorageClass::PhysicalStorageBuffer, c.u32);
    // Integer arithmetic takes the place of an access chain: word 5 lies at base + 20. The offset
    // is a 64-bit constant so that both operands of the addition have the same type.
    const auto word_pointer = [&](std::uint64_t index) {
        return m.OpConvertUToPtr(physical_u32, m.OpIAdd(u64, base, m.Constant(u64, index * 4)));
    };
    Id sum = m.Constant(c.u32, 0u);
    for (std::uint64_t i = 0; i < 4; ++i) {
        // Accesses through PhysicalStorageBuffer pointers must state their alignment; 4 is that of
        // a u32.
        sum = m.OpIAdd(c.u32, sum, m.OpLoad(c.u32, word_pointer(i), spv::MemoryAccessMask::Aligned, {4}));
    }
    m.OpStore(m.OpAccessChain(m.TypePointer(spv::StorageClass::StorageBuffer, c.u32), out_var,
                              {m.Constant(c.s32, 0), m.Constant(c.s32, 0)}),
              sum);
    // Word 5 is not among the words summed, so invocations running side by side all read unchanged
    // inputs.
    m.OpStore(word_pointer(5), sum, spv::MemoryAccessMask::Aligned, {4});
    const std::vector<std::uint32_t> words = c.Finish();
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));

    GpuTest::Resource memory;
    memory.kind = GpuTest::ResourceKind::AddressBuffer;
    // 3 + 5 + 7 + 11 = 26. Word 4 is never written and must still be 0 afterwards, which shows
    // that the store went to word 5.
    memory.data = GpuTest::Bytes(std::vector<std::uint32_t>{3, 5, 7, 11, 0, 0});
    GpuTest::ComputeJob job;
    job.module = words;
    job.resources = {Resource::ZeroBuffer(0, 4), memory};
    // Room for one 64-bit address, which is known only once the buffer exists; the patch entry
    // below has the harness supply it.
    job.push_constants.resize(8);
    job.address_patches = {{1, 0, GpuTest::AddressPatch::kPushConstants, 0}};
    const std::vector<Resource> out = GpuTest::RunCompute(job);
    EXPECT_EQ(out[0].As<std::uint32_t>(), std::vector<std::uint32_t>{26});
    EXPECT_EQ(out[1].As<std::uint32_t>(), (std::vector<std::uint32_t>{3, 5, 7, 11, 0, 26}));
}

// One storage-buffer binding seen through several element types (u32, f32, u16, u8 views of the
// same memory, each a block of one runtime array), as the recompiler declares guest buffers.
TEST_F(SpirvModuleGpu, ViewsOfDifferentElementTypesShareOneBinding) {
    ComputeModule c;
    Module& m = c.m;
    // Int8 and Int16 permit integer types of that width; the two access capabilities permit them
    // in storage buffers.
    m.AddCapability(spv::Capability::Int8);
    m.AddCapability(spv::Capability::Int16);
    m.AddCapability(spv::Capability::StorageBuffer8BitAccess);
    m.AddCapability(spv::Capability::StorageBuffer16BitAccess);
    const Id u8 = m.TypeUInt(8);
    const Id u16 = m.TypeUInt(16);
    struct View {
        Id variable;
        Id element_pointer;
    };
    const auto view = [&](Id element, std::uint32_t stride) {
        // Each element type makes its own runtime array and therefore its own block, so decorating
        // one view does not touch the others.
        const Id array = m.TypeRuntimeArray(element);
        const Id block = m.TypeStruct({array});
        m.Decorate(array, spv::Decoration::ArrayStride, stride);
        m.Decorate(block, spv::Decoration::Block);
        m.MemberDecorate(block, 0, spv::Decoration::Offset, 0);
        m.MemberName(block, 0, "data");
        const Id variable = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::StorageBuffer, block),
                                                spv::StorageClass::StorageBuffer);
        // Every view gets the same set and binding: one descriptor backs four variables, which
        // Vulkan allows.
        m.Decorate(variable, spv::Decoration::DescriptorSet, 0);
        m.Decorate(variable, spv::Decoration::Binding, 0);
        c.interfaces.push_back(variable);
        return View{variable, m.TypePointer(spv::StorageClass::StorageBuffer, element)};
    };
    const View as_u32 = view(c.u32, 4);
    const View as_f32 = view(c.f32, 4);
    const View as_u16 = view(u16, 2);
    const View as_u8 = view(u8, 1);
    const Id zero = m.Constant(c.s32, 0);
    // The index counts elements of the view: index 6 in the u16 view is byte 12, index 8 in the u8
    // view is byte 8.
    const auto element = [&](const View& v, std::uint32_t index) {
        return m.OpAccessChain(v.element_pointer, v.variable, zero, m.Constant(c.u32, index));
    };
    // Each view works on its own words, so nothing depends on the order of accesses through
    // different views: f32 words 0 -> 1, byte 8, half-word 6, u32 words 4 -> 5.
    const Id doubled = m.OpFMul(c.f32, m.OpLoad(c.f32, element(as_f32, 0)), m.Constant(c.f32, 2.0f));
    m.OpStore(element(as_f32, 1), doubled);
    m.OpStore(element(as_u8, 8), m.Constant(u8, 0x7F));
    m.OpStore(element(as_u16, 6), m.Constant(u16, 0xBEEF));
    m.OpStore(element(as_u32, 5), m.OpIAdd(c.u32, m.OpLoad(c.u32, element(as_u32, 4)), m.Constant(c.u32, 1u)));
    const std::vector<std::uint32_t> words = c.Finish();
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));

    const float input = 1.25f;
    // The fill pattern makes bytes that should stay untouched recognisable.
    std::vector<std::uint32_t> memory(6, 0xAAAAAAAAu);
    std::memcpy(&memory[0], &input, 4);
    memory[4] = 41;
    GpuTest::ComputeJob job;
    job.module = words;
    job.resources = {Resource::Buffer(0, memory)};
    const auto out = GpuTest::RunCompute(job)[0].As<std::uint32_t>();
    float doubled_out;
    std::memcpy(&doubled_out, &out[1], 4);
    // 1.25 * 2 is exact in binary, so no tolerance is needed.
    EXPECT_EQ(doubled_out, 2.5f);
    // In little-endian order, byte 8 is the lowest byte of word 2 and half-word 6 the lower half
    // of word 3; the remaining bytes must keep the fill pattern.
    EXPECT_EQ(out[2], 0xAAAAAA7Fu);
    EXPECT_EQ(out[3], 0xAAAABEEFu);
    EXPECT_EQ(out[5], 42u);
}

// sum = Σ_{k<n} (k odd ? k·k : k): a loop whose header phis are filled in after the body is
// written, and a selection that merges through an ordinary phi.
TEST_F(SpirvModuleGpu, LoopWithLateFilledPhisAndASelectionMatchesTheCpu) {
    ComputeModule c;
    Module& m = c.m;
    const Id array = m.TypeRuntimeArray(c.u32);
    m.Decorate(array, spv::Decoration::ArrayStride, {4});
    const Id block = m.TypeStruct({array});
    m.MemberDecorate(block, 0, spv::Decoration::Offset, {0});
    const Id in_var = c.Buffer(block, 0);
    const Id out_var = c.Buffer(block, 1);  // the same block type, de-duplicated and decorated once
    const Id u32_sb = m.TypePointer(spv::StorageClass::StorageBuffer, c.u32);
    const Id zero = m.Constant(c.s32, 0);
    const Id count = m.OpLoad(c.u32, m.OpAccessChain(u32_sb, in_var, {zero, c.gid}));

    // All labels are created up front because branches and merge instructions refer to blocks that
    // are placed later.
    const Id header = m.OpLabel();
    const Id body = m.OpLabel();
    const Id odd = m.OpLabel();
    const Id even = m.OpLabel();
    const Id joined = m.OpLabel();
    const Id continue_block = m.OpLabel();
    const Id merge = m.OpLabel();
    m.OpBranch(header);

    m.AddLabel(header);
    // next_k and next_sum do not exist yet, so only the parents are given. Index 0 is the way in
    // from the entry block, index 1 the way back from continue_block.
    const Id k = m.DeferredOpPhi(c.u32, {c.entry, continue_block});
    const Id sum = m.DeferredOpPhi(c.u32, {c.entry, continue_block});
    const Id in_range = m.OpULessThan(c.boolean, k, count);
    // The merge instruction must stand directly before the branch that ends the header.
    m.OpLoopMerge(merge, continue_block);
    m.OpBranchConditional(in_range, body, merge);

    m.AddLabel(body);
    const Id is_odd = m.OpINotEqual(c.boolean, m.OpBitwiseAnd(c.u32, k, m.Constant(c.u32, 1u)), m.Constant(c.u32, 0u));
    m.OpSelectionMerge(joined);
    m.OpBranchConditional(is_odd, odd, even);
    m.AddLabel(odd);
    const Id square = m.OpIMul(c.u32, k, k);
    m.OpBranch(joined);
    // Nothing to compute for even k: the phi in joined takes k itself, which comes from the header
    // and is available here.
    m.AddLabel(even);
    m.OpBranch(joined);
    m.AddLabel(joined);
    const Id term = m.OpPhi(c.u32, {square, odd, k, even});
    const Id next_sum = m.OpIAdd(c.u32, sum, term);
    m.OpBranch(continue_block);

    m.AddLabel(continue_block);
    const Id next_k = m.OpIAdd(c.u32, k, m.Constant(c.u32, 1u));
    m.OpBranch(header);

    m.AddLabel(merge);
    // sum is the header phi, available here because the header dominates this block. When the loop
    // ends it holds the total; for a count of 0 that is the 0 from the entry block.
    m.OpStore(m.OpAccessChain(u32_sb, out_var, {zero, c.gid}), sum);

    // Rows follow the order in which the phis were created, k then sum; columns follow their
    // parents, start value then loop value.
    const Id values[2][2] = {{m.Constant(c.u32, 0u), next_k}, {m.Constant(c.u32, 0u), next_sum}};
    int phi = -1;
    m.PatchDeferredPhi([&](std::size_t index, Id parent) {
        // The callback is not told which phi it serves, but index 0 marks the start of the next
        // one. Since phi begins at -1, the first call moves it to row 0.
        if (index == 0) {
            ++phi;
        }
        return std::pair{values[phi][index], parent};
    });
    const std::vector<std::uint32_t> words = c.Finish();
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));

    constexpr std::uint32_t n = 2 * kLocalSize;
    std::vector<std::uint32_t> counts(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        counts[i] = i * 7 % 23;  // includes 0: the loop body never runs
    }
    GpuTest::ComputeJob job;
    job.module = words;
    job.groups = {n / kLocalSize, 1, 1};
    job.resources = {Resource::Buffer(0, counts), Resource::ZeroBuffer(1, n * 4)};
    const auto out = GpuTest::RunCompute(job)[1].As<std::uint32_t>();
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t expected = 0;
        for (std::uint32_t kk = 0; kk < counts[i]; ++kk) {
            // A count of 5 gives 0 + 1 + 2 + 9 + 4 = 16.
            expected += (kk & 1) ? kk * kk : kk;
        }
        EXPECT_EQ(out[i], expected) << "count " << counts[i];
    }
}

// A vertex/fragment pair: a strip covering the top-left quarter of the target, coloured from the
// fragment position and a push constant, over a known clear colour.
TEST_F(SpirvModuleGpu, GraphicsPairRendersTheExpectedImage) {
    constexpr std::uint32_t size = 16;
    // Each module is built in a scope of its own, since ids have a meaning only within the module
    // that made them.
    std::vector<std::uint32_t> vertex_words;
    {
        Module m{0x00010600};
        m.AddCapability(spv::Capability::Shader);
        const Id void_type = m.TypeVoid();
        const Id u32 = m.TypeUInt(32);
        const Id s32 = m.TypeSInt(32);
        const Id f32 = m.TypeFloat(32);
        const Id boolean = m.TypeBool();
        const Id vec4 = m.TypeVector(f32, 4);
        const Id vertex_index = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Input, s32),
                                                    spv::StorageClass::Input);
        m.Decorate(vertex_index, spv::Decoration::BuiltIn, spv::BuiltIn::VertexIndex);
        const Id position = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Output, vec4),
                                                spv::StorageClass::Output);
        m.Decorate(position, spv::Decoration::BuiltIn, spv::BuiltIn::Position);
        const Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
        m.AddLabel();
        // x = (i & 1) ? 0 : -1, y = (i & 2) ? 0 : -1
        const Id i = m.OpBitcast(u32, m.OpLoad(s32, vertex_index));
        const Id zero_u = m.Constant(u32, 0u);
        const Id zero_f = m.Constant(f32, 0.0f);
        const Id minus_one = m.Constant(f32, -1.0f);
        const Id x_set = m.OpINotEqual(boolean, m.OpBitwiseAnd(u32, i, m.Constant(u32, 1u)), zero_u);
        const Id y_set = m.OpINotEqual(boolean, m.OpBitwiseAnd(u32, i, m.Constant(u32, 2u)), zero_u);
        const Id x = m.OpSelect(f32, x_set, zero_f, minus_one);
        const Id y = m.OpSelect(f32, y_set, zero_f, minus_one);
        m.OpStore(position, m.OpCompositeConstruct(vec4, {x, y, zero_f, m.Constant(f32, 1.0f)}));
        m.OpReturn();
        m.OpFunctionEnd();
        m.AddEntryPoint(spv::ExecutionModel::Vertex, main, "main", {vertex_index, position});
        vertex_words = m.Assemble();
    }
    std::vector<std::uint32_t> fragment_words;
    {
        Module m{0x00010600};
        m.AddCapability(spv::Capability::Shader);
        const Id void_type = m.TypeVoid();
        const Id f32 = m.TypeFloat(32);
        const Id vec4 = m.TypeVector(f32, 4);
        const Id frag_coord = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Input, vec4),
                                                  spv::StorageClass::Input);
        m.Decorate(frag_coord, spv::Decoration::BuiltIn, spv::BuiltIn::FragCoord);
        const Id color = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::Output, vec4), spv::StorageClass::Output);
        m.Decorate(color, spv::Decoration::Location, {0});
        const Id push_block = m.TypeStruct({f32});
        m.Decorate(push_block, spv::Decoration::Block);
        m.MemberDecorate(push_block, 0, spv::Decoration::Offset, {0});
        const Id push = m.AddGlobalVariable(m.TypePointer(spv::StorageClass::PushConstant, push_block),
                                            spv::StorageClass::PushConstant);
        const Id main = m.OpFunction(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
        m.AddLabel();
        const Id coord = m.OpLoad(vec4, frag_coord);
        // FragCoord lies at pixel centres, so pixel (3, 5) gets r = 3.5 / 16 and g = 5.5 / 16.
        const Id inv_size = m.Constant(f32, 1.0f / size);
        const Id r = m.OpFMul(f32, m.OpCompositeExtract(f32, coord, {0}), inv_size);
        const Id g = m.OpFMul(f32, m.OpCompositeExtract(f32, coord, {1}), inv_size);
        const Id b = m.OpLoad(f32, m.OpAccessChain(m.TypePointer(spv::StorageClass::PushConstant, f32), push,
                                                   {m.Constant(m.TypeSInt(32), 0)}));
        m.OpStore(color, m.OpCompositeConstruct(vec4, {r, g, b, m.Constant(f32, 1.0f)}));
        m.OpReturn();
        m.OpFunctionEnd();
        m.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", {frag_coord, color, push});
        // Vulkan requires this mode for fragment shaders; it makes FragCoord.y count from the top.
        m.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
        fragment_words = m.Assemble();
    }
    ASSERT_TRUE(GpuTest::IsValidSpirv(vertex_words));
    ASSERT_TRUE(GpuTest::IsValidSpirv(fragment_words));

    GpuTest::RenderJob job;
    job.vertex_module = vertex_words;
    job.fragment_module = fragment_words;
    job.width = size;
    job.height = size;
    job.topology = GpuTest::Topology::TriangleStrip;
    job.vertex_count = 4;
    job.clear_color = {0.0f, 0.0f, 0.0f, 1.0f};
    const float blue = 0.5f;
    job.push_constants = GpuTest::Bytes(std::span<const float>(&blue, 1));
    const GpuTest::RenderResult result = GpuTest::Render(job);

    ASSERT_EQ(result.pixels.size(), size * size * 4);
    const auto unorm = [](float v) { return static_cast<int>(std::lround(v * 255.0f)); };
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            const std::byte* p = &result.pixels[(y * size + x) * 4];
            // Clip coordinate 0 falls on pixel edge 8 while pixel centres lie at .5, so no centre
            // sits on the outer border of the strip.
            const bool inside = x < size / 2 && y < size / 2;
            // Pixel (3, 5) expects 0.21875 * 255 rounded to 56 and 0.34375 * 255 rounded to 88.
            // Outside, the clear colour remains; alpha is 255 in both cases.
            const int expected[4] = {inside ? unorm((x + 0.5f) / size) : 0, inside ? unorm((y + 0.5f) / size) : 0,
                                     inside ? unorm(blue) : 0, 255};
            for (int ch = 0; ch < 4; ++ch) {
                // A blue of 0.5 is 127.5 in 8 bits and may become 127 or 128, hence the tolerance
                // of 1.
                EXPECT_NEAR(static_cast<int>(p[ch]), expected[ch], 1) << "pixel " << x << "," << y << " channel " << ch;
            }
        }
    }
}

} // namespace
} // namespace module_gpu_test
