// Raw buffer-format lowering: the lowered accesses run under the interpreter against values
// computed by hand from each format's definition.
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "interpreter.h"
#include "pass_check.h"
#include "program_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/tests/ir_test_util.h"

namespace Shader::IR {
namespace buffer_format_test {
namespace {

// Selectors are packed three bits each from bit 0. Codes 4 to 7 pick R, G, B and A, while 0 and 1
// give the constants zero and one, as the (R, G, 0, 1) row below uses them.
constexpr u32 Identity = 4 | (5 << 3) | (6 << 6) | (7 << 9);

// The buffer record of a V# with the given format and destination selectors.
BufferResource FormattedBuffer(u32 data_format, u32 num_format, u32 selectors = Identity) {
    BufferResource record{};
    // The last word packs the selectors in bits 0 to 11, the number format from bit 12 and the
    // data format from bit 15. With Identity, format 10 and number format 0 it is 0xFAC | 0x50000
    // = 0x50FAC. A number format above 7 would spill into the data format.
    record.sharp_fetch.immediates = {0, 0, 4096,
                                     selectors | (num_format << 12) | (data_format << 15)};
    record.sharp_fetch.load_mask = 0;
    record.used_types = Type::U8 | Type::U16 | Type::U32 | Type::F32;
    record.is_formatted = true;
    return record;
}

// Expected values are kept as bits so that float and integer formats share one array, and so that
// the comparison also tells -0.0 from 0.0.
u32 F(f32 value) {
    return std::bit_cast<u32>(value);
}

// Holds a program of one block. A test adds the buffer record and emits its instructions first,
// then calls Run once, since Run lowers the program in place.
struct Lowered {
    Test::ProgramFixture f;
    Block* block = nullptr;

    Lowered() {
        block = f.AddBlock();
    }

