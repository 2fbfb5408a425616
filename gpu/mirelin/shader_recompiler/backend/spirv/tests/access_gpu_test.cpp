// Buffer access of every width at offsets below the host's alignment, user data from packed
// push-block slots, constant reads from the flat buffer, and the stage prologue, epilogue and
// discard seen through renders on the software device, validation on.
#include <bit>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_support/device_profile.h"
#include "gpu_support/spirv_validate.h"
#include "gpu_support/vulkan_harness.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "test_util.h"

namespace Shader::Backend::SPIRV {
namespace access_gpu_test {
namespace {

using namespace Test;
using IR::Attribute;
using IR::Opcode;
using IR::Type;

// Copies the push block byte for byte in its host layout, which is the layout the shader's member
// and component indices assume.
std::vector<std::byte> PushBytes(const PushData& push) {
    std::vector<std::byte> bytes(sizeof(push));
    std::memcpy(bytes.data(), &push, sizeof(push));
    return bytes;
}

class AccessGpu : public GpuTest::VulkanTest {};

// Copies data between two buffers with each load and store pair and compares the whole output
// buffer with a copy made on the CPU, so a stray write outside the expected ranges fails the test
// as well.
TEST_F(AccessGpu, BufferAccessOfEveryWidthAtOffsets) {
    const Profile profile = GpuTest::DeviceProfile();
    // Without this flag DefineBufferProperties returns at once and the offsets pushed below would
    // have no effect, so the test would not exercise what it is meant for.
    ASSERT_TRUE(profile.needs_buffer_offsets) << "the device's alignment is above 4 bytes";
    Stage stage;
    stage.runtime.hw.cs.workgroup_size = {1, 1, 1};
    BufferResource input{};
    // All five types are set, so both buffers are declared with a view of every element width on
    // one binding.
    input.used_types = Type::U8 | Type::U16 | Type::U32 | Type::F32 | Type::U64;
    stage.info.buffers.push_back(input);
    BufferResource output = input;
    output.is_written = true;
    stage.info.buffers.push_back(output);
    Builder b{stage};
    b(Opcode::Prologue, {});
    struct Copy {
        Opcode load, store;
        u32 size;  // bytes per element
        u32 count; // elements per access
        u32 src, dst;
    };
    // src and dst count elements of size bytes, not bytes: the U32x4 row reads bytes 36 to 51 and
    // writes bytes 32 to 47, and the U64 row writes bytes 48 to 55. The destination ranges do not
    // overlap, so the order of the copies does not matter. Byte 1 and word 7 are left as gaps that
    // must keep their fill value.
    const Copy copies[] = {
        {Opcode::LoadBufferU8, Opcode::StoreBufferU8, 1, 1, 3, 0},
        {Opcode::LoadBufferU16, Opcode::StoreBufferU16, 2, 1, 2, 1},
        {Opcode::LoadBufferU32, Opcode::StoreBufferU32, 4, 1, 1, 1},
        {Opcode::LoadBufferU32x2, Opcode::StoreBufferU32x2, 4, 2, 2, 2},
        {Opcode::LoadBufferU32x3, Opcode::StoreBufferU32x3, 4, 3, 5, 4}, // word 7 stays untouched
        {Opcode::LoadBufferU32x4, Opcode::StoreBufferU32x4, 4, 4, 9, 8},
        {Opcode::LoadBufferU64, Opcode::StoreBufferU64, 8, 1, 3, 6},
        {Opcode::LoadBufferF32, Opcode::StoreBufferF32, 4, 1, 20, 14},
        {Opcode::LoadBufferF32x2, Opcode::StoreBufferF32x2, 4, 2, 21, 15},
        {Opcode::LoadBufferF32x3, Opcode::StoreBufferF32x3, 4, 3, 23, 17},
        {Opcode::LoadBufferF32x4, Opcode::StoreBufferF32x4, 4, 4, 26, 20},
    };
    for (const Copy& c : copies) {
        // The first operand is the index of the buffer in stage.info.buffers, so 0 is the input
        // and 1 the output. The second is the element index.
        const IR::Value value = b(c.load, {IR::Value{0U}, IR::Value{c.src}});
        b(c.store, {IR::Value{1U}, IR::Value{c.dst}, value});
    }
    b.Finish();
    const std::vector<u32> words = stage.Emit(profile);
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));

