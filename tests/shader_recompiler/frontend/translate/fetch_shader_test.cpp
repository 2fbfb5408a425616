// Fetch-shader parsing over real guest memory (the guest runtime's own memory model, so the
// range checks are the real ones): fetch shaders assembled by LLVM, their descriptor tables,
// the per-thread cache, snapshots used on another thread, and the code that must stop.
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "assembled_cases.h"
#include "fault/fault.h"
#include "memory/handlers.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "tests/test_util.h"
#include "toggle/toggle.h"
#include "translate_fixture.h"

namespace Shader::Gcn {
namespace fetch_shader_test {
namespace {

constexpr VAddr Mapped = 0x2000000000ULL;      // two mapped pages
constexpr VAddr Table = Mapped + 0x1000;       // the descriptor table
constexpr VAddr Unmapped = Mapped + 2 * kPage; // reserved, not mapped

struct Descriptor {
    u64 raw0;
    u64 raw1;
};

class FetchShaderTest : public MemoryTest {
protected:
    static void SetUpTestSuite() {
        runtime_fault_install();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }

    void SetUp() override {
        MemoryTest::SetUp();
        map_direct_at(Mapped, 2 * kPage, kRW | kProtGpuRead);
        reserve_at(Unmapped, kPage);
        runtime_disabled_optimizations.store(0);
    }

    void TearDown() override {
        runtime_disabled_optimizations.store(0);
        MemoryTest::TearDown();
    }

    // Copies a case's code to `at` and points the stage's user data at it (s[0:1]) and at the
    // descriptor table (s[2:3]).
    void Place(std::string_view label, VAddr at) {
        const std::span<const u32> words = cases.Words(label);
        std::memcpy(reinterpret_cast<void*>(at), words.data(), words.size_bytes());
        ud[0] = static_cast<u32>(at);
        ud[1] = static_cast<u32>(at >> 32);
        ud[2] = static_cast<u32>(Table);
        ud[3] = static_cast<u32>(Table >> 32) | 0xABCD0000; // bits above 48 are not part of it
        info.has_fetch_shader = true;
        info.fetch_shader_sgpr_base = 0;
    }

    static void PutDescriptor(u32 dword, Descriptor descriptor) {
        std::memcpy(reinterpret_cast<void*>(Table + dword * 4), &descriptor, sizeof(descriptor));
    }

    GcnTest::AssembledCases cases{"fetch"};
    std::array<u32, 16> ud{};
    std::array<u32, 4> stage_code{};
    Info info{HwStage::Vertex, SwStage::Vertex, ShaderParams{ud, stage_code, 0xF00D}};
};

TEST_F(FetchShaderTest, TwoAttributesFromOneTable) {
    Place("case_two_attributes", Mapped + 0x100);
    const std::optional<FetchShaderData> data = ParseFetchShader(info);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->size, cases.Words("case_two_attributes").size_bytes());
    ASSERT_EQ(data->attributes.size(), 2u);
    const VertexAttribute& first = data->attributes[0];
    EXPECT_EQ(first.semantic, 0);
    EXPECT_EQ(first.dest_vgpr, 4);
    EXPECT_EQ(first.num_elements, 3);
    EXPECT_EQ(first.sgpr_base, 2);
    EXPECT_EQ(first.dword_offset, 0);
    EXPECT_EQ(first.instance_data, 0);
    const VertexAttribute& second = data->attributes[1];
    EXPECT_EQ(second.semantic, 1);
    EXPECT_EQ(second.dest_vgpr, 7);
    EXPECT_EQ(second.num_elements, 2);
    EXPECT_EQ(second.sgpr_base, 2);
    EXPECT_EQ(second.dword_offset, 4);
    EXPECT_EQ(second.instance_data, 0);
    EXPECT_EQ(data->vertex_offset_sgpr, -1);
    EXPECT_EQ(data->instance_offset_sgpr, -1);
    // The bytes the parse copied are the fetch shader's.
    const std::vector<u8> copied = CopiedFetchShaderCode(info);
    ASSERT_EQ(copied.size(), data->size);
    EXPECT_EQ(std::memcmp(copied.data(), reinterpret_cast<const void*>(Mapped + 0x100), copied.size()), 0);