    // Finishes the program, lowers it, finishes it again because the pass has rewritten the block,
    // and then interprets the result.
    Interp::Result Run(std::vector<u8> bytes) {
        f.Finish();
        Optimization::LowerBufferFormatToRaw(f.program);
        f.Finish();
        Interp::Inputs inputs;
        // The buffer is 64 bytes in every test: shorter input is padded with zeros, so an empty
        // list means a zeroed buffer, and longer input would be cut off.
        bytes.resize(64);
        inputs.buffers = {bytes};
        return Interp::Run(f.program, inputs);
    }
};

// Loads element 1 (the second element) of the buffer and writes its four components.
void EmitLoad(Lowered& l, BufferInstInfo flags = {}) {
    IREmitter ir{*l.block};
    const Value texel = ir.LoadBufferFormat(ir.Imm32(0U), ir.Imm32(1U), flags);
    for (u32 i = 0; i < 4; ++i) {
        // The F32 wrapper only satisfies SetAttribute. Integer formats pass their raw bits through
        // it, so a uint texel of 200 is read back as 200 and not as 200.0.
        ir.SetAttribute(Attribute::Param0, F32{ir.CompositeExtract(texel, i)}, i);
    }
}

// Collects the four components that invocation 0 wrote to Param0. The map's at() throws if one was
// not written, so check the run's error before calling this.
std::array<u32, 4> Texel(const Interp::Result& result) {
    std::array<u32, 4> texel{};
    for (u32 i = 0; i < 4; ++i) {
        texel[i] = result.outputs.attributes.at({0, Attribute::Param0, i});
    }
    return texel;
}

TEST(BufferFormatLowering, LoadsMatchTheFormatDefinitions) {
    struct Row {
        const char* what;
        u32 data_format;
        u32 num_format;
        u32 selectors;
        std::vector<u8> element; // the bytes of element 1
        std::array<u32, 4> expected;
    };
    const f32 inf = std::numeric_limits<f32>::infinity();
    // Missing components follow the format under Identity: with one component alpha repeats red,
    // with two or three the rest read as zero. In the snorm-nz row a code c gives (2c + 1) / 255,
    // so 0 becomes 1/255 and 0xFF, which is -1, becomes -1/255. The 2_10_10_10 rows share the word
    // 0x400801FF: 0x1FF in the low ten bits, 0x200 in the next ten, 0, then 1 in the top two.
    const Row rows[] = {
        {"8_8_8_8 unorm", 10, 0, Identity, {0x00, 0x80, 0xFF, 0x33},
         {F(0.0f), F(128.0f / 255.0f), F(1.0f), F(0.2f)}},
        {"8_8_8_8 snorm, -128 clamps to -1", 10, 1, Identity, {0x7F, 0x80, 0x81, 0x00},
         {F(1.0f), F(-1.0f), F(-1.0f), F(0.0f)}},
        {"8_8_8_8 snorm-nz", 10, 6, Identity, {0x7F, 0x80, 0x00, 0xFF},
         {F(1.0f), F(-1.0f), F(1.0f / 255.0f), F(-1.0f / 255.0f)}},
        {"8_8_8_8 uscaled", 10, 2, Identity, {3, 0, 255, 1}, {F(3.0f), F(0.0f), F(255.0f), F(1.0f)}},
        {"8 float reads unsigned bytes; alpha takes red", 1, 7, Identity, {0xC8},
         {200, F(0.0f), F(0.0f), 200}},
        {"8_8 sint", 3, 5, Identity, {0xFF, 0x7F}, {0xFFFFFFFFU, 127, F(0.0f), F(0.0f)}},
        {"16 unorm", 2, 0, Identity, {0xFF, 0xFF}, {F(1.0f), F(0.0f), F(0.0f), F(1.0f)}},
        {"16_16 unorm with (R, G, 0, 1)", 5, 0, 4 | (5 << 3) | (0 << 6) | (1 << 9),
         {0xFF, 0xFF, 0x00, 0x00}, {F(1.0f), F(0.0f), F(0.0f), F(1.0f)}},
        {"16_16_16_16 half", 12, 7, Identity, {0x00, 0x3C, 0x00, 0xC0, 0x00, 0x38, 0x00, 0x7C},
         {F(1.0f), F(-2.0f), F(0.5f), F(inf)}},
        {"32 unorm is read as a fraction of 2^32", 4, 0, Identity, {0x00, 0x00, 0x00, 0x80},
         {F(0.5f), F(0.0f), F(0.0f), F(0.5f)}},
        {"32_32 float", 11, 7, Identity, {0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x20, 0xC1},
         {F(1.5f), F(-10.0f), F(0.0f), F(0.0f)}},
        // Fields x 1.0 (0x3C0), y 2.0 (0x400), z 0.5 (0x1C0): x and z exchanged.
        {"11_11_10 float reads as 10_11_11 with x and z exchanged", 7, 7, Identity,
         {0xC0, 0x03, 0x20, 0x70}, {F(0.5f), F(2.0f), F(1.0f), F(0.0f)}},
        {"10_11_11 float", 6, 7, Identity, {0xC0, 0x03, 0x20, 0x70},
         {F(1.0f), F(2.0f), F(0.5f), F(0.0f)}},
        // 511, -512, 0, alpha 1.
        {"2_10_10_10 snorm", 9, 1, Identity, {0xFF, 0x01, 0x08, 0x40},
         {F(1.0f), F(-1.0f), F(0.0f), F(1.0f)}},
        {"10_10_10_2 uint reverses the selectors", 8, 4, Identity, {0xFF, 0x01, 0x08, 0x40},
         {1, 0, 512, 511}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row needs its own program, because lowering is tied to the row's descriptor and
        // replaces the instructions.
        Lowered l;
        l.f.info.buffers.push_back(FormattedBuffer(row.data_format, row.num_format, row.selectors));
        EmitLoad(l);
        // The 0xEE filler makes a read from a wrong offset, or one that is too wide, show up in
        // the result.
        std::vector<u8> bytes(64, 0xEE);
        // Element 1 at the unit the data format implies: bytes, halfwords or dwords.
        const std::size_t unit = row.data_format == 1 ? 1 : (row.data_format <= 3 ? 2 : 4);
        // The offset is one unit, not one element. A 16_16_16_16 element is eight bytes long but
        // still starts at byte 4 here, while an 8_8 element starts at byte 2.
        std::copy(row.element.begin(), row.element.end(), bytes.begin() + unit);
        const Interp::Result result = l.Run(bytes);
        ASSERT_EQ(result.error, "") << Interp::DumpBlocks(l.f.program);
        const std::array<u32, 4> texel = Texel(result);
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(texel[i], row.expected[i])
                << "component " << i << ": " << std::bit_cast<f32>(texel[i]);
        }
        // Besides giving the right values, the pass must have replaced the formatted load itself.
        for (const Inst& inst : *l.block) {
            EXPECT_NE(inst.GetOpcode(), Opcode::LoadBufferFormatF32);
        }
    }
}

TEST(BufferFormatLowering, InstructionFormatOverridesTheDescriptor) {
    Lowered l;
    l.f.info.buffers.push_back(FormattedBuffer(10, 0));
    BufferInstInfo flags{};
    // The descriptor says 8_8_8_8 unorm and the instruction says 16 uint. The instruction's format
    // must also set the addressing unit: element 1 is then the halfword at byte 2, 0x1234, whereas
    // dword units would reach the zero padding at byte 4.
    flags.inst_data_fmt.Assign(AmdGpu::DataFormat::Format16);
    flags.inst_num_fmt.Assign(AmdGpu::NumberFormat::Uint);
    EmitLoad(l, flags);
    const Interp::Result result = l.Run({0, 0, 0x34, 0x12});
    ASSERT_EQ(result.error, "");
    // (R, G, B, R) for a one-component instruction format.
    EXPECT_EQ(Texel(result), (std::array<u32, 4>{0x1234, F(0.0f), F(0.0f), 0x1234}));
}

TEST(BufferFormatLowering, StoresReadBackEqual) {
    struct Row {
        const char* what;
        u32 data_format;
        u32 num_format;
        u32 selectors;
        std::array<f32, 4> value;
        std::vector<u8> stored; // element 0's bytes, when checked
    };
    // Names blue as the first selector and red as the third, so storing (1, 0, 0, 1) must put red
    // in the third byte: 0, 0, 255, 255.
    const u32 bgra = 6 | (5 << 3) | (4 << 6) | (7 << 9);
    // The values are ones their format holds exactly, so they can be compared without a tolerance.
    // For example 51/255 stores as 51, 1.5 as the half 0x3E00, and -1.0 in 16 snorm as -32767,
    // which is 0x8001 or the bytes 01 80.
    const Row rows[] = {
        {"8_8_8_8 unorm", 10, 0, Identity, {0.0f, 1.0f, 51.0f / 255.0f, 1.0f}, {0, 255, 51, 255}},
        {"8_8_8_8 with (B, G, R, A) swaps red and blue", 10, 0, bgra, {1.0f, 0.0f, 0.0f, 1.0f},
         {0, 0, 255, 255}},
        {"16_16 half", 5, 7, Identity, {1.5f, -2.0f, 0.0f, 0.0f}, {0x00, 0x3E, 0x00, 0xC0}},
        {"16 snorm", 2, 1, Identity, {-1.0f, 0.0f, 0.0f, -1.0f}, {0x01, 0x80}},
        {"32 unorm: 1.0 stores the largest value", 4, 0, Identity, {1.0f, 0.0f, 0.0f, 1.0f},
         {0xFF, 0xFF, 0xFF, 0xFF}},
        {"32_32_32_32 float", 14, 7, Identity, {1.0f, -2.0f, 3.5f, 0.25f}, {}},
        {"10_11_11 float", 6, 7, Identity, {1.0f, 2.0f, 0.5f, 0.0f}, {0xC0, 0x03, 0x20, 0x70}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Lowered l;
        l.f.info.buffers.push_back(FormattedBuffer(row.data_format, row.num_format, row.selectors));
        IREmitter ir{*l.block};
        const Value value = ir.CompositeConstruct(ir.Imm32(row.value[0]), ir.Imm32(row.value[1]),
                                                  ir.Imm32(row.value[2]), ir.Imm32(row.value[3]));
        // The store comes before the load of the same element in one block, so the load sees what
        // was just written and the test covers both directions.
        ir.StoreBufferFormat(ir.Imm32(0U), ir.Imm32(0U), value, {});
        const Value texel = ir.LoadBufferFormat(ir.Imm32(0U), ir.Imm32(0U), {});
        for (u32 i = 0; i < 4; ++i) {
            ir.SetAttribute(Attribute::Param0, F32{ir.CompositeExtract(texel, i)}, i);
        }
        const Interp::Result result = l.Run({});
        ASSERT_EQ(result.error, "") << Interp::DumpBlocks(l.f.program);
        if (!row.stored.empty()) {
            const std::vector<u8>& bytes = result.outputs.buffers.at(0);
            // Compares only as many bytes as the row lists; an empty list leaves the layout to the
            // round trip below.
            EXPECT_EQ(std::vector<u8>(bytes.begin(), bytes.begin() + row.stored.size()),
                      row.stored);
        }
        if (row.data_format == 4) {
            continue; // 2^32 - 1 reads back as the nearest float below 1.0... or 1.0: not exact
        }
        const std::array<u32, 4> texel_bits = Texel(result);
        // Only components that the format stores can come back. The count is 3 for 10_11_11, 2 for
        // 16_16, 1 for the single 16 and 4 for the remaining rows that get this far.
        const u32 components = row.data_format == 6 ? 3 : (row.data_format == 5 ? 2 : 4);
        const u32 used = row.data_format == 2 ? 1 : components;
        for (u32 i = 0; i < used; ++i) {
            EXPECT_EQ(std::bit_cast<f32>(texel_bits[i]), row.value[i]) << "component " << i;
        }
    }
}

TEST(BufferFormatLowering, NullAndUnsupportedFormats) {
    // A null descriptor: zeros on load, the store dropped.
    {
        Lowered l;
        l.f.info.buffers.push_back(FormattedBuffer(0, 0));
        IREmitter ir{*l.block};
        const F32 one = ir.Imm32(1.0f);
        // Storing 1.0 in every component means that a store which was not dropped would change
        // some of the 0x11 bytes checked below.
        ir.StoreBufferFormat(ir.Imm32(0U), ir.Imm32(0U), ir.CompositeConstruct(one, one, one, one),
                             {});
        EmitLoad(l);
        const Interp::Result result = l.Run(std::vector<u8>(64, 0x11));
        ASSERT_EQ(result.error, "");
        EXPECT_EQ(Texel(result), (std::array<u32, 4>{0, 0, 0, 0}));
        EXPECT_EQ(result.outputs.buffers.at(0), std::vector<u8>(64, 0x11));
    }
    // Building, lowering and running sit in one callable so that the fatal stop happens inside the
    // statement EXPECT_FATAL watches.
    const auto lower = [](u32 data_format, u32 num_format) {
        Lowered l;
        l.f.info.buffers.push_back(FormattedBuffer(data_format, num_format));
        EmitLoad(l);
        (void)l.Run({});
    };
    EXPECT_FATAL(lower(15, 0), "Unsupported buffer data format: 15");
    // Data format 4 is accepted with unorm in the tables above, but with number format 1, snorm,
    // it must stop on an assertion.
    EXPECT_FATAL(lower(4, 1), "Assertion Failed!");
}

} // namespace
} // namespace buffer_format_test
} // namespace Shader::IR
