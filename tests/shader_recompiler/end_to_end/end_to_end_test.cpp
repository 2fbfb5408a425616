// Whole GCN programs, assembled by LLVM's AMDGPU assembler, through the recompiler entry and
// the SPIR-V back end, run on the software device with validation on; every result is compared
// with values worked out here from the instructions' definitions.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assembled_cases.h"
#include "gcn_runner.h"
#include "gpu_support/device_profile.h"

namespace end_to_end_test {
namespace {

using namespace GcnRun;
using Shader::NumShaderUserData;

constexpr u64 IN = 0x10000;
constexpr u64 OUT = 0x20000;

// Each test builds a ComputeProgram with Program, adds scalar inputs after the two V#s at s[0:7],
// and reads the result through Output. Input and output words are laid out per invocation, so
// expected values can be worked out from the same index as the input.
class EndToEnd : public GpuTest::VulkanTest {
protected:
    // The program `name` with the input and output buffers' raw V#s at s[0:3] and s[4:7].
    ComputeProgram Program(const std::string& name, const std::vector<u32>& in, std::size_t out_words) {
        // ComputeProgram::code is a span and owns nothing, so the assembled object stays in the
        // fixture until the test ends. Holding it by unique_ptr keeps its address fixed when the
        // vector grows.
        programs.push_back(std::make_unique<GcnTest::AssembledCases>(name));
        ComputeProgram program;
        program.code = programs.back()->Code();
        // The order matters: Output reads index 1. The output starts as zeros, and extra buffers
        // have to be appended after these two.
        program.buffers = {GuestBuffer::Of(IN, in), GuestBuffer::Of(OUT, std::vector<u32>(out_words))};
        PutSharp(program.user_data, 0, RawBuffer(IN, static_cast<u32>(in.size() * 4)));
        PutSharp(program.user_data, 4, RawBuffer(OUT, static_cast<u32>(out_words * 4)));
        return program;
    }

    // Runs a full compile and dispatch. If the dispatch could not be prepared, the result has no
    // buffers and at(1) throws instead of reading out of range.
    std::vector<u32> Output(const ComputeProgram& program) {
        return runner.Run(program).buffers.at(1).As<u32>();
    }