    // The data starts 8 bytes past each binding's 16- or 32-byte aligned start.
    constexpr u32 InBind = 16, OutBind = 32, Below = 8;
    std::vector<u8> in(256);
    for (u32 i = 0; i < in.size(); ++i) {
        // The factor 7 is odd, so the 256 bytes take 256 different values modulo 256. A read from
        // a wrong offset therefore cannot return the expected byte by chance.
        in[i] = static_cast<u8>(i * 7 + 1);
    }
    std::vector<u8> out(256, 0xEE);
    // The expectation starts as the untouched fill, so bytes that no copy reaches are checked too.
    std::vector<u8> want = out;
    for (const Copy& c : copies) {
        // Mirrors the shader's addressing on the CPU. The U16 row takes two bytes from in[16 + 8 +
        // 2 * 2] = in[28] and puts them at want[32 + 8 + 1 * 2] = want[42].
        std::memcpy(&want[OutBind + Below + c.dst * c.size], &in[InBind + Below + c.src * c.size], c.size * c.count);
    }
    GpuTest::Resource in_res = GpuTest::Resource::Buffer(0, in);
    // The descriptor itself starts at the aligned 16 bytes. The remaining 8 reach the shader
    // through the push block, as they would for a guest address below the host's alignment.
    in_res.bind_offset = InBind;
    GpuTest::Resource out_res = GpuTest::Resource::Buffer(1, out);
    out_res.bind_offset = OutBind;
    PushData push{};
    // The first argument is the number DefineBuffers put in definition.binding, here 0 and 1. An
    // offset of 8 divides evenly by every element width, giving index 1 for the U64 view and 2 for
    // the 32-bit ones.
    push.AddOffset(0, Below);
    push.AddOffset(1, Below);
    GpuTest::ComputeJob job;
    job.module = words;
    job.resources = {in_res, out_res};
    job.push_constants = PushBytes(push);
    const std::vector<u8> got = GpuTest::RunCompute(job)[1].As<u8>();
    EXPECT_EQ(got, want);
}

// Checks that user data registers are found in their packed push-block slots and that constant
// reads take their position in the flat buffer. Each source holds values that name their own
// index, so a wrong result shows which slot or dword was read.
TEST_F(AccessGpu, UserDataFromPackedSlotsAndFlatBufferReads) {
    Stage stage;
    stage.runtime.hw.cs.workgroup_size = {1, 1, 1};
    // Registers 0, 2, 5 and 7 are in use. They are packed without gaps in ascending order, so a
    // register's slot is the stage's first slot plus the number of used registers below it:
    // register 7 has three below it and gets slot 3 + 3 = 6.
    stage.info.ud_mask.mask = (1U << 0) | (1U << 2) | (1U << 5) | (1U << 7);
    stage.bindings.user_data = 3; // an earlier stage took slots 0 to 2
    BufferResource flat{};
    flat.buffer_type = BufferType::Flatbuf;
    flat.used_types = Type::U32;
    // The flat buffer goes first and so takes binding 0, leaving 1 for the output. The stores
    // below and the job's resource list depend on that order.
    stage.info.buffers.push_back(flat);
    BufferResource output{};
    output.used_types = Type::U32;
    output.is_written = true;
    stage.info.buffers.push_back(output);
    Builder b{stage};
    b(Opcode::Prologue, {});
    // Runs on through both loops: user data goes to output dwords 0 to 3 and the constant reads to
    // dwords 4 to 6.
    u32 slot = 0;
    for (const u32 reg : {0U, 2U, 5U, 7U}) {
        const IR::Value value = b(Opcode::GetUserData, {IR::Value{static_cast<IR::ScalarReg>(reg)}});
        b(Opcode::StoreBufferU32, {IR::Value{1U}, IR::Value{slot++}, value});
    }
    const IR::Value base = b(Opcode::GetUserData, {IR::Value{IR::ScalarReg::S0}});
    // A known flat position reads the flat buffer; an unknown one (0) reads dword 0 with the
    // direct-memory switch off.
    for (const u32 flat_dword : {5U, 17U, 0U}) {
        // All three reads have the same operand 3 and differ just in the flat position given apart
        // from the operands. The expected values 0xF005 and 0xF011 (dword 17) show that this
        // position decides what is read; following the operand would give 0xF003.
        const IR::Value value = b(Opcode::ReadConst, {base, IR::Value{3U}}, flat_dword);
        b(Opcode::StoreBufferU32, {IR::Value{1U}, IR::Value{slot++}, value});
    }
    b.Finish();
    const std::vector<u32> words = stage.Emit(GpuTest::DeviceProfile());
    ASSERT_TRUE(GpuTest::IsValidSpirv(words));
    const std::string text = GpuTest::DisassembleSpirv(words);
    // The debug name carries the register number, not the slot. Here both are 5, while the results
    // below tell registers and slots apart for the other three.
    EXPECT_NE(text.find("%ud_5 = OpLoad"), std::string::npos) << text;

    PushData push{};
    for (u32 i = 0; i < 16; ++i) {
        // The whole range is filled, not just slots 3 to 6, so reading a neighbouring slot gives a
        // recognisable wrong value instead of zero.
        push.ud_regs[i] = 0x100 + i;
    }
    std::vector<u32> flat_data(20);
    for (u32 i = 0; i < flat_data.size(); ++i) {
        flat_data[i] = 0xF000 + i;
    }
    GpuTest::ComputeJob job;
    job.module = words;
    job.resources = {GpuTest::Resource::Buffer(0, flat_data), GpuTest::Resource::ZeroBuffer(1, 64)};
    job.push_constants = PushBytes(push);
    const auto got = GpuTest::RunCompute(job)[1].As<u32>();
    // Registers 0, 2, 5, 7 sit in slots 3 to 6: register 5 is slot 5, member 5 component 1.
    EXPECT_EQ((std::vector<u32>(got.begin(), got.begin() + 7)),
              (std::vector<u32>{0x103, 0x104, 0x105, 0x106, 0xF005, 0xF011, 0xF000}));
}


// Renders with a fragment stage that demotes the left half of the target, then checks both colour
// and depth. The vertex stage gives its depth over [-1, 1], so one draw also covers the conversion
// to the host's [0, 1].
TEST_F(AccessGpu, DepthConversionAndDemoteWithAPhiAfterIt) {
    const Profile profile = GpuTest::DeviceProfile();
    Stage vertex{SwStage::Vertex, HwStage::Vertex};
    vertex.runtime.hw.vs.emulate_depth_negative_one_to_one = true;
    FullscreenVertex(vertex, 0.0f, 1.0f); // depth 0 of [-1, 1] is 0.5 on the host
    const std::vector<u32> vs = vertex.Emit(profile);
    ASSERT_TRUE(GpuTest::IsValidSpirv(vs));

    // Fragments left of x = 8 are demoted; the rest write a value chosen by a phi in the block
    // after the demotion.
    Stage fragment{SwStage::Fragment, HwStage::Fragment};
    // The stage is built by hand, so the attributes it reads and writes and its use of discard
    // have to be declared here for the emitter.
    fragment.info.loads.Set(Attribute::FragCoord, 0);
    fragment.info.stores.Set(Attribute::RenderTarget0, 0);
    fragment.info.has_discard = true;
    IR::Block* first = fragment.NewBlock();
    IR::Block* second = fragment.NewBlock();
    const auto at = [](IR::Block* block, Opcode op, std::initializer_list<IR::Value> args) {
        // Inserting before end() appends to the block, so instructions keep the order of the
        // calls. The blocks are filled directly because this shader needs two of them and a phi
        // between them.
        return IR::Value{&*block->PrependNewInst(block->end(), op, args)};
    };
    at(first, Opcode::Prologue, {});
    const IR::Value x = at(first, Opcode::GetAttribute, {IR::Value{Attribute::FragCoord}, IR::Value{0U}, IR::Value{0U}});
    // Pixel centres lie at half positions, so column 7 with x = 7.5 is demoted and column 8 with x
    // = 8.5 is kept.
    at(first, Opcode::DiscardCond, {at(first, Opcode::FPOrdLessThan32, {x, IR::Value{8.0f}})});
    // The phi names the first block as its predecessor. If the discard is emitted as a branch,
    // that block ends under a different SPIR-V label than it began with, and the phi must refer to
    // the last one or the module is invalid.
    IR::Inst* phi = Stage::Phi(second, Type::F32, {{first, IR::Value{0.75f}}});
    for (u32 c = 0; c < 4; ++c) {
        at(second, Opcode::SetAttribute, {IR::Value{Attribute::RenderTarget0}, IR::Value{phi}, IR::Value{c}});
    }
    at(second, Opcode::Epilogue, {});
    // The nodes give the structured order of the program: the two blocks one after the other, then
    // the return.
    fragment.Node(first);
    fragment.Node(second);
    fragment.Node(NodeType::Return);
    const std::vector<u32> fs = fragment.Emit(profile);
    ASSERT_TRUE(GpuTest::IsValidSpirv(fs));

    GpuTest::RenderJob job;
    job.vertex_module = vs;
    job.fragment_module = fs;
    job.color_formats = {GpuTest::ImageFormat::R32Float};
    // The clear value is one the shader never writes, so a demoted pixel cannot be mistaken for a
    // drawn one.
    job.clear_color = {-1.0f, 0, 0, 0};
    job.depth = true;
    // No scene size in the push block (0): fragment coordinates are the host's pixel centres.
    const GpuTest::RenderResult result = GpuTest::Render(job);
    std::vector<f32> pixels(result.pixels.size() / 4);
    std::memcpy(pixels.data(), result.pixels.data(), result.pixels.size());
    for (u32 y = 0; y < 16; ++y) {
        for (u32 px = 0; px < 16; ++px) {
            const f32 want = px < 8 ? -1.0f : 0.75f;
            EXPECT_EQ(pixels[y * 16 + px], want) << px << "," << y;
            // A demoted fragment must leave depth alone too, so the left half keeps 1.0, the value
            // depth has without a draw. The right half has (0 + 1) / 2 = 0.5.
            EXPECT_FLOAT_EQ(result.depth[y * 16 + px], px < 8 ? 1.0f : 0.5f) << px << "," << y;
        }
    }
}

// Vertex attributes of the fetch shader: a per-vertex float position at location 0 and a
// per-instance unsigned value at location 2, typed by their buffers' number formats (the
// validation layer checks them against the vertex formats); the value reaches the fragment stage.
TEST_F(AccessGpu, FetchShaderAttributesAreTypedByTheirBuffers) {
    const Profile profile = GpuTest::DeviceProfile();
    Stage vertex{SwStage::Vertex, HwStage::Vertex};
    Gcn::FetchShaderSnapshot snapshot;
    snapshot.info = &vertex.info;
    Gcn::FetchShaderData fetch;
    // Semantic 0 is read as Param0 and semantic 2 as Param2. instance_data decides whether the
    // input advances per vertex or per instance, which also shows in the names looked up further
    // down.
    fetch.attributes.push_back({.semantic = 0, .dest_vgpr = 4, .num_elements = 2, .sgpr_base = 104,
                                .dword_offset = 0, .instance_data = Gcn::VertexAttribute::None});
    fetch.attributes.push_back({.semantic = 2, .dest_vgpr = 6, .num_elements = 1, .sgpr_base = 104,
                                .dword_offset = 4, .instance_data = Gcn::VertexAttribute::Plain});
    snapshot.fetch = fetch;
    AmdGpu::Buffer position{}, value{};
    position.num_format.Assign(AmdGpu::NumberFormat::Float);
    position.data_format.Assign(AmdGpu::DataFormat::Format32_32);
    value.num_format.Assign(AmdGpu::NumberFormat::Uint);
    value.data_format.Assign(AmdGpu::DataFormat::Format32);
    // The sharps are listed in the order of fetch.attributes: the first types the position, the
    // second the instance value.
    snapshot.buffers = {position, value};
    std::vector<u32> vs;
    {
        // The snapshot is installed for the length of this block, so Emit is called inside it. vs
        // is declared outside because the module is needed afterwards.
        const Gcn::ScopedFetchShaderSnapshot installed{snapshot};
        Builder b{vertex};
        b(Opcode::Prologue, {});
        const auto get = [&](Attribute attribute, u32 c) {
            return b(Opcode::GetAttribute, {IR::Value{attribute}, IR::Value{c}, IR::Value{0U}});
        };
        b(Opcode::SetAttribute, {IR::Value{Attribute::Position0}, get(Attribute::Param0, 0), IR::Value{0U}});
        b(Opcode::SetAttribute, {IR::Value{Attribute::Position0}, get(Attribute::Param0, 1), IR::Value{1U}});
        // The position attribute supplies x and y; z and w are constants, with w = 1 so that the
        // corners are used as given.
        b(Opcode::SetAttribute, {IR::Value{Attribute::Position0}, IR::Value{0.5f}, IR::Value{2U}});
        b(Opcode::SetAttribute, {IR::Value{Attribute::Position0}, IR::Value{1.0f}, IR::Value{3U}});
        // GetAttribute yields its result as a float even for an unsigned input, so the integer
        // arrives as a bit pattern. The bit cast recovers the integer 7, and the conversion after
        // it makes 7.0. Converting without the cast would start from a tiny denormal.
        const IR::Value bits = b(Opcode::BitCastU32F32, {get(Attribute::Param2, 0)});
        const IR::Value converted = b(Opcode::ConvertF32U32, {bits});
        for (u32 c = 0; c < 4; ++c) {
            b(Opcode::SetAttribute, {IR::Value{Attribute::Param0}, converted, IR::Value{c}});
        }
        vertex.info.loads.Set(Attribute::Param0, 0);
        vertex.info.loads.Set(Attribute::Param2, 0);
        vertex.info.stores.Set(Attribute::Position0, 0);
        vertex.info.stores.Set(Attribute::Param0, 0);
        b.Finish();
        vs = vertex.Emit(profile);
    }
    ASSERT_TRUE(GpuTest::IsValidSpirv(vs));
    EXPECT_NE(IdOf(vs, "vs_in_attr0"), 0U);
    EXPECT_NE(IdOf(vs, "vs_instance_attr2"), 0U);

    Stage fragment{SwStage::Fragment, HwStage::Fragment};
    fragment.runtime.hw.fs.num_inputs = 1;
    // Flat takes the value from one vertex, so no interpolation rounding can disturb the exact
    // comparison at the end.
    fragment.info.fs_interpolation[0].primary = Qualifier::Flat;
    fragment.info.loads.Set(Attribute::Param0, 0);
    fragment.info.stores.Set(Attribute::RenderTarget0, 0);
    Builder f{fragment};
    f(Opcode::Prologue, {});
    const IR::Value in = f(Opcode::GetAttribute, {IR::Value{Attribute::Param0}, IR::Value{0U}, IR::Value{0U}});
    f(Opcode::SetAttribute, {IR::Value{Attribute::RenderTarget0}, in, IR::Value{0U}});
    f.Finish();
    const std::vector<u32> fs = fragment.Emit(profile);
    ASSERT_TRUE(GpuTest::IsValidSpirv(fs));

    GpuTest::RenderJob job;
    job.vertex_module = vs;
    job.fragment_module = fs;
    job.color_formats = {GpuTest::ImageFormat::R32Float};
    // The corners (-1, -1), (3, -1) and (-1, 3) form one triangle that covers the whole clip
    // square, so every pixel is drawn without a diagonal seam.
    const std::vector<f32> corners{-1, -1, 3, -1, -1, 3};
    // A stride of 8 holds two floats for each vertex. The second buffer has stride 4 and advances
    // per instance, so its single element serves the only instance drawn.
    GpuTest::VertexBuffer positions{GpuTest::Bytes(corners), 8, false, {{0, GpuTest::VertexFormat::Rg32Float, 0}}};
    GpuTest::VertexBuffer values{GpuTest::Bytes(std::vector<u32>{7}), 4, true, {{2, GpuTest::VertexFormat::R32Uint, 0}}};
    job.vertex_buffers = {positions, values};
    const GpuTest::RenderResult result = GpuTest::Render(job);
    std::vector<f32> pixels(result.pixels.size() / 4);
    std::memcpy(pixels.data(), result.pixels.data(), result.pixels.size());
    EXPECT_EQ(pixels, std::vector<f32>(16 * 16, 7.0f));
}

// One module is run with two push blocks: the scene size decides the scale of the fragment
// coordinates, and a size of 0 leaves them as the host gives them.
TEST_F(AccessGpu, FragmentCoordinatesOnTheGuestGridAndIntegerTargets) {
    const Profile profile = GpuTest::DeviceProfile();
    Stage vertex{SwStage::Vertex, HwStage::Vertex};
    FullscreenVertex(vertex, 0.5f, 1.0f);
    const std::vector<u32> vs = vertex.Emit(profile);

    // Target 0 (float): the guest's x; target 1 (uint): the float 2.5 bit-cast, not converted.
    Stage fragment{SwStage::Fragment, HwStage::Fragment};
    fragment.info.loads.Set(Attribute::FragCoord, 0);
    fragment.info.stores.Set(Attribute::RenderTarget0, 0);
    fragment.info.stores.Set(Attribute::RenderTarget1, 0);
    // The number format makes target 1 an unsigned output. Target 0 keeps the default and is
    // written as float.
    fragment.runtime.hw.fs.color_buffers[1].num_format = AmdGpu::NumberFormat::Uint;
    Builder b{fragment};
    b(Opcode::Prologue, {});
    const IR::Value x = b(Opcode::GetAttribute, {IR::Value{Attribute::FragCoord}, IR::Value{0U}, IR::Value{0U}});
    for (u32 c = 0; c < 4; ++c) {
        b(Opcode::SetAttribute, {IR::Value{Attribute::RenderTarget0}, x, IR::Value{c}});
        b(Opcode::SetAttribute, {IR::Value{Attribute::RenderTarget1}, IR::Value{2.5f}, IR::Value{c}});
    }
    b.Finish();
    const std::vector<u32> fs = fragment.Emit(profile);
    ASSERT_TRUE(GpuTest::IsValidSpirv(fs));

    // The third value is the factor expected between host and guest coordinates. At scale 0.5,
    // column 3 must read 3.5 * 0.5 = 1.75.
    for (const auto& [width, height, scale] : {std::tuple{3840U, 2160U, 0.5f}, {0U, 0U, 1.0f}}) {
        PushData push{};
        // Width sits in the low 16 bits and height in the high 16, so each has to stay below
        // 65536.
        push.scene_size = width | (height << 16);
        GpuTest::RenderJob job;
        job.vertex_module = vs;
        job.fragment_module = fs;
        job.color_formats = {GpuTest::ImageFormat::R32Float, GpuTest::ImageFormat::R32Uint};
        job.push_constants = PushBytes(push);
        const GpuTest::RenderResult result = GpuTest::Render(job);
        std::vector<f32> xs(256);
        std::memcpy(xs.data(), result.targets[0].data(), 1024);
        std::vector<u32> bits(256);
        std::memcpy(bits.data(), result.targets[1].data(), 1024);
        for (u32 px = 0; px < 16; ++px) {
            // The shader outputs x alone, which is the same in every row, so checking one row is
            // enough.
            EXPECT_FLOAT_EQ(xs[3 * 16 + px], (static_cast<f32>(px) + 0.5f) * scale) << px << " scene " << width;
        }
        // The result must be the bit pattern 0x40200000; a numeric conversion would have given a
        // small integer such as 2.
        EXPECT_EQ(bits[5 * 16 + 5], std::bit_cast<u32>(2.5f));
    }
}

// Positions in window coordinates with the viewport transform off, depth given over [-w, w]: the
// epilogue converts the depth first, then the position to clip space over the host viewport
// [0, 2W] x [0, 2H].
TEST_F(AccessGpu, ClipSpaceConversionAfterDepthConversion) {
    const Profile profile = GpuTest::DeviceProfile();
    // These have to equal the half sizes the epilogue divides by. Different limits here would move
    // the triangle's corners and with them the columns checked at the end.
    const f32 half_width = static_cast<f32>(std::min(profile.max_viewport_width / 2, 8192U));
    const f32 half_height = static_cast<f32>(std::min(profile.max_viewport_height / 2, 8192U));
    Stage vertex{SwStage::Vertex, HwStage::Vertex};
    vertex.runtime.hw.vs.emulate_depth_negative_one_to_one = true;
    vertex.runtime.hw.vs.clip_disable = true;
    vertex.info.stores.Set(Attribute::Position0, 0);
    Builder b{vertex};
    b(Opcode::Prologue, {});
    const IR::Value id = b(Opcode::GetAttributeU32, {IR::Value{Attribute::VertexId}, IR::Value{0U}});
    // Gives one vertex the chosen value and the other two the fallback. Vertex 0 is chosen in
    // neither call below, so it stays at (0, 0).
    const auto pick = [&](u32 vertex_id, f32 chosen, f32 other) {
        return b(Opcode::SelectF32,
                 {b(Opcode::IEqual32, {id, IR::Value{vertex_id}}), IR::Value{chosen}, IR::Value{other}});
    };
    // (0, 0), (W, 0), (0, 4H): x from the left edge to the middle, y beyond the top.
    const IR::Value x = pick(1, half_width, 0.0f);
    // In clip space the corners become (-1, -1), (0, -1) and (-1, 3), since 4H / H - 1 = 3. The
    // slanted edge runs from x = 0 at one border of the target to x = -0.5 at the other.
    const IR::Value y = pick(2, 4.0f * half_height, 0.0f);
    // Depth 0 with w = 1 lies in the middle of [-w, w], so the host must see 0.5.
    for (const auto& [value, comp] :
         {std::pair{x, 0U}, {y, 1U}, {IR::Value{0.0f}, 2U}, {IR::Value{1.0f}, 3U}}) {
        b(Opcode::SetAttribute, {IR::Value{Attribute::Position0}, value, IR::Value{comp}});
    }
    b.Finish();
    const std::vector<u32> vs = vertex.Emit(profile);
    ASSERT_TRUE(GpuTest::IsValidSpirv(vs));

    Stage fragment{SwStage::Fragment, HwStage::Fragment};
    fragment.info.stores.Set(Attribute::RenderTarget0, 0);
    Builder f{fragment};
    f(Opcode::Prologue, {});
    for (u32 c = 0; c < 4; ++c) {
        f(Opcode::SetAttribute, {IR::Value{Attribute::RenderTarget0}, IR::Value{1.0f}, IR::Value{c}});
    }
    f.Finish();
    const std::vector<u32> fs = fragment.Emit(profile);

    PushData push{};
    push.xscale = push.yscale = 1.0f;
    GpuTest::RenderJob job;
    job.vertex_module = vs;
    job.fragment_module = fs;
    job.color_formats = {GpuTest::ImageFormat::R32Float};
    job.depth = true;
    job.push_constants = PushBytes(push);
    const GpuTest::RenderResult result = GpuTest::Render(job);
    std::vector<f32> pixels(256);
    std::memcpy(pixels.data(), result.pixels.data(), 1024);
    for (u32 row = 0; row < 16; ++row) {
        for (u32 col = 0; col < 16; ++col) {
            // On a target 16 pixels wide, clip x = -0.5 is column 4 and x = 0 is column 8. Columns
            // 0 to 3 are covered in every row and columns from 8 on in none. Between them coverage
            // changes with the row, so those columns are not checked.
            if (col < 4) {
                EXPECT_EQ(pixels[row * 16 + col], 1.0f) << col << "," << row;
                EXPECT_FLOAT_EQ(result.depth[row * 16 + col], 0.5f) << col << "," << row;
            } else if (col >= 8) {
                EXPECT_EQ(pixels[row * 16 + col], 0.0f) << col << "," << row;
            }
        }
    }
}

} // namespace
} // namespace access_gpu_test
} // namespace Shader::Backend::SPIRV