    info.has_fetch_shader = false;
    EXPECT_FALSE(ParseFetchShader(info).has_value());
}

// A typed load carries its formats into the descriptor; a format load leaves the descriptor's
// own; the loads' offsets move the base address within its 40 bits.
TEST_F(FetchShaderTest, TypedLoadsCarryTheirFormats) {
    Place("case_typed", Mapped + 0x200);
    const std::optional<FetchShaderData> data = ParseFetchShader(info);
    ASSERT_TRUE(data.has_value());
    ASSERT_EQ(data->attributes.size(), 2u);
    EXPECT_EQ(data->vertex_offset_sgpr, 6);
    EXPECT_EQ(data->instance_offset_sgpr, 7);
    const VertexAttribute& typed = data->attributes[0];
    EXPECT_EQ(typed.data_format, 5); // 16_16
    EXPECT_EQ(typed.num_format, 4);  // uint
    EXPECT_EQ(typed.num_elements, 2);
    const VertexAttribute& plain = data->attributes[1];
    EXPECT_EQ(plain.data_format, 0);
    EXPECT_EQ(plain.dword_offset, 8);
    EXPECT_EQ(plain.instance_data, 3);
    EXPECT_EQ(plain.inst_offset, 20);

    // Descriptors: data format 14 (32_32_32_32), number format 7 (float), base addresses near
    // the top of their 40 bits, with bits above them set.
    const Descriptor base{0xFF00FFFFFFFFFFF0ull, (u64{14} << 47) | (u64{7} << 44) | 0x100};
    PutDescriptor(0, base);
    PutDescriptor(8, base);
    const AmdGpu::Buffer typed_sharp = typed.GetSharp(info);
    EXPECT_EQ(static_cast<u32>(typed_sharp.data_format.Value()), 5u);
    EXPECT_EQ(static_cast<u32>(typed_sharp.num_format.Value()), 4u);
    EXPECT_EQ(typed_sharp.raw0, base.raw0);
    EXPECT_EQ(typed_sharp.num_records.Value(), 0x100u);
    const AmdGpu::Buffer plain_sharp = plain.GetSharp(info);
    EXPECT_EQ(static_cast<u32>(plain_sharp.data_format.Value()), 14u);
    EXPECT_EQ(static_cast<u32>(plain_sharp.num_format.Value()), 7u);
    // 0xFFFFFFFFF0 + 20 wraps within the 40 bits; bits 40 and up stay.
    EXPECT_EQ(plain_sharp.raw0, 0xFF00FF0000000004ull);
}

// Repeated parses of unchanged code hit the cache; changed code at the same address is parsed
// again; with the cache switched off every call parses.
TEST_F(FetchShaderTest, ParseCacheFollowsTheCode) {
    const VAddr at = Mapped + 0x300;
    Place("case_two_attributes", at);
    const auto parses = [&](auto&& body) {
        testing::internal::CaptureStderr();
        body();
        const std::string log = testing::internal::GetCapturedStderr();
        std::size_t count = 0;
        for (std::size_t pos = log.find("Parsed fetch shader"); pos != std::string::npos;
             pos = log.find("Parsed fetch shader", pos + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_EQ(parses([&] { (void)ParseFetchShader(info); }), 1u);
    EXPECT_EQ(parses([&] { (void)ParseFetchShader(info); }), 0u);

    // The second load (its second dword holds the data register) now fills v[9:10]: the saved
    // bytes differ, so the code is parsed again.
    const u32 word = cases.Words("case_two_attributes")[5];
    const u32 changed = (word & ~0xFF00u) | (9u << 8);
    std::memcpy(reinterpret_cast<void*>(at + 5 * 4), &changed, 4);
    std::optional<FetchShaderData> data;
    EXPECT_EQ(parses([&] { data = ParseFetchShader(info); }), 1u);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->attributes[1].dest_vgpr, 9);

    runtime_disabled_optimizations.store(Ps4Toggle::FetchShaderCache);
    EXPECT_EQ(parses([&] {
                  (void)ParseFetchShader(info);
                  (void)ParseFetchShader(info);
              }),
              2u);
    // The parses refreshed the cache, which serves again once switched back on.
    runtime_disabled_optimizations.store(0);
    EXPECT_EQ(parses([&] { (void)ParseFetchShader(info); }), 0u);
}

// A snapshot captured on the submitting thread serves a compile worker after the guest memory
// is gone: fetch data, descriptors and the code bytes, without a guest read.
TEST_F(FetchShaderTest, SnapshotServesAnotherThreadWithoutGuestMemory) {
    Place("case_two_attributes", Mapped + 0x100);
    PutDescriptor(0, {0x1111, u64{14} << 47});
    PutDescriptor(4, {0x2222, u64{13} << 47});
    FetchShaderSnapshot snapshot;
    snapshot.Capture(info);
    ASSERT_TRUE(snapshot.fetch.has_value());
    ASSERT_EQ(snapshot.buffers.size(), 2u);
    ASSERT_EQ(snapshot.code.size(), snapshot.fetch->size);

    ASSERT_EQ(guest_memory::direct_unmap(reinterpret_cast<void*>(Mapped), 2 * kPage), 0);
    std::optional<FetchShaderData> seen;
    std::vector<AmdGpu::Buffer> buffers;
    std::vector<u8> code;
    std::thread worker{[&] {
        const ScopedFetchShaderSnapshot scope{snapshot};
        seen = ParseFetchShader(info);
        for (const VertexAttribute& attribute : seen->attributes) {
            buffers.push_back(attribute.GetSharp(info));
        }
        code = CopiedFetchShaderCode(info);
    }};
    worker.join();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->attributes.size(), 2u);
    ASSERT_EQ(buffers.size(), 2u);
    EXPECT_EQ(buffers[0].raw0, 0x1111u);
    EXPECT_EQ(buffers[1].raw0, 0x2222u);
    EXPECT_EQ(code, snapshot.code);

    // A snapshot taken for another stage does not answer for this one.
    std::array<u32, 16> other_ud{};
    Info other{HwStage::Vertex, SwStage::Vertex, ShaderParams{other_ud, stage_code, 1}};
    const ScopedFetchShaderSnapshot scope{snapshot};
    EXPECT_FALSE(ParseFetchShader(other).has_value());
}

TEST_F(FetchShaderTest, CodeRunningPastItsMappingStops) {
    const std::span<const u32> words = cases.Words("case_no_return");
    const VAddr at = Unmapped - words.size_bytes();
    EXPECT_EXIT(
        {
            Place("case_no_return", at);
            (void)ParseFetchShader(info);
        },
        testing::ExitedWithCode(23),
        GcnTest::Literal(fmt::format("Fetch shader at {:#x} has no return within its {} readable bytes", at,
                                            words.size_bytes())));
    EXPECT_EXIT(
        {
            Place("case_two_attributes", Mapped);
            ud[0] = static_cast<u32>(Unmapped);
            ud[1] = static_cast<u32>(Unmapped >> 32);
            (void)ParseFetchShader(info);
        },
        testing::ExitedWithCode(23),
        GcnTest::Literal(fmt::format("Fetch shader at {:#x} is not in mapped guest memory", Unmapped)));
}

TEST_F(FetchShaderTest, DescriptorsOutsideTheLoadTableStop) {
    EXPECT_EXIT(
        {
            Place("case_unloaded_resource", Mapped + 0x100);
            (void)ParseFetchShader(info);
        },
        testing::ExitedWithCode(23),
        GcnTest::Literal("BUFFER_LOAD_FORMAT_XYZ reads its descriptor from s16, which no load of the "
                                "fetch shader filled"));
    // A descriptor table past the mapping.
    EXPECT_EXIT(
        {
            Place("case_two_attributes", Mapped + 0x100);
            ud[2] = static_cast<u32>(Unmapped);
            ud[3] = static_cast<u32>(Unmapped >> 32);
            const std::optional<FetchShaderData> data = ParseFetchShader(info);
            (void)data->attributes[0].GetSharp(info);
        },
        testing::ExitedWithCode(23),
        GcnTest::Literal(fmt::format("Vertex buffer descriptor at {:#x} is not in mapped guest memory",
                                            Unmapped)));
}

} // namespace
} // namespace fetch_shader_test
} // namespace Shader::Gcn
