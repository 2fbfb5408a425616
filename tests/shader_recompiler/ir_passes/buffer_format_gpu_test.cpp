// The lowered formatted loads against the host's own conversion: the same bytes read through a
// typed buffer view on lavapipe (validation on) and through the lowered program under the
// interpreter, for every data and number format the lowering accepts that lavapipe offers as a
// uniform texel buffer.
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_support/vulkan_harness.h"
#include "interpreter.h"
#include "pass_check.h"
#include "program_fixture.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::IR {
namespace buffer_format_gpu_test {
namespace {

std::vector<std::uint32_t> LoadShader(const std::string& name) {
    std::ifstream file(std::string{TEXEL_FETCH_SHADER_DIR} + "/" + name + ".spv",
                       std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    // The division drops a trailing partial word, so 10 bytes give 2 words. A file that does not
    // open reads as no bytes and gives an empty vector.
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The order matters: the enumerator's value indexes the shader array in the test, Float 0, Uint 1,
// Int 2.
enum class Read { Float, Uint, Int };

// One format described twice: the guest numbers go into the descriptor that the lowering reads,
// vk_format into the host's buffer view. Both must name the same layout, and element_bytes must be
// its size. Only the first `components` channels are compared.
struct Row {
    const char* what;
    u32 data_format; // guest
    u32 num_format;  // guest
    u32 vk_format;
    Read read;
    u32 element_bytes;
    u32 components;
    bool normalized = false; // compared within one unit in the last place
};

// Floats equal as the host may round a normalised conversion: one unit in the last place, both
// NaN, or a denormal against zero.
bool CloseEnough(u32 ours, u32 host, bool normalized) {
    // Identical bits settle infinities and exact matches before any float rule applies.
    if (ours == host) {
        return true;
    }
    const f32 a = std::bit_cast<f32>(ours);
    const f32 b = std::bit_cast<f32>(host);
    // NaN payloads may differ between the two conversions, so any NaN matches any other.
    if (std::isnan(a) && std::isnan(b)) {
        return true;
    }
    // One denormal is enough to enter here, and then both magnitudes must be below 1e-30. A
    // denormal thus matches zero or another tiny value, but not 1.0.
    if (std::fpclassify(a) == FP_SUBNORMAL || std::fpclassify(b) == FP_SUBNORMAL) {
        return std::fabs(a) < 1e-30f && std::fabs(b) < 1e-30f;
    }
    // Neighbouring floats of one sign have adjacent bit patterns, so 0x3F800000 and 0x3F7FFFFF
    // differ by 1 and match. The larger is reduced by the smaller because the unsigned difference
    // would otherwise wrap. Zero and negative zero are 0x80000000 apart and do not match.
    return normalized && (ours > host ? ours - host : host - ours) <= 1;
}

class BufferFormatGpu : public GpuTest::VulkanTest {};

TEST_F(BufferFormatGpu, LoweredLoadsMatchTheHostConversion) {
    // Vulkan format numbers.
    const Row rows[] = {
        {"8 unorm", 1, 0, 9, Read::Float, 1, 1, true},
        {"8 snorm", 1, 1, 10, Read::Float, 1, 1, true},
        {"8 uint", 1, 4, 13, Read::Uint, 1, 1},
        {"8 sint", 1, 5, 14, Read::Int, 1, 1},
        {"8_8 unorm", 3, 0, 16, Read::Float, 2, 2, true},
        {"8_8 snorm", 3, 1, 17, Read::Float, 2, 2, true},
        {"8_8 uint", 3, 4, 20, Read::Uint, 2, 2},
        {"8_8 sint", 3, 5, 21, Read::Int, 2, 2},
        {"16 unorm", 2, 0, 70, Read::Float, 2, 1, true},
        {"16 snorm", 2, 1, 71, Read::Float, 2, 1, true},
        {"16 uint", 2, 4, 74, Read::Uint, 2, 1},
        {"16 sint", 2, 5, 75, Read::Int, 2, 1},
        {"16 float", 2, 7, 76, Read::Float, 2, 1},
        {"8_8_8_8 unorm", 10, 0, 37, Read::Float, 4, 4, true},
        {"8_8_8_8 snorm", 10, 1, 38, Read::Float, 4, 4, true},
        {"8_8_8_8 uint", 10, 4, 41, Read::Uint, 4, 4},
        {"8_8_8_8 sint", 10, 5, 42, Read::Int, 4, 4},
        {"16_16 unorm", 5, 0, 77, Read::Float, 4, 2, true},
        {"16_16 snorm", 5, 1, 78, Read::Float, 4, 2, true},
        {"16_16 uint", 5, 4, 81, Read::Uint, 4, 2},
        {"16_16 sint", 5, 5, 82, Read::Int, 4, 2},
        {"16_16 float", 5, 7, 83, Read::Float, 4, 2},
        {"10_11_11 float", 6, 7, 122, Read::Float, 4, 3},
        {"2_10_10_10 unorm", 9, 0, 64, Read::Float, 4, 4, true},
        {"2_10_10_10 uint", 9, 4, 68, Read::Uint, 4, 4},
        {"32 uint", 4, 4, 98, Read::Uint, 4, 1},
        {"32 sint", 4, 5, 99, Read::Int, 4, 1},
        {"32 float", 4, 7, 100, Read::Float, 4, 1},
        {"32_32 float", 11, 7, 103, Read::Float, 8, 2},
        {"16_16_16_16 unorm", 12, 0, 91, Read::Float, 8, 4, true},
        {"16_16_16_16 snorm", 12, 1, 92, Read::Float, 8, 4, true},
        {"16_16_16_16 uint", 12, 4, 95, Read::Uint, 8, 4},
        {"16_16_16_16 sint", 12, 5, 96, Read::Int, 8, 4},
        {"16_16_16_16 float", 12, 7, 97, Read::Float, 8, 4},
        {"32_32_32_32 uint", 14, 4, 107, Read::Uint, 16, 4},
        {"32_32_32_32 float", 14, 7, 109, Read::Float, 16, 4},
    };
    // Listed in the order of Read's enumerators, which pick the module for each row.
    const std::vector<std::uint32_t> shaders[] = {LoadShader("texel_fetch_float.comp"),
                                                  LoadShader("texel_fetch_uint.comp"),
                                                  LoadShader("texel_fetch_int.comp")};
    constexpr u32 Elements = 64;
    // The seed is fixed, so failures repeat. One generator serves all rows, so adding or resizing
    // a row changes the random bytes of the rows after it.
    std::mt19937 rng{0xF0F0};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<u8> bytes(Elements * row.element_bytes);
        for (u8& byte : bytes) {
            byte = static_cast<u8>(rng());
        }
        // The edges of every field: all zeros, all ones, the sign bit alone.
        std::fill_n(bytes.begin(), row.element_bytes, 0x00);
        // Elements 1 and 2 get their patterns byte by byte: in element 2 an 8-bit field reads 0x80
        // and a 16-bit field 0x8080.
        std::fill_n(bytes.begin() + row.element_bytes, row.element_bytes, 0xFF);
        std::fill_n(bytes.begin() + 2 * row.element_bytes, row.element_bytes, 0x80);

        GpuTest::ComputeJob job;
        job.module = shaders[static_cast<int>(row.read)];
        job.groups = {Elements, 1, 1};
        GpuTest::Resource view = GpuTest::Resource::Buffer(0, bytes);
        view.kind = GpuTest::ResourceKind::UniformTexelBuffer;
        view.texel_format = row.vk_format;
        // Each element has 16 bytes of output, four 32-bit words, whatever its format; component c
        // of element i is word i * 4 + c.
        job.resources = {view, GpuTest::Resource::ZeroBuffer(1, Elements * 16)};
        const std::vector<u32> host = GpuTest::RunCompute(job)[1].As<u32>();

        Shader::IR::Test::ProgramFixture f;
        BufferResource record{};
        // The third word is the size in bytes. The last packs four 3-bit fields holding 4 to 7
        // into bits 0 to 11, the number format from bit 12 and the data format from bit 15. For
        // "8_8 uint" that is 0xFAC + 0x4000 + 0x18000 = 0x1CFAC.
        record.sharp_fetch.immediates = {0, 0, static_cast<u32>(bytes.size()),
                                         (4 | (5 << 3) | (6 << 6) | (7 << 9)) |
                                             (row.num_format << 12) | (row.data_format << 15)};
        record.is_formatted = true;
        // The fixture is new for each row, so this record has index 0, the handle given to the
        // load and the position of the bytes in the interpreter's buffers.
        f.info.buffers.push_back(record);
        IREmitter ir{*f.AddBlock()};
        // Element i in the unit the data format implies (as resource patching computes it).
        const u32 unit = row.element_bytes == 1 ? 1 : (row.element_bytes == 2 ? 2 : 4);
        const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId, 0);
        // The address counts units, not elements. A 16-byte element has unit 4 and factor 4, so
        // element 3 starts at 12; for elements of 1, 2 or 4 bytes the factor is 1.
        const U32 address{ir.IMul(id, ir.Imm32(row.element_bytes / unit))};
        const Value texel = ir.LoadBufferFormat(ir.Imm32(0U), address, {});
        for (u32 c = 0; c < 4; ++c) {
            ir.SetAttribute(Attribute::Param0, F32{ir.CompositeExtract(texel, c)}, c);
        }
        f.Finish();
        // Runs after Finish, which supplies the post order, and before the interpreter, so that
        // the lowered form is what gets compared.
        Optimization::LowerBufferFormatToRaw(f.program);
        Interp::Inputs inputs;
        // One invocation per element: local ids 0 to 63 read the 64 elements.
        inputs.workgroup_size = Elements;
        inputs.buffers = {bytes};
        const Interp::Result ours = Interp::Run(f.program, inputs);
        ASSERT_EQ(ours.error, "") << Interp::DumpBlocks(f.program);

        int mismatches = 0;
        // The limit is tested between elements, so a row can report up to 11 mismatches: 7 so far,
        // then four more in one element.
        for (u32 i = 0; i < Elements && mismatches < 8; ++i) {
            for (u32 c = 0; c < row.components; ++c) {
                const u32 mine = ours.outputs.attributes.at({i, Attribute::Param0, c});
                const u32 theirs = host[i * 4 + c];
                // Integer formats must agree bit for bit; the tolerance is for float reads only.
                const bool equal = row.read == Read::Float
                                       ? CloseEnough(mine, theirs, row.normalized)
                                       : mine == theirs;
                if (!equal) {
                    ++mismatches;
                    ADD_FAILURE() << "element " << i << " component " << c << ": ours "
                                  << std::hex << mine << " (" << std::bit_cast<f32>(mine)
                                  << "), host " << theirs << " (" << std::bit_cast<f32>(theirs)
                                  << ")";
                }
            }
        }
    }
}

} // namespace
} // namespace buffer_format_gpu_test
} // namespace Shader::IR