    ComputeRunner runner{GpuTest::DeviceProfile()};
    std::vector<std::unique_ptr<GcnTest::AssembledCases>> programs;
};

// Values that sit on the edges of the integer operations.
const std::vector<u32> EdgeWords{0u, 1u, 2u, 31u, 32u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu,
                                 0xFFFFFFFEu, 0x12345678u, 0x0000001Bu, 0x0000001Cu, 0xF0F0F0F0u, 27u, 28u, 0x80000001u};

TEST_F(EndToEnd, IntegerCarriesBitFieldsAndScalarCarry) {
    constexpr u32 Lanes = 128; // two workgroups
    std::vector<u32> in(2 * Lanes);
    // With 16 edge words, a steps through the list while b's index is shifted by one on each pass,
    // so all 128 index pairs differ. For i = 17, a is EdgeWords[1] = 1 and b is EdgeWords[(1 + 51)
    // % 16] = EdgeWords[4] = 32.
    for (u32 i = 0; i < Lanes; ++i) {
        in[2 * i] = EdgeWords[i % EdgeWords.size()];
        in[2 * i + 1] = EdgeWords[(i / EdgeWords.size() + i * 3) % EdgeWords.size()];
    }
    ComputeProgram program = Program("int_ops", in, 10 * Lanes);
    program.groups = {2, 1, 1};
    program.user_data[8] = 0xFFFFFFFFu;
    program.user_data[9] = 2;
    program.user_data[10] = 5;
    const std::vector<u32> out = Output(program);

    for (u32 i = 0; i < Lanes; ++i) {
        const u32 a = in[2 * i];
        const u32 b = in[2 * i + 1];
        const u32 offset = b & 31;
        // The width is cut where the field would run past bit 31, so count stays between 1 and 5
        // and the shifts below are defined. For b = 28 the offset is 28 and count is 4.
        const u32 count = std::min(5u, 32u - offset);
        const u32 field = (a >> offset) & ((1u << count) - 1);
        const u32 sign_bit = 1u << (count - 1);
        // Sign extension by flipping the top bit of the field and subtracting it. With a =
        // 0xF0F0F0F0 and b = 28, field is 0xF and sign_bit is 8, so (15 ^ 8) - 8 gives 0xFFFFFFFF.
        const u32 field_signed = (field ^ sign_bit) - sign_bit;
        // The order is that of the ten words the program stores per invocation. The carry and the
        // high product are computed in 64 bits, since the 32-bit results would have lost them:
        // 0xFFFFFFFF + 2 has 1 in its upper half.
        const std::vector<u32> want{a + b,
                                    static_cast<u32>((u64{a} + b) >> 32),
                                    a - b,
                                    a < b ? 1u : 0u,
                                    field,
                                    field_signed,
                                    static_cast<u32>(std::popcount(a)),
                                    static_cast<u32>((u64{a} * b) >> 32),
                                    1u,  // 0xFFFFFFFF + 2
                                    6u}; // 5 + carry
        EXPECT_EQ(std::vector<u32>(out.begin() + 10 * i, out.begin() + 10 * i + 10), want)
            << "a=" << std::hex << a << " b=" << b;
    }
}

// Both zeros, infinities and NaN exercise the special rules. 2.5, -1.5 and the halves are rounding
// ties, and 3e9 is too large for a signed word but fits an unsigned one.
const std::vector<float> EdgeFloats{0.0f, -0.0f, 1.0f, -1.5f, 2.5f, 0.5f, -0.5f, 1e30f, -1e30f,
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::quiet_NaN(), 3e9f, -3e9f, 1.4999999f, 7.0f};

// Equal bits, or both NaN.
bool SameFloat(u32 got, float want) {
    const float value = std::bit_cast<float>(got);
    // Bits are compared because == would accept -0.0 for 0.0. A NaN passes with any payload.
    return std::isnan(want) ? std::isnan(value) : got == std::bit_cast<u32>(want);
}

// Truncates toward zero and saturates. NaN is handled first because it fails both range
// comparisons and would reach the cast, which is undefined for it. The upper limit rounds to 2^31
// as a float, so what passes it fits in an s32.
s32 ToI32(float x) {
    if (std::isnan(x)) {
        return 0;
    }
    return x >= 2147483647.0f ? std::numeric_limits<s32>::max()
           : x <= -2147483648.0f ? std::numeric_limits<s32>::min()
                                 : static_cast<s32>(x);
}

// Negative values and NaN become 0. The upper limit rounds to 2^32 as a float, so the cast sees
// only values below that.
u32 ToU32(float x) {
    if (std::isnan(x) || x <= 0.0f) {
        return 0;
    }
    return x >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<u32>(x);
}

TEST_F(EndToEnd, FloatLegacyRulesConversionsClassesAndCompares) {
    constexpr u32 Lanes = 256; // every pair of edge values
    // Lanes has to equal n * n: with a shorter list, i / n would run past its end. For i = 18, a
    // is EdgeFloats[2] = 1.0 and b is EdgeFloats[1] = -0.0.
    const u32 n = static_cast<u32>(EdgeFloats.size());
    std::vector<u32> in(2 * Lanes);
    for (u32 i = 0; i < Lanes; ++i) {
        in[2 * i] = std::bit_cast<u32>(EdgeFloats[i % n]);
        in[2 * i + 1] = std::bit_cast<u32>(EdgeFloats[i / n]);
    }
    ComputeProgram program = Program("float_ops", in, 10 * Lanes);
    program.groups = {Lanes / 64, 1, 1};
    program.user_data[8] = 0x3C; // negative infinity, normal, denormal and zero
    const std::vector<u32> out = Output(program);

    for (u32 i = 0; i < Lanes; ++i) {
        const float a = std::bit_cast<float>(in[2 * i]);
        const float b = std::bit_cast<float>(in[2 * i + 1]);
        const u32* got = &out[10 * i];
        SCOPED_TRACE(testing::Message() << "a=" << a << " b=" << b);
        // The legacy multiply gives +0.0 when either factor is zero, even against infinity or NaN,
        // where the IEEE product would be NaN.
        EXPECT_TRUE(SameFloat(got[0], a == 0.0f || b == 0.0f ? 0.0f : a * b)) << std::bit_cast<float>(got[0]);
        // The legacy maximum returns the second operand when either is NaN: (NaN, 1.0) gives 1.0,
        // but (1.0, NaN) gives NaN.
        EXPECT_TRUE(SameFloat(got[1], std::isnan(a) || std::isnan(b) ? b : std::fmax(a, b)))
            << std::bit_cast<float>(got[1]);
        // Unlike the maximum above, fmin returns the number when just one operand is NaN.
        EXPECT_TRUE(SameFloat(got[2], std::fmin(a, b))) << std::bit_cast<float>(got[2]);
        // The host's conversions leave NaN and out-of-range values undefined; only values the
        // destination holds are compared.
        if (std::fabs(a) < 2147483648.0f) {
            EXPECT_EQ(static_cast<s32>(got[3]), ToI32(a));
            // Ties round upward: 2.5 becomes 3 and -1.5 becomes -1, where rounding to even would
            // give 2 and -2.
            EXPECT_EQ(static_cast<s32>(got[5]), ToI32(std::floor(a + 0.5f)));
        }
        // Values between -1 and 0 truncate to 0 and so are in range. NaN fails both comparisons
        // and is skipped.
        if (a > -1.0f && a < 4294967296.0f) {
            EXPECT_EQ(got[4], ToU32(a));
        }
        EXPECT_TRUE(SameFloat(got[6], std::floor(a))) << std::bit_cast<float>(got[6]);
        // The mask in s8 selects negative classes, so the sign bit decides for everything but NaN,
        // and -0.0 counts as a match.
        EXPECT_EQ(got[7], !std::isnan(a) && std::signbit(a) ? 1u : 0u);
        // Bit 0 holds a < b and bit 1 holds "not a >= b". Ordered operands give 0 or 3, while a
        // NaN gives 2, which tells the two compares apart.
        EXPECT_EQ(got[8], (a < b ? 1u : 0u) + (!(a >= b) ? 2u : 0u));
        // The sum must be rounded before b is taken away: a = 1 with b = 1e30 gives 0, not 1. With
        // b infinite the result is NaN, which the clamp turns into 0.
        const float sum = (a + b) - b;
        EXPECT_TRUE(SameFloat(got[9], std::isnan(sum) ? 0.0f : std::clamp(sum, 0.0f, 1.0f)))
            << std::bit_cast<float>(got[9]);
    }
}

TEST_F(EndToEnd, ExecNarrowingBranchesMaskCountsAndLaneReads) {
    constexpr u32 Lanes = 128;
    std::vector<u32> in(Lanes);
    for (u32 i = 0; i < Lanes; ++i) {
        // Spreads the values over 0 to 99 so that each path has lanes: the first three are 11
        // (below 25), 48 (neither) and 85 (above 60).
        in[i] = (i * 37 + 11) % 100;
    }
    ComputeProgram program = Program("exec_mask", in, 4 * Lanes);
    program.groups = {2, 1, 1};
    program.user_data[8] = 60; // v_cmpx: a > 60
    program.user_data[9] = 25; // branch: a < 25
    const std::vector<u32> out = Output(program);

    for (u32 wave = 0; wave < Lanes / 64; ++wave) {
        // Counted per group of 64, since the mask count covers a single wave and not the whole
        // dispatch.
        u32 above = 0;
        for (u32 l = 0; l < 64; ++l) {
            above += in[wave * 64 + l] > 60 ? 1 : 0;
        }
        for (u32 l = 0; l < 64; ++l) {
            const u32 i = wave * 64 + l;
            const u32 a = in[i];
            // An input of 11 gives {0, 21, ...} and 85 gives {1, 0, ...}. The last word is lane 37
            // of the invocation's own wave: 80 in the first and 48 in the second, so a read from
            // the wrong wave shows.
            const std::vector<u32> want{a > 60 ? 1u : 0u, a < 25 ? a + 10 : 0u, above, in[wave * 64 + 37]};
            EXPECT_EQ(std::vector<u32>(out.begin() + 4 * i, out.begin() + 4 * i + 4), want) << "invocation " << i;
        }
    }
}

TEST_F(EndToEnd, SharedMemoryExchangeAndAtomicCounter) {
    std::vector<u32> in(64);
    for (u32 l = 0; l < 64; ++l) {
        in[l] = 0xA000 + l * l;
    }
    ComputeProgram program = Program("lds", in, 4 * 64);
    program.shared_memory_size = 1024;
    const std::vector<u32> out = Output(program);
    for (u32 l = 0; l < 64; ++l) {
        // Own value, next neighbour's value (63 wraps to 0), the counter's total of 64, and the
        // partner's value in a pair. Invocation 5 expects in[6] and in[4] for the two exchanges.
        const std::vector<u32> want{in[l], in[(l + 1) & 63], 64u, in[l ^ 1]};
        EXPECT_EQ(std::vector<u32>(out.begin() + 4 * l, out.begin() + 4 * l + 4), want) << "invocation " << l;
    }
}

TEST_F(EndToEnd, BufferAtomicsCountBinsAndReturnEveryOldValueOnce) {
    constexpr u32 Lanes = 256;
    std::vector<u32> in(Lanes);
    for (u32 i = 0; i < Lanes; ++i) {
        // The product wraps at 32 bits, which scatters the values. The low three bits pick the
        // bin: i = 1 gives 20737779, bin 3.
        in[i] = (i * 2654435761u) >> 7;
    }
    ComputeProgram program = Program("atomics", in, 16 + Lanes);
    program.groups = {Lanes / 64, 1, 1};
    const std::vector<u32> out = Output(program);

    std::vector<std::vector<u32>> seen(8);
    for (u32 i = 0; i < Lanes; ++i) {
        // Words 0 to 7 of the output are the bins, word 8 is the maximum, and the old value
        // returned to invocation i is at 16 + i.
        seen[in[i] & 7].push_back(out[16 + i]);
    }
    for (u32 bin = 0; bin < 8; ++bin) {
        EXPECT_EQ(out[bin], seen[bin].size()) << "bin " << bin;
        // Invocations reach a bin in no fixed order, so the old values are sorted first. A bin hit
        // three times must have returned 0, 1 and 2, and a lost or doubled increment would leave a
        // gap or a repeat.
        std::ranges::sort(seen[bin]);
        for (u32 k = 0; k < seen[bin].size(); ++k) {
            EXPECT_EQ(seen[bin][k], k) << "bin " << bin;
        }
    }
    EXPECT_EQ(out[8], *std::ranges::max_element(in));
}

TEST_F(EndToEnd, FormattedLoadOfUnormBytesFromAnUnalignedBase) {
    constexpr u32 Lanes = 64;
    constexpr u64 Texels = 0x30004; // 4 bytes past a 16-byte boundary
    std::vector<u8> bytes(4 * Lanes);
    for (u32 k = 0; k < bytes.size(); ++k) {
        bytes[k] = static_cast<u8>(k * 29 + 3);
    }
    // The first texel holds both ends of the range, which must load as exactly 0.0 and 1.0.
    bytes[0] = 0;
    bytes[1] = 255;
    ComputeProgram program = Program("format_load", {0}, 4 * Lanes);
    // Appended as index 2, so the output stays at index 1. Its V# goes to s[8:11], behind the two
    // raw ones.
    program.buffers.push_back(GuestBuffer::Of(Texels, bytes));
    PutSharp(program.user_data, 8,
             TypedBuffer(Texels, 4, Lanes, AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm));
    const std::vector<u32> out = Output(program);
    for (u32 k = 0; k < bytes.size(); ++k) {
        EXPECT_EQ(std::bit_cast<float>(out[k]), static_cast<float>(bytes[k]) / 255.0f) << "byte " << k;
    }
}

TEST_F(EndToEnd, ImageLoadAndStore) {
    programs.push_back(std::make_unique<GcnTest::AssembledCases>("image_copy"));
    ComputeProgram program;
    program.code = programs.back()->Code();
    GuestImage source{8, 8, std::vector<u32>(64)};
    for (u32 k = 0; k < 64; ++k) {
        // Wraps from the second texel on: texel 0 is 0xFFFFFF00 and texel 1 is 0xF00.
        source.texels[k] = 0x1000 * k + 0xFFFFFF00u;
    }
    // The fill value matches no expected texel, so a texel the program fails to write is caught.
    const GuestImage target{8, 8, std::vector<u32>(64, 0xDEAD)};
    program.images = {source, target};
    PutImage(program.user_data, 0, UintImage(source));
    PutImage(program.user_data, 8, UintImage(target));
    const ComputeResult result = runner.Run(program);
    ASSERT_EQ(result.images.size(), 2u);
    for (u32 y = 0; y < 8; ++y) {
        for (u32 x = 0; x < 8; ++x) {
            // The program mirrors each row and adds one: (0, 0) takes source texel 7, 0x6F00, and
            // becomes 0x6F01.
            EXPECT_EQ(result.images[1].texels[y * 8 + x], source.texels[y * 8 + (7 - x)] + 1) << x << "," << y;
        }
    }
}

TEST_F(EndToEnd, VertexAndFragmentExportsWithInterpolation) {
    // The stages hold spans over this code, so both objects must live until Render returns.
    const GcnTest::AssembledCases vs_code{"fullscreen_vs"};
    const GcnTest::AssembledCases fs_code{"interp_fs"};
    GraphicsStage vertex{vs_code.Code(), {}, {Shader::SwStage::Vertex, Shader::HwStage::Vertex}};
    vertex.runtime_info.hw.vs.num_outputs = 1;
    GraphicsStage fragment{fs_code.Code(), {}, {Shader::SwStage::Fragment, Shader::HwStage::Fragment}};
    auto& fs = fragment.runtime_info.hw.fs;
    fs.addr_flags.persp_center_ena.Assign(1);
    fs.addr_flags.pos_x_float_ena.Assign(1);
    fs.addr_flags.pos_y_float_ena.Assign(1);
    // Copied after the three assignments so that both sets of flags agree.
    fs.en_flags = fs.addr_flags;
    fs.num_inputs = 1;
    // Fragment input 0 reads parameter 0, the single output the vertex stage declares.
    fs.inputs[0] = {.param_index = 0, .is_default = false, .is_flat = false, .default_value = 0};
    // Format, export and target are all 32-bit float in four components, so no precision is lost
    // before the comparisons.
    fs.color_buffers[0].data_format = AmdGpu::DataFormat::Format32_32_32_32;
    fs.color_buffers[0].num_format = AmdGpu::NumberFormat::Float;
    fs.color_buffers[0].export_format = AmdGpu::ShaderExportFormat::ABGR_32;
    fs.color_buffers[0].swizzle = {AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                                   AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Alpha};
    const GpuTest::RenderResult result =
        Render(GpuTest::DeviceProfile(), vertex, fragment, GpuTest::ImageFormat::Rgba32Float);

    std::vector<float> pixels(result.pixels.size() / 4);
    std::memcpy(pixels.data(), result.pixels.data(), result.pixels.size());
    ASSERT_EQ(pixels.size(), 16u * 16u * 4u);
    for (u32 y = 0; y < 16; ++y) {
        for (u32 x = 0; x < 16; ++x) {
            const float* texel = &pixels[(y * 16 + x) * 4];
            const float cx = static_cast<float>(x) + 0.5f;
            const float cy = static_cast<float>(y) + 0.5f;
            SCOPED_TRACE(testing::Message() << x << "," << y);
            // The interpolated position is the pixel centre in normalized coordinates.
            EXPECT_NEAR(texel[0], cx / 8.0f - 1.0f, 1e-5f);
            // Interpolation may round, hence the tolerance. Row 0 expects 0.5 / 8 - 1 = -0.9375.
            EXPECT_NEAR(texel[1], cy / 8.0f - 1.0f, 1e-5f);
            // Compared exactly: a pixel centre divided by 16 has an exact float value, such as 3.5
            // / 16 = 0.21875.
            EXPECT_EQ(texel[2], cx / 16.0f);
            EXPECT_EQ(texel[3], cy / 16.0f);
        }
    }
}

} // namespace
} // namespace end_to_end_test
